#include "input_file.h"

#include "file_kind.h"
#include "file_names.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

InputFile::~InputFile()
{
#ifdef Q_OS_UNIX
    if (fd_ >= 0)
        ::close(fd_);
#endif
}

bool InputFile::open(const QString &path, QString *error)
{
    name_ = printable_file_name(path);
    const FileKind kind = file_kind(path);
    if (kind != FileKind::regular && kind != FileKind::fifo && kind != FileKind::missing) {
        *error = not_a_file(path, kind);
        return false;
    }
#ifdef Q_OS_UNIX
    // Non-blocking, so that a FIFO nobody writes to opens at once and its
    // silence is timed like any other.
    fd_ = ::open(file_name_bytes(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot read %1: %2").arg(name_, qt_error_string(errno));
        return false;
    }
    // What was opened, which may not be what was looked at a moment before.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        *error = QStringLiteral("%1: %2").arg(name_, qt_error_string(errno));
        return false;
    }
    pipe_ = S_ISFIFO(st.st_mode);
    if (!S_ISREG(st.st_mode) && !pipe_) {
        *error = not_a_file(path, S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::device);
        return false;
    }
    if (!pipe_)
        size_ = qint64(st.st_size);
    return true;
#else
    file_.setFileName(path);
    if (!file_.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(name_, file_.errorString());
        return false;
    }
    size_ = file_.size();
    return true;
#endif
}

qint64 InputFile::read(char *into, qint64 size, QString *error)
{
#ifdef Q_OS_UNIX
    for (;;) {
        // A FIFO read before any writer came reads as ended; poll waits for
        // a writer's bytes or its close (Linux reports no hang-up for a
        // writer that never came).
        if (pipe_) {
            pollfd waiting{fd_, POLLIN, 0};
            const int ready = ::poll(&waiting, 1, silence_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                *error = QStringLiteral("%1: %2").arg(name_, qt_error_string(errno));
                return -1;
            }
            if (ready == 0) {
                *error = QStringLiteral("nothing came from %1 for %2 s").arg(name_).arg(silence_ms / 1000);
                return -1;
            }
        }
        const ssize_t got = ::read(fd_, into, std::size_t(size));
        if (got >= 0)
            return got; // the writer's close ends a pipe as the end ends a file
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        *error = QStringLiteral("%1: %2").arg(name_, qt_error_string(errno));
        return -1;
    }
#else
    const qint64 got = file_.read(into, size);
    if (got < 0)
        *error = QStringLiteral("%1: %2").arg(name_, file_.errorString());
    return got;
#endif
}
