#include "output_target.h"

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
        // Hardware has a device behind it in sysfs; terminals, /dev/null and
        // the like do not.
        const QString sysfs = QStringLiteral("/sys/dev/%1/%2:%3/device")
                                  .arg(S_ISCHR(st.st_mode) ? "char" : "block")
                                  .arg(major(st.st_rdev))
                                  .arg(minor(st.st_rdev));
        if (S_ISCHR(st.st_mode) && QFile::exists(sysfs))
            return QStringLiteral("%1 is a serial line or other device, not a file").arg(name);
        // Consoles and /dev/tty (4, 5) and pseudo-terminals (136 to 143).
        const unsigned kind = major(st.st_rdev);
        const bool terminal = S_ISCHR(st.st_mode) && (kind == 4 || kind == 5 || (kind >= 136 && kind <= 143));
        if (recording)
            return QStringLiteral("%1 is a %2, not a file").arg(name, terminal ? QStringLiteral("terminal")
                                                                               : QStringLiteral("device"));
        if (S_ISBLK(st.st_mode))
            return QStringLiteral("%1 is a disk, not a file").arg(name);
    }
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("%1 is a socket, not a file").arg(name);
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
