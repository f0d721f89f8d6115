#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// A filesystem of a few kilobytes that can really be filled: a tmpfs mounted
// for the test (root only) and unmounted when it goes, whatever the test did.
class SmallFilesystem
{
public:
    explicit SmallFilesystem(const char *options = "size=8k")
    {
        if (!dir_.isValid()) {
            why_not = QStringLiteral("no temporary folder");
            return;
        }
        path = dir_.filePath(QStringLiteral("small"));
        QDir().mkpath(path);
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options) != 0) {
            why_not = QStringLiteral("mounting a tmpfs is not allowed here (%1); run as root to test a full disk")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted = true;
    }
    ~SmallFilesystem()
    {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    QString file(const QString &name) const { return QDir(path).filePath(name); }

    // Takes every block left, so that the next write fails with ENOSPC.
    bool fill() const
    {
        const int fd = ::open(QFile::encodeName(file(QStringLiteral("filler"))).constData(),
                              O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            return false;
        const QByteArray block(512, 'x');
        while (::write(fd, block.constData(), block.size()) > 0) {
        }
        // The last partial block, byte by byte.
        while (::write(fd, "x", 1) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

    // Read-only from now on, as a disk mounted so would be.
    bool make_read_only() const
    {
        return ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    bool mounted = false;
    QString why_not;
    QString path;

private:
    QTemporaryDir dir_;
};
