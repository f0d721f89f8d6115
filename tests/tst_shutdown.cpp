#include "window_rig.h"

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <csignal>

// The tool's hold on a line: its lock file and the exclusive flag on the tty.
struct LineHold {
    bool locked = false;
    bool exclusive = false;
    static LineHold of(PtyLine &line)
    {
        LineHold hold;
        // QSerialPort names the lock after the device below /dev, '/' as '_'.
        const QString name = QFileInfo(line.device).canonicalFilePath().mid(5).replace('/', '_');
        hold.locked = QFileInfo::exists("/var/lock/LCK.." + name) || QFileInfo::exists("/run/lock/LCK.." + name);
        int excl = 0;
        hold.exclusive = ioctl(line.slave(), TIOCGEXCL, &excl) == 0 && excl != 0;
        return hold;
    }
};

class TestShutdown : public QObject
{
    Q_OBJECT
private slots:
    void signal_releases_the_line_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signal_releases_the_line()
    {
        QFETCH(int, signal);
        PtyLine line;
        QVERIFY(line.ok());
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRUNE_COM1", line.device);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        tool.setProcessEnvironment(env);
        tool.start(KESTRUNE_BINARY, QStringList());
        QVERIFY(tool.waitForStarted(5000));
        // The first poll shows the port is open.
        QCOMPARE(line.receive_bytes(8, 10000).size(), 8);
        const LineHold before = LineHold::of(line);
        if (!before.locked)
            QSKIP("no lock directory the tool can write here");
        QVERIFY(before.exclusive);

        ::kill(static_cast<pid_t>(tool.processId()), signal);
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);

        const LineHold after = LineHold::of(line);
        QVERIFY(!after.locked);
        QVERIFY(!after.exclusive);
        const int fd = ::open(line.device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        ::close(fd);
    }

    void closing_the_window_releases_the_line()
    {
        WindowRig rig;
        QVERIFY(rig.in().port().PortOpen());
        const LineHold before = LineHold::of(rig.line);
        QVERIFY(before.exclusive);
        rig->show();
        QVERIFY(rig->close());
        QVERIFY(!rig.in().port().PortOpen());
        const LineHold after = LineHold::of(rig.line);
        QVERIFY(!after.exclusive);
        if (before.locked)
            QVERIFY(!after.locked);
    }
};

QTEST_MAIN(TestShutdown)
#include "tst_shutdown.moc"
