#include "output_target.h"

#include "file_kind.h"
#include "file_names.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

QString output_refusal(const QString &path, bool recording, const QStringList &serial_devices,
                       const FileIdentity &other)
{
#ifdef Q_OS_UNIX
    const QString name = printable_file_name(path);
    struct stat st {};
    if (::stat(file_name_bytes(path).constData(), &st) != 0)
        return {}; // a new file
    // /dev/null, /dev/full and their kind (1) are never a serial line, even
    // when a port names one.
    const bool memory_device = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        for (const QString &device : memory_device ? QStringList() : serial_devices) {
            struct stat line {};
            if (!device.isEmpty() && ::stat(QFile::encodeName(device).constData(), &line) == 0
                && (line.st_mode & S_IFMT) == (st.st_mode & S_IFMT) && line.st_rdev == st.st_rdev)
                return QStringLiteral("%1 is the serial line %2, not a file").arg(name, device);
        }
    }
    // The same words as for every name that is taken for no file.
    const FileKind kind = file_kind(path);
    if (kind == FileKind::hardware_device || kind == FileKind::disk || kind == FileKind::socket)
        return not_a_file(path, kind);
    if (recording && (kind == FileKind::terminal || kind == FileKind::device))
        return not_a_file(path, kind);
    if (other == FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), true})
        return QStringLiteral("%1 is the file the trace goes to").arg(name);
    return {};
#else
    Q_UNUSED(path);
    Q_UNUSED(recording);
    Q_UNUSED(serial_devices);
    Q_UNUSED(other);
    return {};
#endif
}
