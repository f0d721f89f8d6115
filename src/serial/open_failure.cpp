#include "open_failure.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// "busy, held by another program (process 1234, minicom)", when a live
// process other than this one holds the lock.
QString lock_holder(const QString &path)
{
    QFile lock(lock_file_for(path));
    if (!lock.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = lock.read(256).split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0 || pid == ::getpid())
        return {};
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

} // namespace
#endif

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

    if (::access(native.constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return QStringLiteral("permission denied: %1 belongs to group %2; add yourself with "
                              "\"sudo usermod -aG %2 $USER\" and log in again")
            .arg(path, group_of(st));
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("not a serial line: %1").arg(path);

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
