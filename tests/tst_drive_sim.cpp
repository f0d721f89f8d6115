// Runs the drive simulator as a separate process and talks to it over its
// pseudo-terminal exactly as the tool does: raw bytes, CRC-16 checked here.

#include "hex.h"
#include "reference_crc.h"
#include "simulated_drive.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kRegisterCount = 26;
constexpr int kPollAnswerSize = 3 + 2 * kRegisterCount + 2;

bool crcMatches(const QByteArray &frame)
{
    return frame.size() >= 4 && with_reference_crc(frame.left(frame.size() - 2)) == frame;
}

QByteArray pollRequest(quint8 address)
{
    return with_reference_crc(QByteArray(1, char(address)) + from_hex("03 0000 001A"));
}

QList<quint16> registersOf(const QByteArray &answer)
{
    QList<quint16> regs;
    for (int i = 0; i < kRegisterCount; ++i)
        regs.append(quint16(quint8(answer.at(3 + 2 * i)) << 8 | quint8(answer.at(4 + 2 * i))));
    return regs;
}

// Cuts a stream of answers into frames: function 3 carries a byte count,
// everything the drive echoes is 8 bytes.
QList<QByteArray> splitFrames(QByteArray stream)
{
    QList<QByteArray> frames;
    while (stream.size() >= 2) {
        const int size = stream.at(1) == 0x03 && stream.size() >= 3 ? 5 + quint8(stream.at(2)) : 8;
        frames.append(stream.left(size));
        stream.remove(0, size);
    }
    return frames;
}

// The event names of an answer log, in order.
QByteArrayList loggedEvents(const QString &path)
{
    QFile log(path);
    QByteArrayList events;
    if (!log.open(QIODevice::ReadOnly))
        return events;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields[1] == "event")
            events.append(fields[2]);
    }
    return events;
}

// Register number -> expected value.
using RegisterValues = QMap<int, int>;

struct Received
{
    QByteArray bytes;
    qint64 firstUs = -1; // from the start of reading to the first byte
    qint64 spanUs = 0;   // first byte to last byte
    qint64 maxGapUs = 0; // longest pause between two arrivals
    QList<qint64> gapsUs; // every pause between two arrivals
    int reads = 0;       // how many pieces the bytes came in
};

// One simulator process and the tool's end of its line.
class DriveSim
{
public:
    explicit DriveSim(const QStringList &args = {}) : m_drive(args) { openLine(); }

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
            if (n > 0)
                done += n;
            else
                QThread::usleep(200);
        }
    }

    // Collects bytes until `expected` have arrived (then a little longer, to
    // catch extra ones) or the timeout ends.
    Received read(int expected, int timeoutMs = 1000)
    {
        Received r;
        QElapsedTimer clock;
        clock.start();
        qint64 first = -1;
        qint64 last = -1;
        qint64 deadline = qint64(timeoutMs) * 1000;
        bool lingering = false;
        char buf[512];
        while (true) {
            const qint64 now = clock.nsecsElapsed() / 1000;
            if (now >= deadline)
                break;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, int((deadline - now + 999) / 1000)) <= 0)
                continue;
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                continue;
            const qint64 at = clock.nsecsElapsed() / 1000;
            ++r.reads;
            if (first < 0)
                first = at;
            if (last >= 0) {
                r.maxGapUs = std::max(r.maxGapUs, at - last);
                r.gapsUs.append(at - last);
            }
            last = at;
            r.bytes.append(buf, n);
            if (!lingering && r.bytes.size() >= expected && expected > 0) {
                lingering = true;
                deadline = at + 30000;
            }
        }
        r.firstUs = first;
        if (first >= 0)
            r.spanUs = last - first;
        return r;
    }

    Received transact(const QByteArray &request, int expected, int timeoutMs = 1000)
    {
        drain();
        write(request);
        return read(expected, timeoutMs);
    }

    // The 26 registers, or an empty list when no valid answer came.
    QList<quint16> poll(quint8 address = 1)
    {
        const QByteArray answer = transact(pollRequest(address), kPollAnswerSize).bytes;
        if (answer.size() != kPollAnswerSize || quint8(answer.at(0)) != address || !crcMatches(answer))
            return {};
        return registersOf(answer);
    }

    // Parks the motor so that the pulse count stands still.
    bool stopMotor()
    {
        const QByteArray fastRamp = with_reference_crc(from_hex("0106 0003 FFFF"));
        const QByteArray zeroSpeed = with_reference_crc(from_hex("0106 0002 0000"));
        if (transact(fastRamp, 8).bytes != fastRamp || transact(zeroSpeed, 8).bytes != zeroSpeed)
            return false;
        QThread::msleep(150);
        return true;
    }

private:
    void drain()
    {
        char buf[512];
        while (::read(m_fd, buf, sizeof buf) > 0) {
        }
    }

    SimulatedDrive m_drive;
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
    void answerLogShowsWhatWasSent();
    void stallHoldsRequests();
    void unplugHangsUpAndComesBack();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void rejectsBadOptions_data();
    void rejectsBadOptions();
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
        QList<qint64> gaps = r.gapsUs;
        std::sort(gaps.begin(), gaps.end());
        QVERIFY2(gaps.at(gaps.size() / 2) < 2000, qPrintable(QString::number(gaps.at(gaps.size() / 2))));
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
}

void TestDriveSim::liveValuesMove()
{
    DriveSim sim;
    QVERIFY(sim.isReady());

    QSet<quint16> pulses, current, speed, pwm;
    for (int i = 0; i < 4; ++i) {
        const QList<quint16> regs = sim.poll();
        QCOMPARE(regs.size(), kRegisterCount);
        pulses.insert(regs[12]);
        current.insert(regs[15]);
        speed.insert(regs[16]);
        pwm.insert(regs[19]);
        QThread::msleep(150);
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
    QCOMPARE(sim.transact(request, 8).bytes, request);

    QList<quint16> regs = sim.poll();
    QCOMPARE(regs.size(), kRegisterCount);
    QCOMPARE(int(regs[reg]), value);

    // Several live-value updates later the parameter is still what was written.
    QThread::msleep(120);
    regs = sim.poll();
    QCOMPARE(regs.size(), kRegisterCount);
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
    QCOMPARE(sim.transact(request, 8).bytes, request);

    for (int round = 0; round < 2; ++round) {
        const QList<quint16> regs = sim.poll();
        QCOMPARE(regs.size(), kRegisterCount);
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QCOMPARE(int(regs[it.key()]), it.value());
        QThread::msleep(120);
    }
}

void TestDriveSim::newAddress()
{
    DriveSim sim;
    QVERIFY(sim.isReady());
    const QByteArray request = from_hex("017A 0000 0005 1803");
    QCOMPARE(sim.transact(request, 8).bytes, request);

    QCOMPARE(sim.transact(pollRequest(1), kPollAnswerSize, 300).bytes, QByteArray());
    const QByteArray answer = sim.transact(from_hex("0503 0000 001A C585"), kPollAnswerSize).bytes;
    QCOMPARE(answer.size(), kPollAnswerSize);
    QCOMPARE(answer.left(3), from_hex("050334"));
    QVERIFY(crcMatches(answer));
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

    QCOMPARE(sim.transact(pollRequest(quint8(other)), kPollAnswerSize, 300).bytes, QByteArray());
    const QByteArray write = with_reference_crc(QByteArray(1, char(other)) + from_hex("06 0002 03E8"));
    QCOMPARE(sim.transact(write, 8, 300).bytes, QByteArray());

    const QList<quint16> regs = sim.poll(quint8(own));
    QCOMPARE(regs.size(), kRegisterCount);
    QCOMPARE(regs[2], 1500); // the write to another drive changed nothing here
}

void TestDriveSim::framing_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QByteArray>("functions");

    const QByteArray poll = pollRequest(1);
    const QByteArray write = from_hex("0106 0002 03E8 28B4");

    QByteArrayList bytewise;
    for (const char c : poll)
        bytewise.append(QByteArray(1, c));

    QTest::newRow("one byte per write, as the tool sends")
        << bytewise << 0 << from_hex("03");
    QTest::newRow("write and poll in one write") << QByteArrayList{write + poll} << 0 << from_hex("0603");
    QTest::newRow("pause of 5 ms inside a poll") << QByteArrayList{poll.left(4), poll.mid(4)} << 5 << from_hex("03");
    QTest::newRow("stray bytes, silence, poll") << QByteArrayList{from_hex("010300"), poll} << 40 << from_hex("03");
}

void TestDriveSim::framing()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(int, pauseMs);
    QFETCH(QByteArray, functions);

    DriveSim sim;
    QVERIFY(sim.isReady());

    int expected = 0;
    for (const char fc : functions)
        expected += fc == 0x03 ? kPollAnswerSize : 8;

    for (int i = 0; i < chunks.size(); ++i) {
        if (i > 0 && pauseMs > 0)
            QThread::msleep(pauseMs);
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
}

void TestDriveSim::answerFaults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("crcGood");

    QTest::newRow("no answer") << QStringList{"--no-answer", "1"} << 0 << QByteArray() << false;
    QTest::newRow("bad CRC") << QStringList{"--bad-crc", "100%"} << kPollAnswerSize << from_hex("010334") << false;
    QTest::newRow("exception") << QStringList{"--exception", "1"} << 5 << from_hex("018304") << true;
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
    const QByteArray bytes = sim.transact(pollRequest(address), kPollAnswerSize, 400).bytes;
    QCOMPARE(bytes.size(), size);
    if (size == 0)
        return;
    if (head.isEmpty())
        QVERIFY(quint8(bytes.at(0)) != address);
    else
        QCOMPARE(bytes.left(head.size()), head);
    QCOMPARE(crcMatches(bytes), crcGood);
    if (size > kPollAnswerSize)
        QVERIFY(crcMatches(bytes.left(kPollAnswerSize)));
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
    // 30 ms of answer handed over every 16 ms: two or three pieces with a
    // pause longer than the tool's 10 ms receive tick between them.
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
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("answers.log"));
    DriveSim sim({"--stall", "1", "--fault-at", "0.3", "--answer-log", logPath});
    QVERIFY(sim.isReady());
    QThread::msleep(500);
    // A request made during the stall waits in the line and is answered
    // once the line reads again.
    const Received during = sim.transact(pollRequest(1), kPollAnswerSize, 300);
    QCOMPARE(during.bytes, QByteArray());
    const Received after = sim.read(kPollAnswerSize, 2000);
    QCOMPARE(after.bytes.size(), kPollAnswerSize);
    QVERIFY(crcMatches(after.bytes));
    QCOMPARE(sim.poll().size(), kRegisterCount);
    QCOMPARE(loggedEvents(logPath), (QByteArrayList{"stall-begin", "stall-end"}));
}

void TestDriveSim::unplugHangsUpAndComesBack()
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("answers.log"));
    DriveSim sim({"--unplug", "1", "--fault-at", "0.3", "--answer-log", logPath});
    QVERIFY(sim.isReady());
    QCOMPARE(sim.poll().size(), kRegisterCount);
    QVERIFY(sim.hungUp(2000));
    QVERIFY(!QFileInfo::exists(sim.link()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sim.link()), 3000);
    QVERIFY(sim.openLine());
    QCOMPARE(sim.poll().size(), kRegisterCount);
    QCOMPARE(loggedEvents(logPath), (QByteArrayList{"unplug", "replug"}));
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
    QTest::newRow("faults overlap") << QStringList{"--stall", "2", "--fault-every", "1"};
    QTest::newRow("no junk bytes") << QStringList{"--junk", "1", "--junk-bytes", "0"};
    QTest::newRow("seed not a number") << QStringList{"--seed", "x"};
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
    QVERIFY(process.exitCode() != 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TestDriveSim)
#include "tst_drive_sim.moc"
