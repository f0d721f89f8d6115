#include "window_rig.h"

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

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

// Fills a pipe or FIFO through `fd` as a reader that stopped long ago leaves it.
void fill(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const QByteArray page(4096, 'x');
    while (::write(fd, page.constData(), page.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

// The tool, offscreen, polling `line`, its standard output and error on `err`
// (unless -1), with `args` before the device.
struct Tool {
    QProcess process;
    Tool(PtyLine &line, QStringList args, int err = -1)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        if (err >= 0)
            process.setChildProcessModifier([err] {
                ::dup2(err, 1);
                ::dup2(err, 2);
            });
        process.start(KESTRUNE_BINARY, args << line.device);
    }
    // Ends it as a service manager would, and says whether it ended as it
    // should: at once, in order, with the port given back.
    bool terminate()
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }
};

const QByteArray poll_frame = QByteArray::fromHex("0103000000" "1AC401");

// Whether `count` more polls reach the line: the window is still polling.
// A frame that met a full queue may have gone out in part, so whole ones
// are counted.
bool polls_go_on(PtyLine &line, int count)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray got;
    while (got.count(poll_frame) < count && clock.elapsed() < 20000)
        got += line.receive_bytes(poll_frame.size(), 1000);
    return got.count(poll_frame) >= count;
}

// A disk of one page that fills up for real, for as long as it lives.
struct SmallDisk {
    QTemporaryDir dir;
    bool mounted = geteuid() == 0
                   && ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=4k") == 0;
    ~SmallDisk()
    {
        if (mounted)
            ::umount(QFile::encodeName(dir.path()).constData());
    }
};

} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT
private slots:
    // Outputs that cannot be written hold nothing up: the window goes on
    // polling at its read cycle and ends at SIGTERM. Through a pipe, as
    // `kestrune --trace 2>&1 | less` with less left open, and `| head -5`.
    void trace_reader_stopped_data()
    {
        QTest::addColumn<bool>("reader_goes_away");
        QTest::newRow("a reader that stopped") << false;
        QTest::newRow("a reader that went away (head -5)") << true;
    }
    void trace_reader_stopped()
    {
        QFETCH(bool, reader_goes_away);
        PtyLine line;
        QVERIFY(line.ok());
        int pipe_fds[2];
        QVERIFY(::pipe2(pipe_fds, O_CLOEXEC) == 0);
        fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
        if (!reader_goes_away)
            fill(pipe_fds[1]);
        Tool tool(line, {"--trace"}, pipe_fds[1]);
        QVERIFY(tool.process.waitForStarted(5000));
        if (reader_goes_away) {
            char some[64];
            QVERIFY(::read(pipe_fds[0], some, sizeof some) > 0);
            ::close(pipe_fds[0]);
        }
        QVERIFY(polls_go_on(line, 20));
        // What the tool shares with the shell is left blocking: a terminal
        // there would otherwise fail the shell's reads after the tool ends.
        QVERIFY(!(fcntl(pipe_fds[1], F_GETFL) & O_NONBLOCK));
        QVERIFY(tool.terminate());
        ::close(pipe_fds[1]);
        if (!reader_goes_away)
            ::close(pipe_fds[0]);
    }

    // A terminal held by Ctrl-S takes no output; its shell's file keeps
    // blocking, as the shell expects.
    void trace_to_a_terminal_held_by_ctrl_s()
    {
        PtyLine line;
        QVERIFY(line.ok());
        int master = -1, slave = -1;
        QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        termios tio{};
        tcgetattr(slave, &tio);
        tio.c_iflag |= IXON;
        tcsetattr(slave, TCSANOW, &tio);
        QCOMPARE(::write(master, "\x13", 1), ssize_t(1));
        Tool tool(line, {"--trace"}, slave);
        QVERIFY(tool.process.waitForStarted(5000));
        QVERIFY(polls_go_on(line, 20));
        QVERIFY(!(fcntl(slave, F_GETFL) & O_NONBLOCK));
        QVERIFY(tool.terminate());
        ::close(slave);
        ::close(master);
    }

    // A disk that fills up under the trace: the terminal hears it with the
    // system's reason, and polling goes on.
    void trace_on_a_disk_that_fills_up()
    {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("needs root to mount a small tmpfs");
        QTemporaryDir &dir = disk.dir;
        PtyLine line;
        QVERIFY(line.ok());
        Tool tool(line, {"--trace=" + dir.filePath("line.log")});
        QVERIFY(tool.process.waitForStarted(5000));
        const QString said = "kestrune: trace to " + dir.filePath("line.log") + " stopped: No space left on device\n";
        QString err;
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromLocal8Bit(tool.process.readAllStandardError())).contains(said),
                                 20000);
        QVERIFY(polls_go_on(line, 20));
        QVERIFY(tool.terminate());
    }

    void trace_to_a_fifo_whose_reader_stopped()
    {
        PtyLine line;
        QVERIFY(line.ok());
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath("trace"));
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        const int writer = ::open(fifo.constData(), O_WRONLY);
        QVERIFY(reader >= 0 && writer >= 0);
        fcntl(writer, F_SETPIPE_SZ, 4096);
        fill(writer);
        ::close(writer);
        Tool tool(line, {"--trace=" + dir.filePath("trace")});
        QVERIFY(tool.process.waitForStarted(5000));
        QVERIFY(polls_go_on(line, 20));
        QVERIFY(tool.terminate());
        ::close(reader);
    }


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
