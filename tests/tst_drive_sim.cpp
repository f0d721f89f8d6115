// Runs the drive simulator as a separate process and talks to it over its
// pseudo-terminal exactly as the tool does: raw bytes, CRC-16 checked here.
// Waits are for bytes on the line, lines in the simulator's answer log or
// trace, and the process's state; none is for a stretch of time.

#include "hex.h"
#include "reference_crc.h"
#include "simulated_drive.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kRegisterCount = 26;
constexpr int kPollAnswerSize = 3 + 2 * kRegisterCount + 2;
constexpr int kEchoSize = 8;
constexpr int kExceptionSize = 5;
constexpr int kCurrentRegister = 15;
constexpr int kPresentSpeedRegister = 16;
// One character at 19200 baud, 8N1.
constexpr qint64 kCharTimeUs = 10 * 1000000 / 19200;

bool crcMatches(const QByteArray &frame)
{
    return frame.size() >= 4 && with_reference_crc(frame.left(frame.size() - 2)) == frame;
}

QByteArray pollRequest(quint8 address)
{
    return with_reference_crc(QByteArray(1, char(address)) + from_hex("03 0000 001A"));
}

bool isPollAnswer(const QByteArray &bytes, quint8 address)
{
    return bytes.size() == kPollAnswerSize && quint8(bytes.at(0)) == address && bytes.mid(1, 2) == from_hex("0334")
           && crcMatches(bytes);
}

QList<quint16> registersOf(const QByteArray &answer)
{
    QList<quint16> regs;
    for (int i = 0; i < kRegisterCount; ++i)
        regs.append(quint16(quint8(answer.at(3 + 2 * i)) << 8 | quint8(answer.at(4 + 2 * i))));
    return regs;
}

// Cuts a stream of answers into frames: function 3 carries a byte count, an
// exception is 5 bytes, everything the drive echoes is 8.
QList<QByteArray> splitFrames(QByteArray stream)
{
    QList<QByteArray> frames;
    while (stream.size() >= 2) {
        int size = kEchoSize;
        if (quint8(stream.at(1)) & 0x80)
            size = kExceptionSize;
        else if (stream.at(1) == 0x03 && stream.size() >= 3)
            size = 5 + quint8(stream.at(2));
        frames.append(stream.left(size));
        stream.remove(0, size);
    }
    return frames;
}

qint64 median(QList<qint64> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// One line of the simulator's answer log.
struct LogLine
{
    double at = 0;
    QByteArray what; // ok, dropped, a list of faults, junk or event
    QByteArray text; // the bytes in hex, or the event's name
    int drive = 0;   // the drive that made the answer, when several share the line

    bool isAnswer() const { return what != "event" && what != "junk"; }
    bool isEvent(const char *name) const { return what == "event" && text == name; }
    QByteArray bytes() const { return QByteArray::fromHex(text); }
};

QList<LogLine> readLog(const QString &path)
{
    QFile file(path);
    QList<LogLine> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3)
            lines.append({fields[0].toDouble(), fields[1], fields[2]});
        else if (fields.size() == 4 && fields[3].startsWith("drive="))
            lines.append({fields[0].toDouble(), fields[1], fields[2], fields[3].mid(6).toInt()});
    }
    return lines;
}

// The event names of an answer log, in order.
QByteArrayList loggedEvents(const QString &path)
{
    QByteArrayList events;
    for (const LogLine &line : readLog(path)) {
        if (line.what == "event")
            events.append(line.text);
    }
    return events;
}

int indexOfEvent(const QList<LogLine> &log, const char *name)
{
    for (int i = 0; i < log.size(); ++i) {
        if (log[i].isEvent(name))
            return i;
    }
    return -1;
}

// Register number -> expected value.
using RegisterValues = QMap<int, int>;

struct Received
{
    QByteArray bytes;
    qint64 firstUs = -1;     // from the start of reading to the first byte
    qint64 spanUs = 0;       // first byte to last byte
    qint64 maxGapUs = 0;     // longest pause between two arrivals
    QList<qint64> gapsUs;    // every pause between two arrivals
    QList<int> readSizes;    // the pieces the bytes came in
    QList<qint64> arrivalUs; // for each byte, when the read that brought it returned
    int reads = 0;
};

// Wakes when a file is written to, so that a test waits for a log line
// rather than for a time in which it ought to have appeared.
class FileWatch
{
public:
    explicit FileWatch(const QString &path)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_MODIFY);
    }
    ~FileWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;

    // False when nothing was written within `timeoutMs`.
    bool waitForWrite(int timeoutMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        char events[4096];
        while (::read(m_fd, events, sizeof events) > 0) {
        }
        return true;
    }

private:
    int m_fd = -1;
};

// One simulator process, with an answer log, and the tool's end of its line.
class DriveSim
{
public:
    // With `traced` the simulator runs with --trace and the test reads it.
    explicit DriveSim(const QStringList &args = {}, bool traced = false)
        : m_logPath(args.contains(QStringLiteral("--answer-log"))
                        ? args.at(args.indexOf(QStringLiteral("--answer-log")) + 1)
                        : m_logDir.filePath(QStringLiteral("answers.log")))
        , m_drive(withLogAndTrace(args, traced), traced)
        , m_logWatch(m_logPath)
    {
        m_drive.process.setReadChannel(QProcess::StandardError);
        openLine();
    }

    ~DriveSim() { closeLine(); }

    // Opens the tool's end of the line through the link.
    bool openLine()
    {
        closeLine();
        if (!m_drive.ready())
            return false;
        m_fd = ::open(QFile::encodeName(m_drive.link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        termios tio{};
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        cfsetspeed(&tio, B19200);
        tcsetattr(m_fd, TCSANOW, &tio);
        return true;
    }

    // True once the line has hung up, within `timeoutMs`.
    bool hungUp(int timeoutMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        return ::poll(&pfd, 1, timeoutMs) > 0 && (pfd.revents & (POLLHUP | POLLERR));
    }

    bool isReady() const { return m_fd >= 0; }
    QString readyLine() const { return m_drive.ready_line; }
    QString link() const { return m_drive.link; }
    QProcess &process() { return m_drive.process; }
    QString logPath() const { return m_logPath; }
    QList<LogLine> log() const { return readLog(m_logPath); }

    void closeLine()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    void write(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
            } else {
                pollfd pfd{m_fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            }
        }
    }

    // Bytes that have arrived and are not read yet.
    int waiting() const
    {
        int n = 0;
        return ioctl(m_fd, FIONREAD, &n) == 0 ? n : -1;
    }

    // Collects exactly `expected` bytes, fewer only when `timeoutMs` ends
    // first. Later bytes stay on the line for the next read to find, so an
    // extra byte anywhere spoils the next answer rather than going unseen.
    Received read(int expected, int timeoutMs = 2000)
    {
        Received r;
        QElapsedTimer clock;
        clock.start();
        qint64 last = -1;
        char buf[512];
        while (r.bytes.size() < expected) {
            const qint64 now = clock.nsecsElapsed() / 1000;
            if (now >= qint64(timeoutMs) * 1000)
                break;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, int((qint64(timeoutMs) * 1000 - now + 999) / 1000)) <= 0)
                continue;
            const ssize_t n = ::read(m_fd, buf, std::min<size_t>(sizeof buf, size_t(expected - r.bytes.size())));
            if (n <= 0)
                continue;
            const qint64 at = clock.nsecsElapsed() / 1000;
            ++r.reads;
            r.readSizes.append(int(n));
            if (r.firstUs < 0)
                r.firstUs = at;
            if (last >= 0) {
                r.maxGapUs = std::max(r.maxGapUs, at - last);
                r.gapsUs.append(at - last);
            }
            last = at;
            r.bytes.append(buf, n);
            for (ssize_t i = 0; i < n; ++i)
                r.arrivalUs.append(at);
        }
        if (r.firstUs >= 0)
            r.spanUs = last - r.firstUs;
        return r;
    }

    // The next answer on the line, cut out by its length; empty when none
    // comes within `timeoutMs`.
    QByteArray readFrame(int timeoutMs = 2000)
    {
        QByteArray frame = read(2, timeoutMs).bytes;
        if (frame.size() < 2)
            return {};
        if (quint8(frame.at(1)) & 0x80)
            return frame + read(kExceptionSize - 2, timeoutMs).bytes;
        if (frame.at(1) != 0x03)
            return frame + read(kEchoSize - 2, timeoutMs).bytes;
        frame += read(1, timeoutMs).bytes;
        return frame.size() < 3 ? frame : frame + read(quint8(frame.at(2)) + 2, timeoutMs).bytes;
    }

    Received transact(const QByteArray &request, int expected, int timeoutMs = 2000)
    {
        write(request);
        return read(expected, timeoutMs);
    }

    // The 26 registers, or an empty list when no valid answer came.
    QList<quint16> poll(quint8 address = 1)
    {
        const QByteArray answer = transact(pollRequest(address), kPollAnswerSize).bytes;
        return isPollAnswer(answer, address) ? registersOf(answer) : QList<quint16>{};
    }

    // Sends `request` and then a poll to `address`, and returns a poll
    // answer's worth of what came back. The line keeps the order of the
    // answers, so an answer to `request` would come first and show here.
    QByteArray fencedAnswer(const QByteArray &request, quint8 address)
    {
        write(request);
        return transact(pollRequest(address), kPollAnswerSize).bytes;
    }

    // Polls until the live current has taken `updates` + 1 values, that is
    // until the live values have been updated at least `updates` times.
    // Empty when a poll went unanswered or the values stood still.
    QList<QList<quint16>> pollAcrossUpdates(int updates)
    {
        QList<QList<quint16>> answers;
        QSet<quint16> currents;
        QElapsedTimer clock;
        clock.start();
        while (currents.size() <= updates) {
            const QList<quint16> regs = poll();
            if (regs.isEmpty() || clock.elapsed() > 3000)
                return {};
            answers.append(regs);
            currents.insert(regs[kCurrentRegister]);
        }
        return answers;
    }

    // Parks the motor so that the pulse count stands still.
    bool stopMotor()
    {
        const QByteArray fastRamp = with_reference_crc(from_hex("0106 0003 FFFF"));
        const QByteArray zeroSpeed = with_reference_crc(from_hex("0106 0002 0000"));
        if (transact(fastRamp, kEchoSize).bytes != fastRamp || transact(zeroSpeed, kEchoSize).bytes != zeroSpeed)
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 3000) {
            const QList<quint16> regs = poll();
            if (!regs.isEmpty() && regs[kPresentSpeedRegister] == 0)
                return true;
        }
        return false;
    }

    // Waits until the answer log satisfies `condition`.
    template <typename Condition>
    bool waitForLog(Condition condition, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition(log())) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0 || !m_logWatch.waitForWrite(int(left)))
                return condition(log());
        }
        return true;
    }

    bool waitForEvent(const char *name)
    {
        return waitForLog([name](const QList<LogLine> &log) { return indexOfEvent(log, name) >= 0; });
    }

    // Waits until the trace (with `traced`) holds `text`.
    bool waitForTrace(const QByteArray &text, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            m_trace += m_drive.process.readAllStandardError();
            if (m_trace.contains(text))
                return true;
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0 || !m_drive.process.waitForReadyRead(int(left)))
                return false;
        }
    }

    QByteArray trace()
    {
        m_trace += m_drive.process.readAllStandardError();
        return m_trace;
    }

private:
    QStringList withLogAndTrace(QStringList args, bool traced) const
    {
        if (!args.contains(QStringLiteral("--answer-log")))
            args << QStringLiteral("--answer-log") << m_logPath;
        if (traced)
            args << QStringLiteral("--trace");
        return args;
    }

    QTemporaryDir m_logDir;
    QString m_logPath;
    SimulatedDrive m_drive;
    FileWatch m_logWatch;
    QByteArray m_trace;
    int m_fd = -1;
};


// The simulator serving Modbus TCP on the loopback, as Qt's TCP server or
// as a gateway in front of its line (`--gateway`), and one connection to it.
class ListeningSim
{
public:
    explicit ListeningSim(const QStringList &args)
    {
        const quint16 port = freePort();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(QStringLiteral(KESTRUNE_DRIVE_SIM),
                        args + QStringList{"--listen", QStringLiteral("tcp://127.0.0.1:%1").arg(port)});
        QElapsedTimer clock;
        clock.start();
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && clock.elapsed() < 5000)
            m_process.waitForReadyRead(100);
        if (!m_process.readLine().contains("serving"))
            return;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ListeningSim()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_process.state() == QProcess::Running) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
        }
        m_process.waitForFinished(2000);
    }
    bool isReady() const { return m_fd >= 0; }

    // A Modbus TCP message: transaction, protocol id, length, unit, PDU.
    static QByteArray message(quint16 transaction, quint8 unit, const QByteArray &pdu, quint16 protocol = 0)
    {
        QByteArray m;
        for (const quint16 word : {transaction, protocol, quint16(pdu.size() + 1)})
            m += char(word >> 8), m += char(word & 0xFF);
        return m + char(unit) + pdu;
    }

    void write(const QByteArray &bytes) { [[maybe_unused]] const ssize_t n = ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }

    // The next whole message, empty when none comes within `timeoutMs`.
    QByteArray readMessage(int timeoutMs = 3000)
    {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            if (m_in.size() >= 6) {
                const int whole = 6 + (quint8(m_in.at(4)) << 8 | quint8(m_in.at(5)));
                if (m_in.size() >= whole) {
                    const QByteArray one = m_in.left(whole);
                    m_in.remove(0, whole);
                    return one;
                }
            }
            const qint64 left = timeoutMs - clock.elapsed();
            pollfd pfd{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, int(left)) <= 0)
                return {};
            char buf[512];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            m_in.append(buf, int(n));
        }
    }

private:
    static quint16 freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
        ::close(fd);
        return ntohs(at.sin_port);
    }

    QProcess m_process;
    QByteArray m_in;
    int m_fd = -1;
};

} // namespace

class TestDriveSim : public QObject
{
    Q_OBJECT

private slots:
    void pollAnswer_data();
    void pollAnswer();
    void liveValuesMove();
    void writeSingleRegister_data();
    void writeSingleRegister();
    void vendorFunction_data();
    void vendorFunction();
    void newAddress();
    void otherAddressIgnored_data();
    void otherAddressIgnored();
    void framing_data();
    void framing();
    void answerFaults_data();
    void answerFaults();
    void deliveryTiming_data();
    void deliveryTiming();
    void chunkedDelivery_data();
    void chunkedDelivery();
    void answerLogShowsWhatWasSent();
    void stallHoldsRequests();
    void queuedAnswersBackToBack_data();
    void queuedAnswersBackToBack();
    void unplugHangsUpAndComesBack();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void rejectsBadOptions_data();
    void rejectsBadOptions();
    void helpAndVersion();
    void functionAnswers_data();
    void functionAnswers();
    void gatewayPairsEachReplyWithItsRequest();
    void otherProtocolIdDropped_data();
    void otherProtocolIdDropped();
    void mbpollAgainstTheLine_data();
    void mbpollAgainstTheLine();
    void severalDrivesOnOneLine_data();
    void severalDrivesOnOneLine();
    void faultsPerAnswerOfSeveralDrives_data();
    void faultsPerAnswerOfSeveralDrives();
    void rejectsBadAddressLists_data();
    void rejectsBadAddressLists();
};

void TestDriveSim::pollAnswer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("paced");
    QTest::newRow("paced") << QStringList{} << true;
    QTest::newRow("no pacing") << QStringList{QStringLiteral("--no-pacing")} << false;
}

void TestDriveSim::pollAnswer()
{
    QFETCH(QStringList, args);
    QFETCH(bool, paced);

    DriveSim sim(args);
    QVERIFY2(sim.isReady(), qPrintable(sim.readyLine()));
    QCOMPARE(sim.readyLine(), QStringLiteral("kestrune-drive-sim: serving address 1 on %1").arg(sim.link()));

    const Received r = sim.transact(from_hex("0103 0000 001A C401"), kPollAnswerSize);
    QCOMPARE(r.bytes.size(), kPollAnswerSize);
    QCOMPARE(r.bytes.left(3), from_hex("010334"));
    QVERIFY(crcMatches(r.bytes));

    if (paced) {
        // 57 bytes at 19200 baud take about 30 ms; the tool ends a frame at
        // 10 ms of silence, so no pause inside may come near that.
        // A busy machine may hold the relay thread up now and then, so the
        // pacing is judged by the typical pause, one character time (0.52 ms),
        // not by the longest.
        QVERIFY2(r.spanUs >= 20000, qPrintable(QString::number(r.spanUs)));
        QVERIFY2(r.reads >= 20, qPrintable(QString::number(r.reads)));
        QVERIFY2(median(r.gapsUs) < 2000, qPrintable(QString::number(median(r.gapsUs))));
    } else {
        // In one go: the answer reaches the tool in one or two reads.
        QVERIFY2(r.reads <= 3, qPrintable(QString::number(r.reads)));
    }

    const QList<quint16> regs = registersOf(r.bytes);
    QCOMPARE(regs[0], 1);    // modbus enable
    QCOMPARE(regs[2], 1500); // speed
    QCOMPARE(regs[10], 1);   // gear numerator
    QCOMPARE(regs[11], 1);   // gear denominator
    QCOMPARE(regs[14], 0);   // running
    QVERIFY(qAbs(int(regs[17]) - 7848) < 200); // about 24 V
    QVERIFY(regs[18] >= 30 && regs[18] <= 40);

    // Nothing trails the answer: the next one comes whole.
    QCOMPARE(sim.poll().size(), kRegisterCount);
}

void TestDriveSim::liveValuesMove()
{
    DriveSim sim;
    QVERIFY(sim.isReady());

    QSet<quint16> pulses, current, speed, pwm;
    const auto allMoved = [&] { return pulses.size() > 1 && current.size() > 1 && speed.size() > 1 && pwm.size() > 1; };
    QElapsedTimer clock;
    clock.start();
    while (!allMoved() && clock.elapsed() < 3000) {
        const QList<quint16> regs = sim.poll();
        QCOMPARE(regs.size(), kRegisterCount);
        pulses.insert(regs[12]);
        current.insert(regs[kCurrentRegister]);
        speed.insert(regs[kPresentSpeedRegister]);
        pwm.insert(regs[19]);
    }
    QVERIFY(pulses.size() > 1);
    QVERIFY(current.size() > 1);
    QVERIFY(speed.size() > 1);
    QVERIFY(pwm.size() > 1);
}

void TestDriveSim::writeSingleRegister_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::newRow("speed 1000") << from_hex("0106 0002 03E8 28B4") << 2 << 1000;
    QTest::newRow("speed -32768") << with_reference_crc(from_hex("0106 0002 8000")) << 2 << 0x8000;
    QTest::newRow("modbus enable 0") << with_reference_crc(from_hex("0106 0000 0000")) << 0 << 0;
    QTest::newRow("gear denominator 4") << with_reference_crc(from_hex("0106 000B 0004")) << 11 << 4;
    QTest::newRow("save 1") << with_reference_crc(from_hex("0106 0014 0001")) << 20 << 1;
    QTest::newRow("speed filter 3") << with_reference_crc(from_hex("0106 0018 0003")) << 24 << 3;
    QTest::newRow("specific function 65535") << with_reference_crc(from_hex("0106 0019 FFFF")) << 25 << 0xFFFF;
}

void TestDriveSim::writeSingleRegister()
{
    QFETCH(QByteArray, request);
    QFETCH(int, reg);
    QFETCH(int, value);

    DriveSim sim;
    QVERIFY(sim.isReady());
    QCOMPARE(sim.transact(request, kEchoSize).bytes, request);

    // From the next poll on, and still after several live-value updates,
    // the parameter is what was written.
    const QList<QList<quint16>> answers = sim.pollAcrossUpdates(3);
    QVERIFY(!answers.isEmpty());
    for (const QList<quint16> &regs : answers)
        QCOMPARE(int(regs[reg]), value);
}

void TestDriveSim::vendorFunction_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<RegisterValues>("expected");
    QTest::newRow("pulse total -1") << from_hex("0178 FFFF FFFF A054") << RegisterValues{{22, 0xFFFF}, {23, 0xFFFF}};
    QTest::newRow("pulse total 100000") << with_reference_crc(from_hex("0178 0001 86A0")) << RegisterValues{{22, 0x86A0}, {23, 0x0001}};
    QTest::newRow("temperature 25") << from_hex("0179 0000 0019 5DCA") << RegisterValues{{18, 25}};
    QTest::newRow("absolute position 100000") << from_hex("017B 0001 86A0 D618") << RegisterValues{{12, 0x86A0}, {13, 0x0001}};
    QTest::newRow("absolute position -2") << with_reference_crc(from_hex("017B FFFF FFFE")) << RegisterValues{{12, 0xFFFE}, {13, 0xFFFF}};
}

void TestDriveSim::vendorFunction()
{
    QFETCH(QByteArray, request);
    QFETCH(RegisterValues, expected);

    DriveSim sim;
    QVERIFY(sim.isReady());
    QVERIFY(sim.stopMotor());
    QCOMPARE(sim.transact(request, kEchoSize).bytes, request);

    const QList<QList<quint16>> answers = sim.pollAcrossUpdates(3);
    QVERIFY(!answers.isEmpty());
    for (const QList<quint16> &regs : answers) {
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(int(regs[it.key()]), it.value());
    }
}

void TestDriveSim::newAddress()
{
    DriveSim sim;
    QVERIFY(sim.isReady());
    const QByteArray request = from_hex("017A 0000 0005 1803");
    QCOMPARE(sim.transact(request, kEchoSize).bytes, request);

    // The old address is silent: the first answer is the one from the new.
    const QByteArray answer = sim.fencedAnswer(pollRequest(1), 5);
    QVERIFY2(isPollAnswer(answer, 5), qPrintable(to_hex(answer)));
    QVERIFY(isPollAnswer(sim.transact(from_hex("0503 0000 001A C585"), kPollAnswerSize).bytes, 5));
}

void TestDriveSim::otherAddressIgnored_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("other");
    QTest::newRow("default address 1, request to 2") << QStringList{} << 1 << 2;
    QTest::newRow("address 7, request to 1") << QStringList{QStringLiteral("--address"), QStringLiteral("7")} << 7 << 1;
    QTest::newRow("address 247, request to 0") << QStringList{QStringLiteral("--address"), QStringLiteral("247")} << 247 << 0;
}

void TestDriveSim::otherAddressIgnored()
{
    QFETCH(QStringList, args);
    QFETCH(int, own);
    QFETCH(int, other);

    DriveSim sim(args);
    QVERIFY(sim.isReady());
    QVERIFY(sim.readyLine().contains(QStringLiteral("serving address %1 ").arg(own)));

    QByteArray answer = sim.fencedAnswer(pollRequest(quint8(other)), quint8(own));
    QVERIFY2(isPollAnswer(answer, quint8(own)), qPrintable(to_hex(answer)));
    const QByteArray write = with_reference_crc(QByteArray(1, char(other)) + from_hex("06 0002 03E8"));
    answer = sim.fencedAnswer(write, quint8(own));
    QVERIFY2(isPollAnswer(answer, quint8(own)), qPrintable(to_hex(answer)));
    QCOMPARE(registersOf(answer)[2], 1500); // the write to another drive changed nothing here
}

void TestDriveSim::framing_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    // What comes between the chunks: nothing, a pause of 5 ms, or the
    // simulator throwing away an unfinished request after 10 ms of silence.
    QTest::addColumn<QString>("between");
    QTest::addColumn<QByteArray>("functions");

    const QByteArray poll = pollRequest(1);
    const QByteArray write = from_hex("0106 0002 03E8 28B4");

    QByteArrayList bytewise;
    for (const char c : poll)
        bytewise.append(QByteArray(1, c));

    QTest::newRow("one byte per write, as the tool sends") << bytewise << QString() << from_hex("03");
    QTest::newRow("write and poll in one write") << QByteArrayList{write + poll} << QString() << from_hex("0603");
    QTest::newRow("pause of 5 ms inside a poll") << QByteArrayList{poll.left(4), poll.mid(4)} << QStringLiteral("5 ms")
                                                 << from_hex("03");
    QTest::newRow("stray bytes, silence, poll") << QByteArrayList{from_hex("010300"), poll}
                                                << QStringLiteral("discarded") << from_hex("03");
}

void TestDriveSim::framing()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QString, between);
    QFETCH(QByteArray, functions);

    DriveSim sim({}, true);
    QVERIFY(sim.isReady());

    int expected = 0;
    for (const char fc : functions)
        expected += fc == 0x03 ? kPollAnswerSize : kEchoSize;

    for (int i = 0; i < chunks.size(); ++i) {
        if (i > 0 && between == QLatin1String("5 ms"))
            QThread::msleep(5); // the pause is what is under test, shorter than the 10 ms that discard
        if (i > 0 && between == QLatin1String("discarded"))
            QVERIFY(sim.waitForTrace("rx discarded after silence inside a request: 01 03 00"));
        sim.write(chunks[i]);
    }
    const Received r = sim.read(expected);
    QCOMPARE(r.bytes.size(), expected);

    const QList<QByteArray> frames = splitFrames(r.bytes);
    QCOMPARE(frames.size(), functions.size());
    for (int i = 0; i < frames.size(); ++i) {
        QCOMPARE(frames[i].at(1), functions.at(i));
        QVERIFY(crcMatches(frames[i]));
    }
    // Nothing more came of it: the next answer comes whole.
    QCOMPARE(sim.poll().size(), kRegisterCount);
    QCOMPARE(sim.trace().contains("rx discarded"), between == QLatin1String("discarded"));
}

void TestDriveSim::answerFaults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("crcGood");

    QTest::newRow("no answer") << QStringList{"--no-answer", "1"} << 0 << QByteArray() << false;
    QTest::newRow("bad CRC") << QStringList{"--bad-crc", "100%"} << kPollAnswerSize << from_hex("010334") << false;
    QTest::newRow("exception") << QStringList{"--exception", "1"} << kExceptionSize << from_hex("018304") << true;
    QTest::newRow("other address") << QStringList{"--other-address", "1"} << kPollAnswerSize << from_hex("020334")
                                   << true;
    QTest::newRow("other address from 255") << QStringList{"--address", "255", "--other-address", "1"}
                                            << kPollAnswerSize << from_hex("010334") << true;
    // Every byte replaced: not even the address survives.
    QTest::newRow("noise on every byte") << QStringList{"--noise", "1"} << kPollAnswerSize << QByteArray() << false;
    // 57 bytes as sent, then 20 random ones.
    QTest::newRow("junk after the answer") << QStringList{"--junk", "1", "--junk-bytes", "20"} << kPollAnswerSize + 20
                                           << from_hex("010334") << false;
    QTest::newRow("rates of 0 change nothing")
        << QStringList{"--noise", "0", "--bad-crc", "0%", "--no-answer", "0"} << kPollAnswerSize << from_hex("010334")
        << true;
}

void TestDriveSim::answerFaults()
{
    QFETCH(QStringList, args);
    QFETCH(int, size);
    QFETCH(QByteArray, head);
    QFETCH(bool, crcGood);

    DriveSim sim(args);
    QVERIFY2(sim.isReady(), qPrintable(sim.readyLine()));
    const quint8 address = args.contains("--address") ? 255 : 1;

    if (size == 0) {
        // Two answers dropped, as the log says, and nothing on the line: the
        // first would have been on its way long before the second was made.
        for (int dropped = 1; dropped <= 2; ++dropped) {
            sim.write(pollRequest(address));
            QVERIFY(sim.waitForLog([dropped](const QList<LogLine> &log) {
                return std::count_if(log.cbegin(), log.cend(), [](const LogLine &l) { return l.what == "dropped"; })
                       == dropped;
            }));
        }
        QCOMPARE(sim.waiting(), 0);
        return;
    }

    // Twice, so that a byte too many after the first shows in the second.
    for (int round = 0; round < 2; ++round) {
        const QByteArray bytes = sim.transact(pollRequest(address), size).bytes;
        QCOMPARE(bytes.size(), size);
        if (head.isEmpty())
            QVERIFY(quint8(bytes.at(0)) != address);
        else
            QCOMPARE(bytes.left(head.size()), head);
        QCOMPARE(crcMatches(bytes), crcGood);
        if (size > kPollAnswerSize)
            QVERIFY(crcMatches(bytes.left(kPollAnswerSize)));
    }
}

void TestDriveSim::deliveryTiming_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<qint64>("minFirstUs");
    QTest::addColumn<qint64>("minGapUs");
    QTest::addColumn<int>("maxReads");

    // Paced at 19200 baud the bytes come nearly one by one.
    QTest::newRow("paced") << QStringList{} << qint64(0) << qint64(0) << kPollAnswerSize;
    QTest::newRow("turnaround 200 ms") << QStringList{"--turnaround", "200"} << qint64(200000) << qint64(0)
                                       << kPollAnswerSize;
    QTest::newRow("turnaround 150 to 200 ms") << QStringList{"--turnaround", "150-200"} << qint64(150000) << qint64(0)
                                              << kPollAnswerSize;
    // 30 ms of answer handed over every 16 ms: two or three pieces with a
    // pause of up to 16 ms between them.
    QTest::newRow("bursts every 16 ms") << QStringList{"--burst", "16"} << qint64(0) << qint64(12000) << 4;
    QTest::newRow("bursts, no pacing") << QStringList{"--burst", "16", "--no-pacing"} << qint64(0) << qint64(0) << 1;
}

void TestDriveSim::deliveryTiming()
{
    QFETCH(QStringList, args);
    QFETCH(qint64, minFirstUs);
    QFETCH(qint64, minGapUs);
    QFETCH(int, maxReads);

    DriveSim sim(args);
    QVERIFY(sim.isReady());
    const Received r = sim.transact(pollRequest(1), kPollAnswerSize);
    QCOMPARE(r.bytes.size(), kPollAnswerSize);
    QVERIFY(crcMatches(r.bytes));
    QVERIFY2(r.firstUs >= minFirstUs, qPrintable(QString::number(r.firstUs)));
    QVERIFY2(r.maxGapUs >= minGapUs, qPrintable(QString::number(r.maxGapUs)));
    QVERIFY2(r.reads <= maxReads, qPrintable(QString::number(r.reads)));
}

void TestDriveSim::chunkedDelivery_data()
{
    QTest::addColumn<int>("boundMs");
    QTest::newRow("gaps up to 25 ms") << 25;
    QTest::newRow("gaps up to 12 ms") << 12;
}

void TestDriveSim::chunkedDelivery()
{
    QFETCH(int, boundMs);

    DriveSim sim({"--chunks", QString::number(boundMs)});
    QVERIFY(sim.isReady());

    QSet<int> sizes;
    QList<qint64> gaps;
    int split = 0;
    for (int i = 0; i < 6; ++i) {
        const Received r = sim.transact(pollRequest(1), kPollAnswerSize);
        // The bytes and their order are the server's: as logged, CRC and all.
        QVERIFY(isPollAnswer(r.bytes, 1));
        const QList<LogLine> log = sim.log();
        QCOMPARE(log.size(), i + 1);
        QCOMPARE(log.last().bytes(), r.bytes);
        sizes.unite(QSet<int>(r.readSizes.cbegin(), r.readSizes.cend()));
        gaps += r.gapsUs;
        split += r.reads > 1;
    }
    // A 30 ms answer is cut by gaps of 1 ms to the bound into chunks of
    // the bytes the line carried meanwhile: many sizes, and gaps inside an
    // answer long enough to end a frame that is framed by silence.
    QVERIFY2(sizes.size() > 1, qPrintable(QString::number(sizes.size())));
    QVERIFY2(split >= 3, qPrintable(QString::number(split)));
    const qint64 longest = *std::max_element(gaps.cbegin(), gaps.cend());
    QVERIFY2(longest >= boundMs * 1000 / 2, qPrintable(QString::number(longest)));
    // Only a gap far beyond the bound is the simulator's: a machine busy
    // with other builds holds a chunk up by tens of milliseconds.
    QVERIFY2(longest <= boundMs * 1000 + 50000, qPrintable(QString::number(longest)));
}

void TestDriveSim::answerLogShowsWhatWasSent()
{
    QTemporaryDir dir;
    QList<QByteArrayList> runs;
    for (int run = 0; run < 2; ++run) {
        const QString logPath = dir.filePath(QStringLiteral("answers%1.log").arg(run));
        QList<QByteArray> received;
        {
            DriveSim sim({"--bad-crc", "50%", "--seed", "7", "--answer-log", logPath});
            QVERIFY(sim.isReady());
            for (int i = 0; i < 8; ++i)
                received.append(sim.transact(pollRequest(1), kPollAnswerSize).bytes);
        }
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        QCOMPARE(lines.size(), received.size() + 1); // and the last newline
        QByteArrayList tags;
        for (int i = 0; i < received.size(); ++i) {
            const QList<QByteArray> fields = lines[i].split(' ');
            QCOMPARE(fields.size(), 3);
            QVERIFY(fields[0].toDouble() > 0);
            QCOMPARE(QByteArray::fromHex(fields[2]), received[i]);
            QCOMPARE(fields[1], QByteArray(crcMatches(received[i]) ? "ok" : "crc"));
            tags.append(fields[1]);
        }
        QVERIFY(tags.contains("ok") && tags.contains("crc"));
        runs.append(tags);
    }
    // The same seed makes the same faults.
    QCOMPARE(runs[0], runs[1]);
}

void TestDriveSim::stallHoldsRequests()
{
    DriveSim sim({"--stall", "0.3", "--fault-at", "0.1"});
    QVERIFY(sim.isReady());
    QVERIFY(sim.waitForEvent("stall-begin"));
    // A request made during the stall waits in the line and is answered
    // once the line reads again.
    sim.write(pollRequest(1));
    const Received after = sim.read(kPollAnswerSize, 3000);
    QVERIFY(isPollAnswer(after.bytes, 1));
    const QList<LogLine> log = sim.log();
    const int stallEnd = indexOfEvent(log, "stall-end");
    QVERIFY(stallEnd >= 0);
    QCOMPARE(log.size(), stallEnd + 2);
    QCOMPARE(log.last().bytes(), after.bytes);

    QCOMPARE(sim.poll().size(), kRegisterCount);
    QCOMPARE(loggedEvents(sim.logPath()), (QByteArrayList{"stall-begin", "stall-end"}));
}

void TestDriveSim::queuedAnswersBackToBack_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("exceptions");

    // Each write's echo names its place, and the poll after it shows the
    // value written.
    QTest::newRow("writes and polls") << QStringList{} << false;
    // Shorter on the wire than the requests they answer: only a queue puts
    // them back to back.
    QTest::newRow("exception replies") << QStringList{"--exception", "1"} << true;
    // Chunks cut across the answers, and the bytes stay as they were.
    QTest::newRow("in chunks") << QStringList{"--chunks", "25"} << false;
}

void TestDriveSim::queuedAnswersBackToBack()
{
    QFETCH(QStringList, args);
    QFETCH(bool, exceptions);
    const bool chunked = args.contains("--chunks");

    DriveSim sim(QStringList{"--stall", "0.3", "--fault-at", "0.1", "--queued"} + args);
    QVERIFY(sim.isReady());
    QVERIFY(sim.waitForEvent("stall-begin"));

    constexpr int kWrites = 4;
    QByteArray pile;
    for (int k = 1; k <= kWrites; ++k)
        pile += with_reference_crc(from_hex("0106 0019 00") + char(k)) + pollRequest(1);
    sim.write(pile);
    QVERIFY2(indexOfEvent(sim.log(), "stall-end") < 0, "the requests did not pile up in the stall");

    const int expected = exceptions ? 2 * kWrites * kExceptionSize : kWrites * (kEchoSize + kPollAnswerSize);
    const Received r = sim.read(expected, 5000);
    QCOMPARE(r.bytes.size(), expected);

    // One answer each, in order, all made after the stall, and logged one a
    // line with the bytes that came.
    const QList<QByteArray> frames = splitFrames(r.bytes);
    QCOMPARE(frames.size(), 2 * kWrites);
    for (int i = 0; i < frames.size(); ++i) {
        QVERIFY(crcMatches(frames[i]));
        const QByteArray request = pile.mid(i * kEchoSize, kEchoSize);
        if (exceptions)
            QCOMPARE(frames[i].left(3), request.left(1) + char(request.at(1) | 0x80) + char(0x04));
        else if (i % 2 == 0)
            QCOMPARE(frames[i], request);
        else
            QCOMPARE(int(registersOf(frames[i])[25]), i / 2 + 1);
    }
    const QList<LogLine> log = sim.log();
    const int stallEnd = indexOfEvent(log, "stall-end");
    QVERIFY(stallEnd >= 0);
    // The answers as the server made them, then the moment they went out.
    QCOMPARE(log.size(), stallEnd + 1 + frames.size() + 1);
    QCOMPARE(indexOfEvent(log, "queue-release"), stallEnd + 1 + frames.size());
    for (int i = 0; i < frames.size(); ++i) {
        QVERIFY(log[stallEnd + 1 + i].isAnswer());
        QCOMPARE(log[stallEnd + 1 + i].bytes(), frames[i]);
    }

    // Each answer's first byte one character after the last of the one
    // before, judged by the typical pause, which a busy machine can stretch
    // only now and then.
    QList<qint64> boundaryGaps;
    int at = 0;
    for (int i = 0; i + 1 < frames.size(); ++i) {
        at += int(frames[i].size());
        boundaryGaps.append(r.arrivalUs[at] - r.arrivalUs[at - 1]);
    }
    if (chunked) {
        // Some chunk carries the end of one answer and the start of the next.
        QVERIFY(boundaryGaps.contains(0));
    } else {
        QVERIFY2(median(boundaryGaps) <= 3 * kCharTimeUs,
                 qPrintable(QStringLiteral("%1 us").arg(median(boundaryGaps))));
    }
}

void TestDriveSim::unplugHangsUpAndComesBack()
{
    DriveSim sim({"--unplug", "0.5", "--fault-at", "0.3"});
    QVERIFY(sim.isReady());
    QCOMPARE(sim.poll().size(), kRegisterCount);
    QVERIFY(sim.hungUp(2000));
    QVERIFY(!QFileInfo::exists(sim.link()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sim.link()), 3000);
    QVERIFY(sim.openLine());
    QCOMPARE(sim.poll().size(), kRegisterCount);
    QCOMPARE(loggedEvents(sim.logPath()), (QByteArrayList{"unplug", "replug"}));
}

void TestDriveSim::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestDriveSim::stopsOnSignal()
{
    QFETCH(int, signal);

    DriveSim sim;
    QVERIFY(sim.isReady());
    QCOMPARE(sim.poll().size(), kRegisterCount);

    QCOMPARE(::kill(pid_t(sim.process().processId()), signal), 0);
    QVERIFY(sim.process().waitForFinished(3000));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(!QFileInfo(sim.link()).isSymLink());
}

void TestDriveSim::rejectsBadOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no --link") << QStringList{};
    QTest::newRow("address 0") << QStringList{QStringLiteral("--address"), QStringLiteral("0")};
    QTest::newRow("address 256") << QStringList{QStringLiteral("--address"), QStringLiteral("256")};
    QTest::newRow("address not a number") << QStringList{QStringLiteral("--address"), QStringLiteral("one")};
    QTest::newRow("chance above 1") << QStringList{"--noise", "1.5"};
    QTest::newRow("chance above 100%") << QStringList{"--bad-crc", "101%"};
    QTest::newRow("negative chance") << QStringList{"--no-answer", "-0.1"};
    QTest::newRow("burst not a number") << QStringList{"--burst", "fast"};
    QTest::newRow("chunks bound negative") << QStringList{"--chunks", "-5"};
    QTest::newRow("turnaround range backwards") << QStringList{"--turnaround", "20-10"};
    QTest::newRow("bursts and chunks together") << QStringList{"--burst", "16", "--chunks", "25"};
    QTest::newRow("queued without a stall") << QStringList{"--queued"};
    QTest::newRow("faults overlap") << QStringList{"--stall", "2", "--fault-every", "1"};
    QTest::newRow("no junk bytes") << QStringList{"--junk", "1", "--junk-bytes", "0"};
    QTest::newRow("seed not a number") << QStringList{"--seed", "x"};
    QTest::newRow("unknown option") << QStringList{"--bogus"};
    QTest::newRow("a stray argument") << QStringList{"extra"};
    QTest::newRow("a line and the network") << QStringList{"--listen", "tcp://127.0.0.1:1502"};
    QTest::newRow("mute on a line") << QStringList{"--mute"};
}

void TestDriveSim::rejectsBadOptions()
{
    QFETCH(QStringList, args);

    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDRIVE"));
    if (!args.isEmpty())
        args << QStringLiteral("--link") << link;

    QProcess process;
    process.start(QStringLiteral(KESTRUNE_DRIVE_SIM), args);
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // One line, worded as the tool words its mistakes.
    QCOMPARE(process.exitCode(), 2);
    const QString said = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(said.startsWith(QStringLiteral("kestrune-drive-sim: "))
                 && said.endsWith(QStringLiteral("; see 'kestrune-drive-sim --help'\n")) && said.count('\n') == 1,
             qPrintable(said));
    QVERIFY(!QFileInfo(link).isSymLink());
}

// Help and version as the tool gives them: the command by its name, the
// tool's wording, and none of Qt's own options.
void TestDriveSim::helpAndVersion()
{
    QProcess help;
    help.start(QStringLiteral(KESTRUNE_DRIVE_SIM), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(3000));
    QCOMPARE(help.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(help.readAllStandardOutput());
    QVERIFY2(text.startsWith(QStringLiteral("Usage: kestrune-drive-sim [options]\n")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("-h, --help              Show this help and exit.")));
    QVERIFY(text.contains(QStringLiteral("-v, --version           Show the version and exit.")));
    QVERIFY(text.contains(QStringLiteral("--link <path>")));
    // --listen serves without a line, so --link is required only without it.
    QVERIFY2(text.simplified().contains(QStringLiteral("required unless --listen is given")), qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("--help-all")));

    QProcess version;
    version.start(QStringLiteral(KESTRUNE_DRIVE_SIM), {QStringLiteral("-v")});
    QVERIFY(version.waitForFinished(3000));
    QCOMPARE(version.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(version.readAllStandardOutput()),
             QStringLiteral("kestrune-drive-sim " KESTRUNE_VERSION "\n"));
}

void TestDriveSim::functionAnswers_data()
{
    // The PDU asked for and the PDU answered, the same on the line, behind
    // the gateway and from Qt's TCP server.
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    const struct {
        const char *name;
        const char *request;
        const char *answer;
    } cases[] = {
        {"03 speed and acceleration", "03 0002 0002", "03 04 05DC 03E8"},
        {"03 beyond the registers", "03 001A 0001", "83 02"},
        {"06 speed", "06 0002 03E8", "06 0002 03E8"},
        {"16 speed and acceleration", "10 0002 0002 04 0320 01F4", "10 0002 0002"},
        {"16 all of 0 to 11", "10 0000 000C 18 0001 0005 05DC 03E8 0000 012C 0014 00C8 0147 0001 0001 0001",
         "10 0000 000C"},
        {"16 speed filter and specific function", "10 0018 0002 04 0003 0000", "10 0018 0002"},
        {"16 over the pulse count", "10 000C 0002 04 0000 0000", "90 02"},
        {"16 from a parameter into the pulse count", "10 000B 0002 04 0001 0000", "90 02"},
        {"16 over the save flag and the register after it", "10 0014 0002 04 0001 0000", "90 02"},
        {"16 byte count short of the quantity", "10 0002 0002 02 0320", "90 03"},
        {"01 read coils", "01 0000 0001", "81 01"},
        {"04 read input registers", "04 0000 0001", "84 01"},
        {"05 write coil", "05 0000 FF00", "85 01"},
        {"07 read exception status", "07", "87 01"},
        {"08 diagnostics", "08 0000 1234", "88 01"},
        {"11 comm event counter", "0B", "8B 01"},
        {"15 write coils", "0F 0000 0008 01 FF", "8F 01"},
        {"17 report server id", "11", "91 01"},
        {"22 mask write", "16 0002 FFFF 0000", "96 01"},
        {"23 read and write", "17 0000 0001 0002 0001 02 0001", "97 01"},
        {"43 read device identification", "2B 0E 01 00", "AB 01"},
        {"43 another interface, no length rule", "2B 0D 00 00 00", "AB 01"},
        {"0x41", "41 0000 0000", "C1 01"},
        {"0x64", "64 0000 0000", "E4 01"},
        {"0x7C, next to the drive's own", "7C 0000 0000", "FC 01"},
        {"0x78 pulse total", "78 0000 0001", "78 0000 0001"},
        {"0x78 with 3 data bytes", "78 0000 FF", "F8 03"},
    };
    for (const char *transport : {"line", "gateway", "tcp"}) {
        for (const auto &c : cases)
            QTest::addRow("%s: %s", transport, c.name) << QString::fromLatin1(transport) << from_hex(c.request)
                                                       << from_hex(c.answer);
    }
}

void TestDriveSim::functionAnswers()
{
    QFETCH(QString, transport);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    if (transport == QLatin1String("line")) {
        DriveSim sim;
        QVERIFY(sim.isReady());
        const QByteArray expected = with_reference_crc('\x01' + answer);
        const QByteArray got = sim.transact(with_reference_crc('\x01' + request), int(expected.size())).bytes;
        QCOMPARE(to_hex(got), to_hex(expected));
        // Nothing more came of it: the next answer comes whole.
        QCOMPARE(sim.poll().size(), kRegisterCount);
        return;
    }
    ListeningSim sim(transport == QLatin1String("gateway") ? QStringList{"--gateway"} : QStringList{});
    QVERIFY(sim.isReady());
    sim.write(ListeningSim::message(7, 1, request));
    QCOMPARE(to_hex(sim.readMessage()), to_hex(ListeningSim::message(7, 1, answer)));
}

void TestDriveSim::gatewayPairsEachReplyWithItsRequest()
{
    // A master that sends its requests back to back: one to a unit with no
    // drive, then a write and a read to the drive. The unit that is not
    // there gets no reply, and the reply to each of the others, under its
    // own transaction, is its own answer.
    ListeningSim sim({"--gateway"});
    QVERIFY(sim.isReady());
    const QByteArray poll = from_hex("03 0002 0001");
    sim.write(ListeningSim::message(1, 2, poll) + ListeningSim::message(2, 1, from_hex("06 0002 03E8"))
              + ListeningSim::message(3, 1, poll));
    QCOMPARE(to_hex(sim.readMessage()), to_hex(ListeningSim::message(2, 1, from_hex("06 0002 03E8"))));
    QCOMPARE(to_hex(sim.readMessage()), to_hex(ListeningSim::message(3, 1, from_hex("03 02 03E8"))));

    // A drive that leaves about every other answer out: every reply that
    // comes is under the transaction of the request it answers, and the
    // next request is served.
    ListeningSim lossy({"--gateway", "--no-answer", "0.5", "--seed", "3"});
    QVERIFY(lossy.isReady());
    int replies = 0;
    for (quint16 transaction = 1; transaction <= 8; ++transaction) {
        // The value written is the transaction, so that a reply under
        // another transaction shows.
        const QByteArray write = from_hex("06 0002") + char(0) + char(transaction);
        lossy.write(ListeningSim::message(transaction, 1, write));
        const QByteArray reply = lossy.readMessage(1000);
        if (reply.isEmpty())
            continue;
        ++replies;
        QCOMPARE(to_hex(reply), to_hex(ListeningSim::message(transaction, 1, write)));
    }
    QVERIFY2(replies > 0 && replies < 8, qPrintable(QString::number(replies)));
}

void TestDriveSim::otherProtocolIdDropped_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("gateway") << QStringList{"--gateway"};
    QTest::newRow("Qt's TCP server") << QStringList{};
}

void TestDriveSim::otherProtocolIdDropped()
{
    QFETCH(QStringList, args);
    ListeningSim sim(args);
    QVERIFY(sim.isReady());
    const QByteArray poll = from_hex("03 0002 0001");
    // Not Modbus: no reply, and the Modbus message after it is served.
    sim.write(ListeningSim::message(1, 1, poll, 1) + ListeningSim::message(2, 1, poll));
    QCOMPARE(to_hex(sim.readMessage()), to_hex(ListeningSim::message(2, 1, from_hex("03 02 05DC"))));
}

void TestDriveSim::mbpollAgainstTheLine_data()
{
    // mbpoll numbers registers from 1: its reference 3 is register 2.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<RegisterValues>("after");
    QTest::newRow("read all 26") << QStringList{"-r", "1", "-c", "26"} << 0
                                 << QStringLiteral("[1]: \t1\n[2]: \t5\n[3]: \t0\n") << RegisterValues{};
    QTest::newRow("write speed and acceleration (16)") << QStringList{"-r", "3", "--", "1200", "900"} << 0
                                                       << QStringLiteral("Written 2 references.")
                                                       << RegisterValues{{2, 1200}, {3, 900}};
    QTest::newRow("write speed (06)") << QStringList{"-r", "3", "--", "700"} << 0
                                      << QStringLiteral("Written 1 references.") << RegisterValues{{2, 700}};
    QTest::newRow("write into the pulse count (16)") << QStringList{"-r", "13", "--", "1", "2"} << 1
                                                     << QStringLiteral("Illegal data address") << RegisterValues{};
    // mbpoll (1.4) ends -u with status 0 even when the slave refuses it.
    QTest::newRow("report slave id (-u)") << QStringList{"-u"} << 0 << QStringLiteral("Illegal function")
                                          << RegisterValues{};
    QTest::newRow("read coils") << QStringList{"-t", "0", "-r", "1"} << 1 << QStringLiteral("Illegal function")
                                << RegisterValues{};
}

void TestDriveSim::mbpollAgainstTheLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(RegisterValues, after);

    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (mbpoll.isEmpty())
        QSKIP("mbpoll is not installed (Debian package mbpoll)");
    DriveSim sim;
    QVERIFY(sim.isReady());
    QVERIFY(sim.stopMotor());
    // One master on the line at a time.
    sim.closeLine();
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList line{"-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-1"};
    // The values of a write follow the device.
    const int values = int(args.indexOf(QStringLiteral("--")));
    if (values < 0)
        run.start(mbpoll, line + args + QStringList{sim.link()});
    else
        run.start(mbpoll, line + args.mid(0, values) + QStringList{sim.link()} + args.mid(values + 1));
    QVERIFY(run.waitForFinished(10000));
    const QString text = QString::fromUtf8(run.readAll());
    QVERIFY2(text.contains(output), qPrintable(text));
    QCOMPARE(run.exitCode(), exitCode);

    QVERIFY(sim.openLine());
    const QList<quint16> regs = sim.poll();
    QCOMPARE(regs.size(), kRegisterCount);
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        QCOMPARE(int(regs[it.key()]), it.value());
}

namespace {

// Several drives reached the same way on a line, behind the gateway and
// behind Qt's TCP server: a request to a unit, and the replies as they come.
class Bus
{
public:
    Bus(const QString &transport, const QStringList &args)
    {
        if (transport == QLatin1String("line"))
            m_line = std::make_unique<DriveSim>(args);
        else
            m_network = std::make_unique<ListeningSim>(
                transport == QLatin1String("gateway") ? args + QStringList{"--gateway"} : args);
    }
    bool isReady() const { return m_line ? m_line->isReady() : m_network->isReady(); }
    DriveSim *line() { return m_line.get(); }

    void send(quint8 unit, const QByteArray &pdu)
    {
        ++m_transaction;
        if (m_line)
            m_line->write(with_reference_crc(char(unit) + pdu));
        else
            m_network->write(ListeningSim::message(m_transaction, unit, pdu));
    }

    // The unit and PDU of the next reply, and whether it answers the last
    // request sent: on the line by order, on the network by its transaction.
    struct Reply
    {
        int unit = -1;
        QByteArray pdu;
        bool toLast = false;
    };
    Reply next()
    {
        Reply r;
        if (m_line) {
            const QByteArray frame = m_line->readFrame();
            if (frame.size() >= 4 && crcMatches(frame)) {
                r.unit = quint8(frame.at(0));
                r.pdu = frame.mid(1, frame.size() - 3);
                r.toLast = m_line->waiting() == 0;
            }
            return r;
        }
        const QByteArray message = m_network->readMessage();
        if (message.size() > 7) {
            r.unit = quint8(message.at(6));
            r.pdu = message.mid(7);
            r.toLast = (quint8(message.at(0)) << 8 | quint8(message.at(1))) == m_transaction;
        }
        return r;
    }

    // The registers of a poll answer from `unit`, empty if the next reply
    // is anything else.
    QList<quint16> poll(quint8 unit)
    {
        send(unit, from_hex("03 0000 001A"));
        const Reply r = next();
        if (r.unit != unit || r.pdu.size() != 2 + 2 * kRegisterCount || r.pdu.left(2) != from_hex("0334"))
            return {};
        return registersOf(char(unit) + r.pdu + "crc");
    }

private:
    std::unique_ptr<DriveSim> m_line;
    std::unique_ptr<ListeningSim> m_network;
    quint16 m_transaction = 0;
};

} // namespace

void TestDriveSim::severalDrivesOnOneLine_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("line") << QStringLiteral("line");
    QTest::newRow("gateway") << QStringLiteral("gateway");
    QTest::newRow("Qt's TCP server") << QStringLiteral("tcp");
}

void TestDriveSim::severalDrivesOnOneLine()
{
    QFETCH(QString, transport);
    const QList<quint8> drives{1, 2, 5, 6, 7};

    Bus bus(transport, {"--address", "1,2,5-7"});
    QVERIFY(bus.isReady());
    if (DriveSim *line = bus.line())
        QCOMPARE(line->readyLine(), QStringLiteral("kestrune-drive-sim: serving addresses 1,2,5-7 on %1").arg(line->link()));

    // Each answers from its own address, with the factory parameters and a
    // motion of its own.
    QSet<QList<quint16>> live;
    for (const quint8 drive : drives) {
        const QList<quint16> regs = bus.poll(drive);
        QCOMPARE(regs.size(), kRegisterCount);
        QCOMPARE(regs[2], 1500);
        live.insert(regs.mid(12, 8));
    }
    QCOMPARE(live.size(), drives.size());

    // A write to one drive is that drive's alone.
    const QByteArray write = from_hex("06 0002 03E8");
    bus.send(2, write);
    Bus::Reply echo = bus.next();
    QCOMPARE(echo.unit, 2);
    QCOMPARE(to_hex(echo.pdu), to_hex(write));
    QCOMPARE(bus.poll(2).value(2), 1000);
    QCOMPARE(bus.poll(1).value(2), 1500);

    // No drive at 3: nobody answers, and the next drive asked answers its own.
    bus.send(3, from_hex("03 0000 001A"));
    bus.send(5, from_hex("03 0002 0001"));
    Bus::Reply reply = bus.next();
    QCOMPARE(reply.unit, 5);
    QCOMPARE(to_hex(reply.pdu), to_hex(from_hex("03 02 05DC")));
    QVERIFY(reply.toLast);

    // A broadcast write: obeyed by every drive, answered by none.
    bus.send(0, from_hex("06 0002 0320"));
    for (const quint8 drive : drives) {
        bus.send(drive, from_hex("03 0002 0001"));
        reply = bus.next();
        QCOMPARE(reply.unit, int(drive));
        QCOMPARE(to_hex(reply.pdu), to_hex(from_hex("03 02 0320")));
        QVERIFY(reply.toLast);
    }

    // The log names the drive of every answer, and has none for 3 or 0.
    if (DriveSim *line = bus.line()) {
        const QList<LogLine> log = line->log();
        QList<int> named;
        for (const LogLine &l : log) {
            QVERIFY(l.isAnswer());
            QCOMPARE(l.drive, int(quint8(l.bytes().at(0))));
            named.append(l.drive);
        }
        QCOMPARE(named, (QList<int>{1, 2, 5, 6, 7, 2, 2, 1, 5, 1, 2, 5, 6, 7}));
    }
}

void TestDriveSim::faultsPerAnswerOfSeveralDrives_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("no answer") << QStringList{"--no-answer", "0.5"} << QByteArray("dropped");
    QTest::newRow("bad CRC") << QStringList{"--bad-crc", "0.5"} << QByteArray("crc");
    // From the next address up: only the log tells which drive it was.
    QTest::newRow("other address") << QStringList{"--other-address", "0.5"} << QByteArray("other-address");
    QTest::newRow("exception") << QStringList{"--exception", "0.5"} << QByteArray("exception");
}

void TestDriveSim::faultsPerAnswerOfSeveralDrives()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, fault);

    DriveSim sim(args + QStringList{"--address", "3-4", "--seed", "5"});
    QVERIFY(sim.isReady());
    // Drawn afresh for each answer, whichever drive makes it: both drives
    // meet the fault and answer untouched too.
    QSet<QPair<int, bool>> seen;
    constexpr int kRequests = 16;
    for (int i = 0; i < kRequests; ++i) {
        const quint8 drive = quint8(3 + i % 2);
        sim.write(pollRequest(drive));
        QVERIFY(sim.waitForLog([i](const QList<LogLine> &log) { return log.size() == i + 1; }));
        const LogLine logged = sim.log().last();
        QCOMPARE(logged.drive, int(drive));
        QVERIFY2(logged.what == "ok" || logged.what == fault, logged.what.constData());
        seen.insert({drive, logged.what == fault});
        if (logged.what == "dropped")
            continue;
        // What the log says went out is what came, and nothing else: a
        // dropped answer left nothing on the line.
        const QByteArray bytes = sim.readFrame();
        QCOMPARE(to_hex(bytes), to_hex(logged.bytes()));
        QCOMPARE(quint8(bytes.at(0)), fault == "other-address" && logged.what == fault ? drive + 1 : drive);
    }
    QCOMPARE(seen.size(), 4);
}

void TestDriveSim::rejectsBadAddressLists_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("named");
    QTest::newRow("address 248 in a list") << QStringLiteral("1,248") << QStringLiteral("'248'");
    QTest::newRow("a range backwards") << QStringLiteral("1,8-5") << QStringLiteral("'8-5'");
    QTest::newRow("a range to 0") << QStringLiteral("0-3") << QStringLiteral("'0-3'");
    QTest::newRow("an empty item") << QStringLiteral("1,,2") << QStringLiteral("''");
    QTest::newRow("not a number") << QStringLiteral("1,two") << QStringLiteral("'two'");
    QTest::newRow("a range of three") << QStringLiteral("1-2-3") << QStringLiteral("'1-2-3'");
    QTest::newRow("a duplicate") << QStringLiteral("1,2,1") << QStringLiteral("address 1 again");
    QTest::newRow("a range over an address") << QStringLiteral("4,2-6") << QStringLiteral("'2-6' names address 4");
}

void TestDriveSim::rejectsBadAddressLists()
{
    QFETCH(QString, list);
    QFETCH(QString, named);

    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDRIVE"));
    QProcess process;
    process.start(QStringLiteral(KESTRUNE_DRIVE_SIM), {"--address", list, "--link", link});
    QVERIFY(process.waitForFinished(3000));
    QCOMPARE(process.exitCode(), 2);
    const QString said = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(said.startsWith(QStringLiteral("kestrune-drive-sim: --address: ")) && said.contains(named)
                 && said.count('\n') == 1,
             qPrintable(said));
    QVERIFY(!QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TestDriveSim)
#include "tst_drive_sim.moc"
