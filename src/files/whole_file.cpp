#include "whole_file.h"

#include "file_kind.h"
#include "file_names.h"
#include "input_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <QFile>
#include <io.h>
#include <windows.h>
#endif

namespace {

// Beside the target, so that the rename stays on one filesystem; hidden, so
// that a folder listing taken meanwhile does not show it.
#ifndef Q_OS_UNIX
QString temporary_name(const QString &target)
{
    const QFileInfo info(target);
    return info.dir().filePath(QStringLiteral(".%1.%2.part")
                                   .arg(info.fileName())
                                   .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
}

#else
// In the system's bytes, which need not be UTF-8.
QByteArray temporary_name(const QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    return target.left(slash + 1) + '.' + target.mid(slash + 1) + '.'
        + QByteArray::number(QRandomGenerator::global()->generate(), 16) + ".part";
}

QByteArray folder_of(const QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : target.left(slash);
}
#endif

QString failure(const QString &path, const QString &reason, bool existed)
{
    return existed ? QStringLiteral("cannot write %1: %2; the file there is as it was")
                         .arg(printable_file_name(path), reason)
                   : QStringLiteral("cannot write %1: %2").arg(printable_file_name(path), reason);
}

} // namespace

#ifdef Q_OS_UNIX

QString write_whole_file(const QString &path, const QByteArray &bytes)
{
    const FileKind kind = file_kind(path);
    if (kind != FileKind::regular && kind != FileKind::missing)
        return not_a_file(path, kind);
    const bool existed = kind == FileKind::regular;
    // Through a link, its target is the file replaced.
    QByteArray target = file_name_bytes(path);
    struct stat old {};
    if (existed) {
        char resolved[PATH_MAX];
        if (::realpath(target.constData(), resolved))
            target = resolved;
        if (::stat(target.constData(), &old) != 0)
            return failure(path, qt_error_string(errno), existed);
    }

    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name(target);
        // The new file's permissions come from the umask, as any new file's.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return failure(path, qt_error_string(errno), existed);
    }
    if (fd < 0)
        return failure(path, qt_error_string(EEXIST), existed);
    const auto give_up = [&](int error_number) {
        ::close(fd);
        ::unlink(temporary.constData());
        return failure(path, qt_error_string(error_number), existed);
    };
    if (existed) {
        // Another owner can only be kept by root; failing that, the new copy
        // is the operator's own, which is no reason to keep the old one.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)!::fchown(fd, old.st_uid, old.st_gid);
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return give_up(errno);
    }
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return give_up(wrote < 0 ? errno : ENOSPC);
        done += wrote;
    }
    // Space that a filesystem promised but cannot keep, and delayed write
    // errors, show up here or at close, not at write.
    if (::fsync(fd) != 0)
        return give_up(errno);
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(temporary.constData());
        return failure(path, qt_error_string(error_number), existed);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.constData());
        return failure(path, qt_error_string(error_number), existed);
    }
    // The rename itself reaches the disk with the folder's own flush; it has
    // happened by now, so a folder that cannot be flushed changes nothing the
    // operator can act on.
    if (const int dir = ::open(folder_of(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

#else

QString write_whole_file(const QString &path, const QByteArray &bytes)
{
    const FileKind kind = file_kind(path);
    if (kind != FileKind::regular && kind != FileKind::missing)
        return not_a_file(path, kind);
    const bool existed = kind == FileKind::regular;
    const QString target = existed ? QFileInfo(path).canonicalFilePath() : path;
    QFile file(temporary_name(target));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return failure(path, file.errorString(), existed);
    const auto give_up = [&](const QString &reason) {
        file.close();
        file.remove();
        return failure(path, reason, existed);
    };
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 wrote = file.write(bytes.constData() + done, bytes.size() - done);
        if (wrote <= 0)
            return give_up(file.errorString());
        done += wrote;
    }
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    if (!::FlushFileBuffers(handle))
        return give_up(qt_error_string(int(::GetLastError())));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return give_up(file.errorString());
    const std::wstring from = QDir::toNativeSeparators(file.fileName()).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const QString reason = qt_error_string(int(::GetLastError()));
        file.remove();
        return failure(path, reason, existed);
    }
    return {};
}

#endif

WholeFile read_whole_file(const QString &path, qint64 limit, const QString &what)
{
    WholeFile whole;
    InputFile in;
    if (!in.open(path, &whole.error))
        return whole;
    QByteArray bytes;
    // limit + 1 bytes at most: enough to know a file is too large, whatever
    // size it reports (a pipe, /proc, a file that grows).
    bytes.resize(limit + 1);
    qint64 have = 0;
    while (have <= limit) {
        const qint64 got = in.read(bytes.data() + have, limit + 1 - have, &whole.error);
        if (got < 0)
            return whole;
        if (got == 0)
            break;
        have += got;
    }
    if (have > limit) {
        whole.error = QStringLiteral("%1 holds more than %2 bytes, too many for %3")
                          .arg(printable_file_name(path))
                          .arg(limit)
                          .arg(what);
        return whole;
    }
    bytes.resize(have);
    whole.bytes = std::move(bytes);
    return whole;
}
