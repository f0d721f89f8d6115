#include "file_kind.h"

#include "file_names.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

FileKind file_kind(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(file_name_bytes(path).constData(), &st) != 0)
        return FileKind::missing;
    if (S_ISREG(st.st_mode))
        return FileKind::regular;
    if (S_ISDIR(st.st_mode))
        return FileKind::folder;
    if (S_ISFIFO(st.st_mode))
        return FileKind::fifo;
    if (S_ISSOCK(st.st_mode))
        return FileKind::socket;
    if (S_ISBLK(st.st_mode))
        return FileKind::disk;
    if (!S_ISCHR(st.st_mode))
        return FileKind::other;
    // Hardware has a device behind it in sysfs; terminals, /dev/null and the
    // like do not.
    const QString sysfs =
        QStringLiteral("/sys/dev/char/%1:%2/device").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
    if (QFileInfo::exists(sysfs))
        return FileKind::hardware_device;
    // Consoles and /dev/tty (4, 5) and pseudo-terminals (136 to 143).
    const unsigned kind = major(st.st_rdev);
    if (kind == 4 || kind == 5 || (kind >= 136 && kind <= 143))
        return FileKind::terminal;
    return FileKind::device;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return FileKind::missing;
    if (info.isDir())
        return FileKind::folder;
    return info.isFile() ? FileKind::regular : FileKind::other;
#endif
}

QString not_a_file(const QString &path, FileKind kind)
{
    const QString name = printable_file_name(path);
    switch (kind) {
    case FileKind::missing:
    case FileKind::regular: return {};
    case FileKind::folder: return QStringLiteral("%1 is a folder, not a file").arg(name);
    case FileKind::fifo: return QStringLiteral("%1 is a FIFO, not a file").arg(name);
    case FileKind::socket: return QStringLiteral("%1 is a socket, not a file").arg(name);
    case FileKind::terminal: return QStringLiteral("%1 is a terminal, not a file").arg(name);
    case FileKind::hardware_device: return QStringLiteral("%1 is a serial line or other device, not a file").arg(name);
    case FileKind::device: return QStringLiteral("%1 is a device, not a file").arg(name);
    case FileKind::disk: return QStringLiteral("%1 is a disk, not a file").arg(name);
    case FileKind::other: break;
    }
    return QStringLiteral("%1 is not a file").arg(name);
}
