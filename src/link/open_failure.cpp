#include "open_failure.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#endif

QString lock_file_for(const QString &path)
{
    QString name = path;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("/run/lock/LCK..") + name;
}

#ifdef Q_OS_UNIX
namespace {

// Why the lock file Qt (and minicom, and others) keep for `path` holds the
// line: "busy, held by another program (process 1234, minicom)" for a live
// process other than this one, and otherwise what the lock file says, named,
// since only its owner or the operator can tell whether it is left over.
QString lock_holder(const QString &path)
{
    const QString lock_path = lock_file_for(path);
    QFile lock(lock_path);
    if (!lock.exists())
        return {};
    const auto left_over = [&](const QString &why) {
        return QStringLiteral("busy, as the lock file %1 says (%2); if no program uses %3, remove that file")
            .arg(lock_path, why, path);
    };
    if (!lock.open(QIODevice::ReadOnly))
        return left_over(QStringLiteral("it cannot be read: %1").arg(lock.errorString()));
    const QByteArray text = lock.read(256);
    if (text.trimmed().isEmpty())
        return left_over(QStringLiteral("it is empty"));
    const QList<QByteArray> lines = text.split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0)
        return left_over(QStringLiteral("it names no process"));
    if (pid == ::getpid())
        return {};
    // Qt's lock files name the host on their third line.
    const QString host = QString::fromLocal8Bit(lines.value(2).trimmed());
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return left_over(QStringLiteral("process %1 on the host %2 holds it").arg(pid).arg(host));
    // A lock of this machine whose process has ended is taken over by the
    // next open, so it holds nothing.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return {};
    const QString program = QString::fromLocal8Bit(lines.value(1).trimmed());
    return program.isEmpty() ? QStringLiteral("busy, held by another program (process %1)").arg(pid)
                             : QStringLiteral("busy, held by another program (process %1, %2)").arg(pid).arg(program);
}

QString group_of(const struct stat &st)
{
    const group *g = ::getgrgid(st.st_gid);
    return g ? QString::fromLocal8Bit(g->gr_name) : QString::number(st.st_gid);
}

QString owner_of(const struct stat &st)
{
    const passwd *p = ::getpwuid(st.st_uid);
    return p ? QString::fromLocal8Bit(p->pw_name) : QString::number(st.st_uid);
}

// "rw-------": the permissions as ls shows them.
QString permissions_of(const struct stat &st)
{
    QString text;
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (st.st_mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    return text;
}

} // namespace
#endif

QString terminal_not_line(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    const unsigned kind = major(st.st_rdev);
    // /dev/tty, /dev/console and /dev/ptmx (5), the virtual consoles (4,
    // below 64, where the serial ports ttyS start).
    bool terminal = kind == 5 || (kind == 4 && minor(st.st_rdev) < 64);
    // The terminal the tool was started from, by whatever name.
    for (int fd = 0; fd <= 2 && !terminal; ++fd) {
        struct stat own {};
        terminal = ::isatty(fd) && ::fstat(fd, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == st.st_rdev;
    }
    if (terminal)
        return QStringLiteral("not a serial line: %1 is a terminal").arg(path);
#else
    Q_UNUSED(path);
#endif
    return {};
}

QString open_failure_reason(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("no such device: no serial port has this number");
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return QStringLiteral("no such device: %1").arg(path);

    const QString canonical = QFileInfo(path).canonicalFilePath();
    QString busy = lock_holder(canonical);
    if (busy.isEmpty() && canonical != path)
        busy = lock_holder(path);
    if (!busy.isEmpty())
        return busy;

    if (::access(native.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        // Joining root's group would hand out far more than one device.
        const bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (!group_may || st.st_gid == 0)
            return QStringLiteral("permission denied: the permissions of %1 (%2, owner %3, group %4) let no group "
                                  "of users in; a udev rule can give it to a group such as dialout")
                .arg(path, permissions_of(st), owner_of(st), group_of(st));
        return QStringLiteral("permission denied: %1 belongs to group %2; add yourself with "
                              "\"sudo usermod -aG %2 $USER\" and log in again")
            .arg(path, group_of(st));
    }
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("not a serial line: %1").arg(path);
    const QString terminal = terminal_not_line(path);
    if (!terminal.isEmpty())
        return terminal;

    // Non-blocking, so a modem line without carrier cannot hang the window.
    const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EBUSY: return QStringLiteral("busy, opened for exclusive use by another program");
        case EACCES:
        case EPERM: return QStringLiteral("permission denied: %1").arg(path);
        case ENXIO:
        case ENODEV:
        case ENOENT: return QStringLiteral("no such device: %1 (adapter unplugged?)").arg(path);
        default: return QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    QString reason;
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        reason = QStringLiteral("not a serial line: %1").arg(path);
#ifdef TIOCGEXCL
    int exclusive = 0;
    if (reason.isEmpty() && ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        reason = QStringLiteral("busy, opened for exclusive use by another program");
#endif
    ::close(fd);
    return reason;
#else
    return {};
#endif
}
