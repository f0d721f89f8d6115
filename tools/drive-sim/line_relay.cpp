#include "line_relay.h"

#include "line_faults.h"
#include "rtu_frame.h"

#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// One character on the wire: start bit, 8 data bits, stop bit at 19200 baud.
constexpr std::chrono::nanoseconds kCharTime{1000000000LL * 10 / 19200};

// Every request the tool sends is 8 bytes: address, function, 4 data, CRC.
constexpr std::size_t kRequestSize = 8;

// Silence after which an incomplete request is thrown away, so that a stray
// byte cannot shift the framing of everything that follows.
constexpr std::chrono::milliseconds kResyncGap{10};

// How often to look whether the server has taken the request it was given.
constexpr std::chrono::microseconds kServerPollInterval{500};

// Requests that pile up while the server does not read are dropped beyond this.
constexpr std::size_t kMaxQueuedRequests = 64;

bool makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

QString errnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

bool openPty(int *master, int *slave, QString *path, QString *error)
{
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        *error = errnoText("posix_openpt");
        return false;
    }
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        *error = errnoText("pseudo-terminal setup");
        ::close(m);
        return false;
    }
    // The slave stays open here for the whole run: with no slave open a
    // master reports hang-up, and settings would be lost between users.
    const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (s < 0) {
        *error = errnoText(name);
        ::close(m);
        return false;
    }
    if (!makeRaw(s) || fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK) != 0) {
        *error = errnoText("raw mode");
        ::close(s);
        ::close(m);
        return false;
    }
    *master = m;
    *slave = s;
    *path = QString::fromLocal8Bit(name);
    return true;
}

timespec toTimespec(std::chrono::nanoseconds d)
{
    if (d.count() < 0)
        d = std::chrono::nanoseconds::zero();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(d.count() / 1000000000LL);
    ts.tv_nsec = static_cast<long>(d.count() % 1000000000LL);
    return ts;
}

} // namespace

LineRelay::LineRelay(bool pacing, LineFaults *faults)
    : m_pacing(pacing)
    , m_faults(faults)
{
}

LineRelay::~LineRelay()
{
    stop();
    closeAll();
}

bool LineRelay::open(QString *error)
{
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = errnoText("pipe");
        return false;
    }
    if (!openPty(&m_serverMaster, &m_serverSlave, &m_serverPath, error)
        || !openPty(&m_toolMaster, &m_toolSlave, &m_toolPath, error)) {
        closeAll();
        return false;
    }
    return true;
}

void LineRelay::start()
{
    if (m_thread)
        return;
    m_stopping = false;
    m_thread = QThread::create([this] { run(); });
    m_thread->start(QThread::TimeCriticalPriority);
}

void LineRelay::stop()
{
    if (!m_thread)
        return;
    m_stopping = true;
    wake();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void LineRelay::wake()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

void LineRelay::setStalled(bool stalled)
{
    m_stalled = stalled;
    wake();
}

void LineRelay::unplug()
{
    for (int *fd : {&m_toolMaster, &m_toolSlave}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    m_toolPath.clear();
}

bool LineRelay::replug(QString *error)
{
    return openPty(&m_toolMaster, &m_toolSlave, &m_toolPath, error);
}

void LineRelay::closeAll()
{
    for (int *fd : {&m_serverMaster, &m_serverSlave, &m_toolMaster, &m_toolSlave, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void LineRelay::run()
{
    const std::chrono::nanoseconds turnaround = m_faults ? m_faults->settings().turnaround : std::chrono::nanoseconds{};
    const std::chrono::nanoseconds burst = m_faults ? m_faults->settings().burst : std::chrono::nanoseconds{};

    // Server -> tool: bytes of a whole answer not yet cut out, answers waiting
    // for their turnaround, and the answer bytes waiting for their turn on
    // the wire.
    QByteArray fromServer;
    struct Pending {
        QByteArray bytes;
        Clock::time_point notBefore;
    };
    std::deque<Pending> pending;
    std::deque<char> answer;
    Clock::time_point nextByteDue;
    Clock::time_point lineFree = Clock::now();
    // A USB adapter hands on what it has received when its latency timer
    // runs out, not byte by byte.
    Clock::time_point nextBurst = Clock::now() + burst;

    // Tool -> server: the request being assembled and complete ones queued.
    std::vector<char> partial;
    std::deque<std::vector<char>> requests;
    Clock::time_point lastToolByte;
    Clock::time_point nextRequestAllowed = Clock::now();

    char buf[4096];

    auto burstTickAtOrAfter = [&](Clock::time_point t) {
        if (t <= nextBurst)
            return nextBurst;
        const auto ticks = (t - nextBurst + burst - std::chrono::nanoseconds{1}) / burst;
        return nextBurst + ticks * burst;
    };

    auto deliverAnswer = [&](Clock::time_point now) {
        if (burst.count() > 0) {
            if (now < nextBurst)
                return;
            while (nextBurst <= now)
                nextBurst += burst;
        }
        std::size_t count = answer.size();
        if (m_pacing) {
            count = 0;
            while (count < answer.size() && nextByteDue <= now) {
                lineFree = nextByteDue;
                nextByteDue += kCharTime;
                ++count;
            }
        }
        if (count == 0)
            return;
        char out[4096];
        count = std::min(count, sizeof out);
        std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(count), out);
        answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(count));
        // A full tool-side buffer means nobody reads the line: those bytes are
        // lost, as they would be on a real wire.
        [[maybe_unused]] const ssize_t n = ::write(m_toolMaster, out, count);
    };

    // The next answer goes on the wire once the line is free and its
    // turnaround has passed.
    auto startAnswer = [&](Clock::time_point now) {
        if (!answer.empty() || pending.empty() || pending.front().notBefore > now)
            return;
        const QByteArray &bytes = pending.front().bytes;
        nextByteDue = std::max(lineFree, pending.front().notBefore) + kCharTime;
        answer.insert(answer.end(), bytes.begin(), bytes.end());
        pending.pop_front();
    };

    auto serverHasTakenInput = [&] {
        int waiting = 0;
        return ioctl(m_serverSlave, FIONREAD, &waiting) == 0 && waiting == 0;
    };

    while (!m_stopping) {
        Clock::time_point now = Clock::now();

        // Hand the server one request at a time: the Qt RTU server loses both
        // when two arrive in one read. Spacing them by their own line time
        // also gives the kernel time to move the previous one into the
        // server's input queue before it is looked at.
        if (!requests.empty() && now >= nextRequestAllowed && serverHasTakenInput()) {
            const std::vector<char> &frame = requests.front();
            [[maybe_unused]] const ssize_t n = ::write(m_serverMaster, frame.data(), frame.size());
            requests.pop_front();
            nextRequestAllowed = now + kCharTime * kRequestSize;
        }

        startAnswer(now);
        if (!answer.empty())
            deliverAnswer(now);
        startAnswer(now);

        std::chrono::nanoseconds wait{-1};
        const auto waitUntil = [&](Clock::time_point t) {
            const std::chrono::nanoseconds d = std::max<std::chrono::nanoseconds>(t - now, std::chrono::nanoseconds::zero());
            wait = wait.count() < 0 ? d : std::min(wait, d);
        };
        if (!answer.empty()) {
            const Clock::time_point due = m_pacing ? nextByteDue : now;
            waitUntil(burst.count() > 0 ? burstTickAtOrAfter(due) : due);
        } else if (!pending.empty()) {
            waitUntil(pending.front().notBefore);
        }
        if (!requests.empty())
            waitUntil(std::max(nextRequestAllowed, now + kServerPollInterval));

        pollfd fds[3] = {
            {m_wake[0], POLLIN, 0},
            {m_serverMaster, POLLIN, 0},
            {m_toolMaster, short(m_stalled ? 0 : POLLIN), 0},
        };
        timespec ts = toTimespec(wait);
        const int ready = ppoll(fds, 3, wait.count() < 0 ? nullptr : &ts, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents) {
            while (::read(m_wake[0], buf, sizeof buf) > 0) {
            }
            continue;
        }

        now = Clock::now();

        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(m_serverMaster, buf, sizeof buf);
            if (n > 0) {
                // The server writes whole answers, but faults apply to one
                // answer at a time, so cut them out by their own lengths.
                fromServer.append(buf, n);
                for (int length = rtu::answerLength(fromServer); length > 0 && fromServer.size() >= length;
                     length = rtu::answerLength(fromServer)) {
                    const QByteArray one = fromServer.left(length);
                    fromServer.remove(0, length);
                    const QByteArray shaped = m_faults ? m_faults->shape(one) : one;
                    if (!shaped.isEmpty())
                        pending.push_back({shaped, now + turnaround});
                }
                startAnswer(now);
                if (!m_pacing && !answer.empty())
                    deliverAnswer(now);
            }
        }

        if (fds[2].revents & POLLIN) {
            const ssize_t n = ::read(m_toolMaster, buf, sizeof buf);
            if (n > 0) {
                if (!partial.empty() && now - lastToolByte >= kResyncGap)
                    partial.clear();
                lastToolByte = now;
                for (ssize_t i = 0; i < n; ++i) {
                    partial.push_back(buf[i]);
                    if (partial.size() == kRequestSize) {
                        if (m_faults)
                            m_faults->traceRequest(QByteArray(partial.data(), int(partial.size())));
                        if (requests.size() < kMaxQueuedRequests)
                            requests.push_back(partial);
                        partial.clear();
                    }
                }
            }
        }
    }
}
