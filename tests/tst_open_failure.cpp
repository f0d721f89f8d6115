#include "open_failure.h"
#include "pty_line.h"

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

    void permission_denied_points_at_the_group()
    {
        if (geteuid() != 0)
            QSKIP("needs root to open a line as another user");
        PtyLine line;
        QVERIFY(line.ok());
        QVERIFY(chmod(QFile::encodeName(line.device).constData(), 0660) == 0);
        const QString got = reason_as(65534, line.device);
        QVERIFY2(got.startsWith("permission denied"), qPrintable(got));
        QVERIFY2(got.contains("usermod -aG"), qPrintable(got));
    }
};

QTEST_GUILESS_MAIN(TestOpenFailure)
#include "tst_open_failure.moc"
