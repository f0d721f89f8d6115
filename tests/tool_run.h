#pragma once

// The built tool (KESTRUNE_BIN) run by a test as a service machine runs it,
// through QProcess or on a pseudo-terminal of its own, and a recording it
// wrote read back.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

struct Run {
    int code = -1;
    QString out;
    QString err;
};

inline QString file_text(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

inline QString without_qt_noise(QString text)
{
    // Qt says this where no desktop session set the variable up; it is no output of the tool's.
    return text.remove(QRegularExpression("QStandardPaths: XDG_RUNTIME_DIR not set[^\n]*\n"));
}

// No X or Wayland display and a platform that does not exist, which the
// windowless jobs never load; COM1 a device that is not there, so that no
// test reaches a real port by default.
inline QProcessEnvironment tool_environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    env.insert("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
    return env;
}

// `input` on its standard input, which is closed after it.
inline bool start_tool(QProcess &program, const QStringList &args, const QByteArray &input = {})
{
    program.setProcessEnvironment(tool_environment());
    program.start(QStringLiteral(KESTRUNE_BIN), args);
    if (!program.waitForStarted(5000))
        return false;
    program.write(input);
    program.closeWriteChannel();
    return true;
}

inline Run finished_run(QProcess &program)
{
    Run run;
    if (!program.waitForFinished(60000))
        program.kill();
    program.waitForFinished();
    run.code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    run.out = QString::fromLocal8Bit(program.readAllStandardOutput());
    run.err = without_qt_noise(QString::fromLocal8Bit(program.readAllStandardError()));
    return run;
}

// Called after each read from the terminal with the tool's process and all
// it wrote so far.
using TerminalWatch = std::function<void(pid_t, const QByteArray &)>;

// On a terminal of its own (a pseudo-terminal as its standard input, output
// and error), answering each "[y/N] " question with the next of `answers`:
// everything it wrote there, and its exit code.
inline Run tool_on_terminal(const QStringList &args, QStringList answers = {}, const TerminalWatch &watch = {})
{
    QList<QByteArray> argv_bytes{QByteArray(KESTRUNE_BIN)};
    for (const QString &a : args)
        argv_bytes << a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &a : argv_bytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Made before the fork: the child only execs.
    QList<QByteArray> env_bytes;
    for (const QString &entry : tool_environment().toStringList())
        env_bytes << entry.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &e : env_bytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    QByteArray out;
    int asked = 0;
    // Until it ends and its side of the terminal closes.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, int(n));
        if (out.count("[y/N] ") > asked && !answers.isEmpty()) {
            ++asked;
            const QByteArray answer = answers.takeFirst().toLocal8Bit() + "\n";
            [[maybe_unused]] const ssize_t w = ::write(master, answer.constData(), answer.size());
        }
        if (watch)
            watch(pid, out);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    Run run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = without_qt_noise(QString::fromLocal8Bit(out));
    return run;
}

// Each address's rows of a recording, in order, each row made from its
// `count` register fields by `take`.
template <typename Row, typename Take>
std::map<int, QList<Row>> recorded_rows_as(const QString &csv, int count, Take take)
{
    QStringList rows = file_text(csv).remove(QChar(0xFEFF)).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
    std::map<int, QList<Row>> recorded;
    if (rows.isEmpty())
        return recorded;
    const QStringList header = rows.takeFirst().split(',');
    const int address_column = header.indexOf("address");
    const int first_register = header.indexOf("reg 0");
    for (const QString &row : rows) {
        const QStringList fields = row.split(',');
        recorded[fields.value(address_column).toInt()] << take(fields.mid(first_register, count));
    }
    return recorded;
}
