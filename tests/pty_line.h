#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// A pseudo-terminal standing in for the drive's end of the line: the tool opens
// `device`, the test reads and writes `master`. A slave descriptor stays open
// here so that the line never hangs up between opens and so the test can see
// when written bytes have reached the tool's side.
class PtyLine
{
public:
    PtyLine()
    {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        termios tio{};
        tcgetattr(slave_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        device = QString::fromLocal8Bit(name);
    }
    ~PtyLine() { hang_up(), close_fd(slave_); }
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    bool ok() const { return master_ >= 0 && !device.isEmpty(); }

    // Writes bytes as the drive would and waits until the tool's side holds them.
    bool deliver(const QByteArray &bytes)
    {
        int before = waiting_at_tool();
        if (::write(master_, bytes.constData(), bytes.size()) != bytes.size())
            return false;
        QElapsedTimer clock;
        clock.start();
        while (waiting_at_tool() < before + bytes.size()) {
            if (clock.elapsed() > 2000)
                return false;
            usleep(200);
        }
        return true;
    }

    // Everything the tool has sent so far, waiting up to `ms` for the first byte
    // and then until the line has been quiet for `quiet_ms`.
    QByteArray receive(int ms = 500, int quiet_ms = 30)
    {
        QByteArray got;
        for (int wait = ms; read_some(got, wait); wait = quiet_ms) {
        }
        return got;
    }

    // Reads until `count` bytes arrived or `timeout_ms` is up.
    QByteArray receive_bytes(int count, int timeout_ms = 1000)
    {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < count && clock.elapsed() < timeout_ms
               && read_some(got, static_cast<int>(timeout_ms - clock.elapsed()))) {
        }
        return got;
    }

    // Writes without waiting for the tool's side.
    bool send(const QByteArray &bytes) { return ::write(master_, bytes.constData(), bytes.size()) == bytes.size(); }

    // Fills the queue towards the drive with `filler` from the tool's side, as
    // a peer that stops reading leaves it; returns how many bytes it took.
    int fill_towards_drive(char filler)
    {
        const int flags = fcntl(slave_, F_GETFL);
        fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
        const QByteArray chunk(256, filler);
        int total = 0;
        // The kernel moves bytes on between its buffers for a moment after a
        // write; full means refused again after a pause.
        for (int quiet = 0; quiet < 3;) {
            const ssize_t n = ::write(slave_, chunk.constData(), chunk.size());
            if (n > 0) {
                total += static_cast<int>(n);
                quiet = 0;
            } else {
                ++quiet;
                usleep(20000);
            }
        }
        fcntl(slave_, F_SETFL, flags);
        return total;
    }

    // A descriptor on the tool's side, for reading line settings back.
    int slave() const { return slave_; }

    // Closes the drive's end, as when an adapter is unplugged.
    void hang_up() { close_fd(master_); }

    QString device;

private:
    // Appends what one read takes once the master is readable within `wait_ms`.
    bool read_some(QByteArray &got, int wait_ms)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN))
            return false;
        char buffer[512];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<int>(n));
        return true;
    }
    int waiting_at_tool() const
    {
        int n = 0;
        ioctl(slave_, FIONREAD, &n);
        return n;
    }
    static void close_fd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int master_ = -1;
    int slave_ = -1;
};
