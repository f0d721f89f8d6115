#include "output_sink.h"

#include "file_names.h"

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString system_text(int error)
{
    if (error == EPIPE)
        return QStringLiteral("nothing reads it any more (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
    return QString::fromLocal8Bit(std::strerror(error));
}

#ifdef Q_OS_UNIX
std::string plain_lost_note(std::size_t lost)
{
    return "kestrune: " + std::to_string(lost) + (lost == 1 ? " line" : " lines")
           + " given up here: the reader did not keep up";
}
#endif

} // namespace

OutputSink::~OutputSink()
{
#ifdef Q_OS_UNIX
    flush();
    if (owns_fd_)
        ::close(fd_);
#else
    if (file_ && owns_fd_)
        std::fclose(file_);
#endif
}

OutputSink &OutputSink::standard_error()
{
    // Never destroyed: Qt may still have a message after static objects go.
    static OutputSink *const sink = [] {
        auto *out = new OutputSink;
        out->open_standard_error();
        return out;
    }();
    return *sink;
}

void OutputSink::set_lost_note(std::function<std::string(std::size_t)> note)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    lost_note_ = std::move(note);
}

bool OutputSink::failed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return !failure_.isEmpty();
}

std::size_t OutputSink::giving_up() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

QString OutputSink::failure() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

FileIdentity OutputSink::identity() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

void OutputSink::fail_with(int error)
{
    failure_ = system_text(error);
    queue_.clear();
}

#ifdef Q_OS_UNIX

bool OutputSink::open(const QString &path, QString *error)
{
    // Non-blocking: a FIFO without a reader refuses (ENXIO) instead of
    // holding the start up until one comes, and one whose reader stops takes
    // nothing (EAGAIN) instead of holding the window.
    const int fd = ::open(file_name_bytes(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno == ENXIO ? QStringLiteral("no program reads the FIFO %1").arg(printable_file_name(path))
                                : QStringLiteral("cannot write %1: %2")
                                      .arg(printable_file_name(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        identity_ = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), true};
    fd_ = fd;
    owns_fd_ = true;
    mode_ = Mode::plain;
    return true;
}

// Standard error is shared: the shell, and every program started with the
// same terminal or pipe, hold the same open file, and O_NONBLOCK set on it
// would reach them all (a shell whose terminal reads as "Resource temporarily
// unavailable" after the tool ends). A pipe, FIFO or terminal is therefore
// opened afresh through /proc, which makes a file of this process's own to set
// O_NONBLOCK on. A socket (the journal) takes MSG_DONTWAIT on each send. A
// regular file never waits for a reader, and keeps its shared offset as it is.
// Where none of this works, each write waits until poll says the reader has
// room.
void OutputSink::open_standard_error()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    fd_ = STDERR_FILENO;
    owns_fd_ = false;
    mode_ = Mode::plain;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        fail_with(errno);
        fd_ = -1;
        return;
    }
    identity_ = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), true};
    if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const int own = ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            fd_ = own;
            owns_fd_ = true;
        } else {
            mode_ = Mode::polled;
        }
    }
}

long OutputSink::write_some(const char *data, std::size_t size)
{
    for (;;) {
        ssize_t n;
        if (mode_ == Mode::socket) {
            n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (mode_ == Mode::polled) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 0) == 0)
                    return 0;
            }
            n = ::write(fd_, data, size);
        }
        if (n >= 0)
            return long(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// False on an error that ends the output.
bool OutputSink::drain()
{
    while (!queue_.empty()) {
        const long n = write_some(queue_.data(), queue_.size());
        if (n < 0) {
            fail_with(errno);
            return false;
        }
        if (n == 0)
            return true;
        queue_.erase(0, std::size_t(n));
    }
    return true;
}

void OutputSink::flush()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0 && failure_.isEmpty())
        drain();
}

bool OutputSink::write_line(const std::string &line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || !failure_.isEmpty())
        return false;
    if (!drain())
        return false;
    std::string text;
    if (!queue_.empty()) {
        if (queue_.size() + line.size() + 1 > queue_limit) {
            ++lost_;
            return true;
        }
    } else if (lost_ > 0) {
        // The reader has caught up: the gap is said where it is.
        text = (lost_note_ ? lost_note_(lost_) : plain_lost_note(lost_)) + '\n';
        lost_ = 0;
    }
    text += line;
    text += '\n';
    if (!queue_.empty()) {
        queue_ += text;
        return true;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const long n = write_some(text.data() + done, text.size() - done);
        if (n < 0) {
            fail_with(errno);
            return false;
        }
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    // The rest of a line begun stays whole, even a little past the limit.
    queue_.append(text, done, std::string::npos);
    return true;
}

#else

bool OutputSink::open(const QString &path, QString *error)
{
    file_ = std::fopen(file_name_bytes(path).constData(), "a");
    if (!file_) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    owns_fd_ = true;
    fd_ = 0;
    return true;
}

void OutputSink::open_standard_error()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    file_ = stderr;
    owns_fd_ = false;
    fd_ = 0;
}

long OutputSink::write_some(const char *, std::size_t) { return 0; }
bool OutputSink::drain() { return true; }
void OutputSink::flush() {}

bool OutputSink::write_line(const std::string &line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ || !failure_.isEmpty())
        return false;
    errno = 0;
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) < 0 || std::fflush(file_) != 0) {
        fail_with(errno ? errno : EIO);
        return false;
    }
    return true;
}

#endif
