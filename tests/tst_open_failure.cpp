#include "open_failure.h"
#include "pty_line.h"
#include "serial_line.h"

#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>

namespace {

// What open_failure_reason() says when run as user `uid` in a child process.
QString reason_as(uid_t uid, const QString &path)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(1);
        const QByteArray text = open_failure_reason(path).toUtf8();
        [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], text.constData(), text.size());
        _exit(0);
    }
    ::close(pipe_fds[1]);
    QByteArray text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<int>(n));
    ::close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    return QString::fromUtf8(text);
}

} // namespace

class TestOpenFailure : public QObject
{
    Q_OBJECT
private slots:
    void reasons_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no number") << "" << "no such device";
        QTest::newRow("missing") << "/dev/ttyKESTRUNE9" << "no such device";
        QTest::newRow("regular file") << QCoreApplication::applicationFilePath() << "not a serial line";
        QTest::newRow("character device, no tty") << "/dev/null" << "not a serial line";
        QTest::newRow("the controlling terminal") << "/dev/tty" << "not a serial line: /dev/tty is a terminal";
    }
    void reasons()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        const QString got = open_failure_reason(path);
        QVERIFY2(got.startsWith(reason), qPrintable(got));
    }

    void free_line_has_no_reason()
    {
        PtyLine line;
        QVERIFY(line.ok());
        QCOMPARE(open_failure_reason(line.device), QString());
    }

    void busy_names_the_holder()
    {
        PtyLine line;
        QVERIFY(line.ok());
        int ready[2], release[2];
        QVERIFY(pipe(ready) == 0 && pipe(release) == 0);
        const pid_t holder = fork();
        if (holder == 0) {
            QSerialPort port(line.device);
            const char ok = port.open(QIODevice::ReadWrite) ? '1' : '0';
            [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
            char done;
            [[maybe_unused]] ssize_t r = ::read(release[0], &done, 1);
            port.close();
            _exit(0);
        }
        char ok = 0;
        QVERIFY(::read(ready[0], &ok, 1) == 1);
        const QString got = open_failure_reason(line.device);
        [[maybe_unused]] ssize_t n = ::write(release[1], "x", 1);
        waitpid(holder, nullptr, 0);
        QCOMPARE(ok, '1');
        QVERIFY2(got.startsWith("busy, held by another program"), qPrintable(got));
        QVERIFY2(got.contains(QString::number(holder)), qPrintable(got));
    }

    // Opening it as the window does: a terminal is refused before anything
    // is written to it.
    void terminal_is_no_serial_line()
    {
        SerialLine line;
        QString why;
        QVERIFY(!line.open("/dev/tty", LineSettings{}, &why));
        QCOMPARE(why, QString("not a serial line: /dev/tty is a terminal"));
    }

    // A lock file that names no live process of this machine holds the line
    // as surely as one that does; the operator is told which file it is.
    void lock_file_is_named_data()
    {
        QTest::addColumn<QByteArray>("lock");
        QTest::addColumn<QString>("why");
        QTest::newRow("empty") << QByteArray() << "it is empty";
        QTest::newRow("garbage") << QByteArray("\x01\x02 junk\n") << "it names no process";
        QTest::newRow("another host") << QByteArray("1\nminicom\nkestrune-elsewhere.example\n")
                                      << "process 1 on the host kestrune-elsewhere.example holds it";
    }
    void lock_file_is_named()
    {
        QFETCH(QByteArray, lock);
        QFETCH(QString, why);
        PtyLine pty;
        QVERIFY(pty.ok());
        const QString lock_path = lock_file_for(QFileInfo(pty.device).canonicalFilePath());
        QFile file(lock_path);
        if (!file.open(QIODevice::WriteOnly))
            QSKIP("no lock directory this test can write");
        file.write(lock);
        file.close();
        SerialLine line;
        QString got;
        const bool opened = line.open(pty.device, LineSettings{}, &got);
        QFile::remove(lock_path);
        QVERIFY(!opened);
        QVERIFY2(got.startsWith("busy, as the lock file " + lock_path), qPrintable(got));
        QVERIFY2(got.contains(why), qPrintable(got));
    }

    // Joining a group helps only where the group may use the device, and
    // joining root's is never the advice.
    void permission_denied_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("root_group");
        QTest::addColumn<QString>("advice");
        QTest::newRow("group may use it") << 0660 << false << "usermod -aG";
        QTest::newRow("no group may") << 0600 << false << "let no group of users in";
        QTest::newRow("group root") << 0660 << true << "let no group of users in";
    }
    void permission_denied()
    {
        QFETCH(int, mode);
        QFETCH(bool, root_group);
        QFETCH(QString, advice);
        if (geteuid() != 0)
            QSKIP("needs root to open a line as another user");
        PtyLine line;
        QVERIFY(line.ok());
        const QByteArray device = QFile::encodeName(line.device);
        QVERIFY(chmod(device.constData(), mode_t(mode)) == 0);
        // A pseudo-terminal's group is tty, or root in some containers.
        QVERIFY(chown(device.constData(), 0, root_group ? 0 : 5) == 0);
        const QString got = reason_as(65534, line.device);
        QVERIFY2(got.startsWith("permission denied"), qPrintable(got));
        QVERIFY2(got.contains(advice), qPrintable(got));
        QVERIFY2(!got.contains("-aG root"), qPrintable(got));
    }
};

QTEST_GUILESS_MAIN(TestOpenFailure)
#include "tst_open_failure.moc"
