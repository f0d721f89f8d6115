// The relay thread of the drive simulator: copies requests from the tool's
// pseudo-terminal to the Modbus server's one request at a time, and puts the
// server's answers on the tool's line at 19200 baud, with the line faults
// played on them (bursts, chunks, a stall, a queued drive, an unplug).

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
#include <optional>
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

// Silence that ends a request: one whose function has no length rule, or
// one shorter than its rule, is taken when its CRC holds and thrown away
// when not, so that a stray byte cannot shift the framing of everything
// that follows.
constexpr std::chrono::milliseconds kResyncGap{10};

// How often to look whether the server has taken the request it was given.
constexpr std::chrono::microseconds kServerPollInterval{500};

// Requests that pile up while the server does not read are dropped beyond this.
constexpr std::size_t kMaxQueuedRequests = 64;

// How long the server may take over a request before it counts as one it
// leaves unanswered; it answers in well under a millisecond when it answers.
constexpr std::chrono::milliseconds kServerAnswerWait{100};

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

LineRelay::LineRelay(bool pacing, LineFaults *faults, const QList<int> &drives)
    : m_pacing(pacing)
    , m_faults(faults)
{
    for (const int address : drives)
        m_servers.push_back({drives.size() > 1 ? address : 0, -1, -1, {}});
}

void LineRelay::setDriveCut(int drive, bool cut)
{
    *m_servers.at(std::size_t(drive)).cut = cut;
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
    for (ServerEnd &server : m_servers) {
        if (!openPty(&server.master, &server.slave, &server.path, error)) {
            closeAll();
            return false;
        }
    }
    if (!openPty(&m_toolMaster, &m_toolSlave, &m_toolPath, error)) {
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
    for (ServerEnd &server : m_servers) {
        for (int *fd : {&server.master, &server.slave}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
    for (int *fd : {&m_toolMaster, &m_toolSlave, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void LineRelay::run()
{
    const LineFaultSettings noFaults;
    const LineFaultSettings &settings = m_faults ? m_faults->settings() : noFaults;
    const auto turnaround = [&] { return m_faults ? m_faults->turnaround() : settings.turnaround; };
    const std::chrono::nanoseconds burst = settings.burst;
    const bool chunked = settings.chunks.count() > 0;
    const bool queued = settings.queued;

    // Server -> tool. Every answer byte is scheduled on the wire as soon as
    // its answer is known, with the time its stop bit is through; delivery
    // then hands on what the line has carried, at once, in bursts or in
    // chunks.
    std::vector<QByteArray> fromServer(m_servers.size()); // each drive's bytes of a whole answer not yet cut out
    struct Scheduled {
        char byte;
        Clock::time_point carried;
    };
    std::deque<Scheduled> line;
    Clock::time_point lineFree = Clock::now(); // when the last scheduled byte is through
    // A USB adapter hands on what it has received when its latency timer
    // runs out, not byte by byte.
    Clock::time_point nextBurst = Clock::now() + burst;
    // A network serial server sends what it has gathered after a gap of its
    // own choosing; its timer starts with the first byte it gets.
    std::optional<Clock::time_point> nextChunk;

    // Tool -> server: the request being assembled and complete ones queued.
    struct Request {
        std::vector<char> bytes;
        bool piledUp; // waited in the kernel through a stall
    };
    std::vector<char> partial;
    bool partialPiledUp = false;
    std::deque<Request> requests;
    Clock::time_point lastToolByte;
    Clock::time_point nextRequestAllowed = Clock::now();

    // A drive with a request queue (--queued): the requests that piled up
    // during a stall are answered back to back, so their answers are held
    // until the server has answered the whole pile.
    struct Held {
        QByteArray bytes;
        Clock::time_point notBefore;
    };
    std::deque<Held> held;
    bool wasStalled = false;
    bool holding = false;
    int pileBytesLeft = 0; // of the bytes that waited through the stall, those not yet read
    int pileQueued = 0;
    int pileHanded = 0;
    int pileAnswered = 0;
    Clock::time_point lastPileEvent;

    char buf[4096];
    std::vector<pollfd> fds;

    auto schedule = [&](const QByteArray &bytes, Clock::time_point start) {
        Clock::time_point t = start;
        for (const char c : bytes) {
            if (m_pacing)
                t += kCharTime;
            line.push_back({c, t});
        }
        lineFree = std::max(lineFree, t);
    };

    auto releaseHeld = [&](Clock::time_point now) {
        // The first answer keeps what is left of its turnaround; each one
        // after it starts with the character after the previous answer's last.
        for (std::size_t i = 0; i < held.size(); ++i)
            schedule(held[i].bytes, i == 0 ? std::max({lineFree, held[i].notBefore, now}) : lineFree);
        held.clear();
        holding = false;
        // The answers were logged as the server made them; this is when
        // the first of them goes on the line.
        if (m_faults)
            m_faults->logEvent("queue-release");
    };

    auto pileAllHanded = [&] { return pileBytesLeft == 0 && pileHanded == pileQueued; };

    // Hands on the bytes the line has carried by `t`. A full tool-side
    // buffer means nobody reads the line: those bytes are lost, as they
    // would be on a real wire.
    auto deliverCarried = [&](Clock::time_point t) {
        while (!line.empty() && line.front().carried <= t) {
            std::size_t count = 0;
            while (count < sizeof buf && count < line.size() && line[count].carried <= t) {
                buf[count] = line[count].byte;
                ++count;
            }
            line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(count));
            [[maybe_unused]] const ssize_t n = ::write(m_toolMaster, buf, count);
        }
    };

    auto burstTickAtOrAfter = [&](Clock::time_point t) {
        if (t <= nextBurst)
            return nextBurst;
        const auto ticks = (t - nextBurst + burst - std::chrono::nanoseconds{1}) / burst;
        return nextBurst + ticks * burst;
    };

    auto deliver = [&](Clock::time_point now) {
        if (chunked) {
            if (!nextChunk && !line.empty())
                nextChunk = line.front().carried + m_faults->chunkGap();
            if (!nextChunk || now < *nextChunk)
                return;
            // What the line carried up to the chunk's time, not up to a late
            // wake-up, so that a run repeats chunk for chunk.
            const Clock::time_point at = *nextChunk;
            deliverCarried(at);
            if (line.empty())
                nextChunk.reset();
            else
                // While the answer goes on, the next gap runs from this chunk;
                // after a silence, from the next byte.
                nextChunk = (line.front().carried <= at + kCharTime ? at : line.front().carried) + m_faults->chunkGap();
        } else if (burst.count() > 0) {
            if (now < nextBurst)
                return;
            while (nextBurst <= now)
                nextBurst += burst;
            deliverCarried(now);
        } else {
            deliverCarried(now);
        }
    };

    auto takeRequest = [&] {
        if (m_faults)
            m_faults->traceRequest(QByteArray(partial.data(), int(partial.size())));
        if (requests.size() < kMaxQueuedRequests) {
            requests.push_back({partial, holding && partialPiledUp});
            if (holding && partialPiledUp)
                ++pileQueued;
        }
        partial.clear();
    };

    auto endPartialAtSilence = [&](Clock::time_point now) {
        if (partial.empty() || now - lastToolByte < kResyncGap)
            return;
        if (rtu::crcMatches(QByteArray(partial.data(), int(partial.size()))))
            return takeRequest();
        if (m_faults)
            m_faults->traceDiscarded(QByteArray(partial.data(), int(partial.size())));
        partial.clear();
    };

    auto serversHaveTakenInput = [&] {
        for (const ServerEnd &server : m_servers) {
            int waiting = 0;
            if (ioctl(server.slave, FIONREAD, &waiting) != 0 || waiting != 0)
                return false;
        }
        return true;
    };

    while (!m_stopping) {
        Clock::time_point now = Clock::now();

        const bool stalled = m_stalled;
        if (queued && wasStalled && !stalled) {
            int waiting = 0;
            if (ioctl(m_toolMaster, FIONREAD, &waiting) == 0 && waiting > 0) {
                holding = true;
                pileBytesLeft = waiting;
                pileQueued = pileHanded = pileAnswered = 0;
                lastPileEvent = now;
            }
        }
        wasStalled = stalled;

        endPartialAtSilence(now);

        // Hand the server one request at a time: the Qt RTU server loses both
        // when two arrive in one read. Spacing them by their own line time
        // also gives the kernel time to move the previous one into the
        // server's input queue before it is looked at. Every drive hears
        // every request, as on a bus, and each answers its own.
        if (!requests.empty() && now >= nextRequestAllowed && serversHaveTakenInput()) {
            const Request &request = requests.front();
            for (const ServerEnd &server : m_servers) {
                if (*server.cut)
                    continue;
                [[maybe_unused]] const ssize_t n = ::write(server.master, request.bytes.data(), request.bytes.size());
            }
            if (holding && request.piledUp) {
                ++pileHanded;
                lastPileEvent = now;
            }
            nextRequestAllowed = now + kCharTime * static_cast<long>(request.bytes.size());
            requests.pop_front();
        }

        // The server has answered the pile, or has left its last requests
        // unanswered (another address, a bad CRC) for long enough.
        if (holding && pileAllHanded()
            && (pileAnswered >= pileHanded || now >= lastPileEvent + kServerAnswerWait))
            releaseHeld(now);

        deliver(now);

        std::optional<Clock::time_point> wakeAt;
        const auto wakeBy = [&](Clock::time_point t) {
            if (!wakeAt || t < *wakeAt)
                wakeAt = t;
        };
        if (!line.empty()) {
            if (chunked)
                wakeBy(nextChunk ? *nextChunk : now);
            else if (burst.count() > 0)
                wakeBy(burstTickAtOrAfter(line.front().carried));
            else
                wakeBy(line.front().carried);
        }
        if (!requests.empty())
            wakeBy(std::max(nextRequestAllowed, now + kServerPollInterval));
        if (!partial.empty())
            wakeBy(lastToolByte + kResyncGap);
        if (holding && pileAllHanded())
            wakeBy(lastPileEvent + kServerAnswerWait);

        // The wake-up pipe, the tool's end, then each drive's.
        fds.resize(2);
        fds[0] = {m_wake[0], POLLIN, 0};
        fds[1] = {m_toolMaster, short(stalled ? 0 : POLLIN), 0};
        for (const ServerEnd &server : m_servers)
            fds.push_back({server.master, POLLIN, 0});
        timespec ts = toTimespec(wakeAt ? *wakeAt - now : std::chrono::nanoseconds{});
        const int ready = ppoll(fds.data(), nfds_t(fds.size()), wakeAt ? &ts : nullptr, nullptr);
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

        for (std::size_t drive = 0; drive < m_servers.size(); ++drive) {
            if (!(fds[2 + drive].revents & POLLIN))
                continue;
            const ssize_t n = ::read(m_servers[drive].master, buf, sizeof buf);
            if (n > 0) {
                // The server writes whole answers, but faults apply to one
                // answer at a time, so cut them out by their own lengths.
                QByteArray &pending = fromServer[drive];
                pending.append(buf, n);
                for (int length = rtu::answerLength(pending); length > 0 && pending.size() >= length;
                     length = rtu::answerLength(pending)) {
                    const QByteArray one = pending.left(length);
                    pending.remove(0, length);
                    const QByteArray shaped = m_faults ? m_faults->shape(one, m_servers[drive].address) : one;
                    if (holding) {
                        ++pileAnswered;
                        lastPileEvent = now;
                        if (!shaped.isEmpty())
                            held.push_back({shaped, now + turnaround()});
                    } else if (!shaped.isEmpty()) {
                        schedule(shaped, std::max(lineFree, now + turnaround()));
                    }
                }
                if (!m_pacing)
                    deliver(now);
            }
        }

        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(m_toolMaster, buf, sizeof buf);
            if (n > 0) {
                endPartialAtSilence(now);
                lastToolByte = now;
                for (ssize_t i = 0; i < n; ++i) {
                    partialPiledUp = pileBytesLeft > 0;
                    if (partialPiledUp)
                        --pileBytesLeft;
                    partial.push_back(buf[i]);
                    const int length = rtu::requestLength(QByteArray(partial.data(), int(partial.size())));
                    if (length > 0 && partial.size() >= std::size_t(length))
                        takeRequest();
                }
            }
        }
    }
}
