// The serial adapter on real pseudo-terminals: line settings, opening and its
// failures, bytes both ways, frames kept whole when the peer stops reading,
// floods taken in bounded steps, replies looked for when due, and a device
// that goes away.

#include "pty_line.h"
#include "serial_port_control.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

const char line_settings[] = "19200,N,8,1 ";

// Points KESTRUNE_COM<port> at a path for the lifetime of the guard.
class PortEnv
{
public:
    PortEnv(int port, const QString &path) : name_(QByteArray("KESTRUNE_COM") + QByteArray::number(port))
    {
        qputenv(name_.constData(), path.toLocal8Bit());
    }
    ~PortEnv() { qunsetenv(name_.constData()); }

private:
    QByteArray name_;
};

// Configured the way the window's open sequence does it.
void configure(SerialPortControl &c, int port)
{
    QVERIFY(c.setCommPort(port));
    QVERIFY(c.setSettings(QString::fromLatin1(line_settings)));
    QVERIFY(c.setInputMode(1));
    QVERIFY(c.setInputLen(1));
    QVERIFY(c.setRThreshold(0));
    QVERIFY(c.setSThreshold(0));
}

// The control on com1, opened on a fresh pseudo-terminal as the window's
// open sequence opens it.
struct OpenOnPty {
    PtyLine pty;
    PortEnv env{1, pty.device};
    SerialPortControl control;
    bool opened = control.setCommPort(1) && control.setSettings(QString::fromLatin1(line_settings))
                  && control.setInputMode(1) && control.setInputLen(1) && control.setRThreshold(0)
                  && control.setSThreshold(0) && control.setPortOpen(true);
    bool ok() const { return pty.ok() && opened; }
};

// Polls InBufferCount without an event loop, as a directly called tick would.
int waitForInBuffer(SerialPortControl &c, int count)
{
    QDeadlineTimer deadline(1000);
    int n = c.InBufferCount();
    while (n < count && !deadline.hasExpired()) {
        QThread::msleep(1);
        n = c.InBufferCount();
    }
    return n;
}

double processCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

class TestSerialPortControl : public QObject
{
    Q_OBJECT

private slots:
    void settingsText_data();
    void settingsText();
    void propertyRanges();
    void devicePathFromEnvironment();

    void openAppliesLineSettings();
    void settingsWhileOpen();
    void exchangeBytes();
    void closedPortIsInert();

    void openFails_data();
    void openFails();
    void openFailsForUnlistedNumber();
    void openTwiceAndPortChangeWhileOpen();
    void busyPortFails_data();
    void busyPortFails();
    void stalledPeerKeepsPortAndWholeFrames();
    void floodIsTakenInBoundedSteps();
    void replyAnnouncedWhenDue_data();
    void replyAnnouncedWhenDue();
    void nothingExpectedNothingLooked();
    void lateReplyAwaitedAndAnnouncedWhole_data();
    void lateReplyAwaitedAndAnnouncedWhole();
    void lumpsToldFromPacedBytes_data();
    void lumpsToldFromPacedBytes();
    void lumpyLineTurnedPaced();
    void lineFreeAfterQuietAndPendingReply();
    void reopenForgetsReplyTiming();

    void deviceGoneClosesPort_data();
    void deviceGoneClosesPort();
    void closeAfterDeviceVanished();

    void portListOrder_data();
    void portListOrder();
};

void TestSerialPortControl::settingsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("fixed line text") << QString::fromLatin1(line_settings) << true;
    QTest::newRow("no blanks") << "19200,N,8,1" << true;
    QTest::newRow("blanks around") << "  9600,E,7,2\t" << true;
    QTest::newRow("blanks in fields") << "9600 , o , 8 , 1" << true;
    QTest::newRow("lower-case parity") << "115200,e,8,1" << true;
    QTest::newRow("mark, 5 bits, 1.5 stop") << "1200,M,5,1.5" << true;
    QTest::newRow("space, 6 bits") << "300,s,6,2" << true;

    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << "   " << false;
    QTest::newRow("three fields") << "19200,N,8" << false;
    QTest::newRow("five fields") << "19200,N,8,1,1" << false;
    QTest::newRow("zero baud") << "0,N,8,1" << false;
    QTest::newRow("negative baud") << "-9600,N,8,1" << false;
    QTest::newRow("signed baud") << "+9600,N,8,1" << false;
    QTest::newRow("fraction baud") << "9600.5,N,8,1" << false;
    QTest::newRow("text baud") << "fast,N,8,1" << false;
    QTest::newRow("missing parity") << "19200,,8,1" << false;
    QTest::newRow("unknown parity") << "19200,X,8,1" << false;
    QTest::newRow("parity word") << "19200,NONE,8,1" << false;
    QTest::newRow("4 data bits") << "19200,N,4,1" << false;
    QTest::newRow("9 data bits") << "19200,N,9,1" << false;
    QTest::newRow("0 stop bits") << "19200,N,8,0" << false;
    QTest::newRow("3 stop bits") << "19200,N,8,3" << false;
    QTest::newRow("2.5 stop bits") << "19200,N,8,2.5" << false;
}

void TestSerialPortControl::settingsText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);

    SerialPortControl c;
    QVERIFY(c.setSettings(QStringLiteral("4800,N,8,1")));
    QCOMPARE(c.setSettings(text), valid);
    // Kept exactly as given when taken, untouched when refused.
    QCOMPARE(c.Settings(), valid ? text : QStringLiteral("4800,N,8,1"));
}

void TestSerialPortControl::propertyRanges()
{
    SerialPortControl c;
    QVERIFY(!c.setCommPort(0));
    QVERIFY(!c.setCommPort(13));
    QCOMPARE(c.CommPort(), 1);
    QVERIFY(c.setCommPort(12));
    QCOMPARE(c.CommPort(), 12);
    QVERIFY(c.setCommPort(1));

    QVERIFY(c.setInputMode(0));
    QVERIFY(c.setInputMode(1));
    QVERIFY(!c.setInputMode(2));
    QVERIFY(!c.setInputMode(-1));

    QVERIFY(c.setInputLen(0));
    QVERIFY(!c.setInputLen(-1));
    QVERIFY(c.setRThreshold(0));
    QVERIFY(!c.setRThreshold(-1));
    QVERIFY(c.setSThreshold(0));
    QVERIFY(!c.setSThreshold(-1));
}

void TestSerialPortControl::devicePathFromEnvironment()
{
    qunsetenv("KESTRUNE_COM7");
    const QString listed = SerialPortControl::devicePathFor(7);
    {
        PortEnv env(7, QStringLiteral("/dev/ttyKESTRUNE"));
        QCOMPARE(SerialPortControl::devicePathFor(7), QStringLiteral("/dev/ttyKESTRUNE"));
        // Only the variable of that number counts.
        QVERIFY(SerialPortControl::devicePathFor(6) != QStringLiteral("/dev/ttyKESTRUNE"));
    }
    {
        // An empty variable is as good as none.
        PortEnv env(7, QString());
        QCOMPARE(SerialPortControl::devicePathFor(7), listed);
    }
}

void TestSerialPortControl::openAppliesLineSettings()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;
    QVERIFY(c.PortOpen());
    QVERIFY(!c.PortLost());

    termios t{};
    QCOMPARE(::tcgetattr(pty.slave(), &t), 0);
    QCOMPARE(::cfgetospeed(&t), speed_t(B19200));
    QCOMPARE(::cfgetispeed(&t), speed_t(B19200));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(0));
    // Raw line: no byte of a binary frame may be translated or held back.
    QCOMPARE(t.c_lflag & ICANON, tcflag_t(0));
    QCOMPARE(t.c_iflag & (ICRNL | INLCR | ISTRIP), tcflag_t(0));
}

void TestSerialPortControl::settingsWhileOpen()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;

    // Pseudo-terminals keep only the speed and always run 8 bits without
    // parity, so the speed shows a change and parity is refused.
    QVERIFY(c.setSettings(QStringLiteral("9600,N,8,1")));
    termios t{};
    QCOMPARE(::tcgetattr(pty.slave(), &t), 0);
    QCOMPARE(::cfgetospeed(&t), speed_t(B9600));

    // Well formed but refused by the driver after the speed was already
    // taken: false, the line is back at its old speed, and a refusal is no
    // reason to give up the port.
    QVERIFY(!c.setSettings(QStringLiteral("4800,E,8,1")));
    QVERIFY(c.PortOpen());
    QVERIFY(!c.PortLost());
    QCOMPARE(c.Settings(), QStringLiteral("9600,N,8,1"));
    QCOMPARE(::tcgetattr(pty.slave(), &t), 0);
    QCOMPARE(::cfgetospeed(&t), speed_t(B9600));

    QVERIFY(!c.setSettings(QStringLiteral("4800,N,9,1")));
    QCOMPARE(c.Settings(), QStringLiteral("9600,N,8,1"));
    QCOMPARE(::tcgetattr(pty.slave(), &t), 0);
    QCOMPARE(::cfgetospeed(&t), speed_t(B9600));
}

void TestSerialPortControl::exchangeBytes()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;

    // Sent a byte per write, as the transmit cycle does, with no event loop running.
    const QByteArray request = QByteArray::fromHex("01030000001AC401");
    for (char b : request)
        c.Output(QByteArray(1, b));
    QCOMPARE(pty.receive_bytes(request.size()).toHex(), request.toHex());

    // Includes CR, LF and 0xFF, which a cooked line would alter.
    const QByteArray reply = QByteArray::fromHex("01030d0aff00");
    QVERIFY(pty.send(reply));
    QCOMPARE(waitForInBuffer(c, reply.size()), reply.size());
    QByteArray got = c.InputBytes(2);
    got += c.InputBytes(100);
    QCOMPARE(got.toHex(), reply.toHex());
    QCOMPARE(c.InBufferCount(), 0);
    QVERIFY(c.InputBytes(1).isEmpty());
}

void TestSerialPortControl::closedPortIsInert()
{
    SerialPortControl never_opened;
    QCOMPARE(never_opened.InBufferCount(), 0);
    never_opened.Output("\x01\x03");
    QVERIFY(never_opened.InputBytes(10).isEmpty());

    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;
    QVERIFY(pty.send("xyz"));
    QCOMPARE(waitForInBuffer(c, 3), 3);

    // Bytes received before the close are gone with it.
    QVERIFY(c.setPortOpen(false));
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.InBufferCount(), 0);
    QVERIFY(c.InputBytes(10).isEmpty());
    c.Output("\x01\x06");
    QVERIFY(pty.receive_bytes(1, 50).isEmpty());
    QVERIFY(!c.PortLost());
}

void TestSerialPortControl::openFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing path") << "missing";
    QTest::newRow("plain file") << "file";
    QTest::newRow("directory") << "dir";
    QTest::newRow("null device") << "null";
}

void TestSerialPortControl::openFails()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path;
    if (kind == QLatin1String("missing")) {
        path = dir.filePath(QStringLiteral("ttyNone"));
    } else if (kind == QLatin1String("file")) {
        path = dir.filePath(QStringLiteral("ttyFile"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a serial line");
    } else if (kind == QLatin1String("dir")) {
        path = dir.path();
    } else {
        path = QStringLiteral("/dev/null");
    }

    PortEnv env(3, path);
    SerialPortControl c;
    configure(c, 3);
    QVERIFY(!c.setPortOpen(true));
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.InBufferCount(), 0);
    // The number stays free to change after a failed open.
    QVERIFY(c.setCommPort(4));
}

void TestSerialPortControl::openFailsForUnlistedNumber()
{
    qunsetenv("KESTRUNE_COM12");
    if (QSerialPortInfo::availablePorts().size() >= 12)
        QSKIP("this machine lists 12 or more serial ports");
    QVERIFY(SerialPortControl::devicePathFor(12).isEmpty());

    SerialPortControl c;
    configure(c, 12);
    QVERIFY(!c.setPortOpen(true));
    QVERIFY(!c.PortOpen());
}

void TestSerialPortControl::openTwiceAndPortChangeWhileOpen()
{
    PtyLine pty;
    QVERIFY(pty.ok());
    PortEnv env(2, pty.device);

    SerialPortControl c;
    configure(c, 2);
    QVERIFY(c.setPortOpen(true));
    QVERIFY(!c.setPortOpen(true));
    QVERIFY(c.PortOpen());

    QVERIFY(!c.setCommPort(3));
    QCOMPARE(c.CommPort(), 2);

    QVERIFY(c.setPortOpen(false));
    QVERIFY(c.setPortOpen(false));  // closing a closed port is harmless
    QVERIFY(c.setCommPort(3));
}

void TestSerialPortControl::busyPortFails_data()
{
    QTest::addColumn<bool>("through_link");
    QTest::newRow("same path") << false;
    // As /dev/ttyUSB0 and /dev/serial/by-id/... name one adapter.
    QTest::newRow("second through a link") << true;
}

void TestSerialPortControl::busyPortFails()
{
    QFETCH(bool, through_link);
    PtyLine pty;
    QVERIFY(pty.ok());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyDRIVE"));
    QVERIFY(QFile::link(pty.device, link));
    PortEnv env1(1, pty.device);
    PortEnv env2(2, through_link ? link : pty.device);

    SerialPortControl first;
    configure(first, 1);
    QVERIFY(first.setPortOpen(true));

    SerialPortControl second;
    configure(second, 2);
    QVERIFY(!second.setPortOpen(true));
    QVERIFY(!second.PortOpen());
    QVERIFY(first.PortOpen());

    // Free again once the holder lets go.
    QVERIFY(first.setPortOpen(false));
    QVERIFY(second.setPortOpen(true));
}

// A peer that stops reading fills the transmit queue: writes are refused
// (EAGAIN), which is no lost device. Frames are skipped whole meanwhile, and
// sending resumes once the peer reads again.
void TestSerialPortControl::stalledPeerKeepsPortAndWholeFrames()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;

    const QByteArray poll = QByteArray::fromHex("01030000001AC401");
    const int filled = pty.fill_towards_drive('\xEE');
    QVERIFY(filled > 0);
    for (int i = 0; i < 50; ++i) {
        c.beginFrame();
        for (char b : poll)
            c.Output(QByteArray(1, b));
        c.endFrame();
        c.InBufferCount();
    }
    QVERIFY(c.PortOpen());
    QVERIFY(!c.PortLost());

    QByteArray line = pty.receive(500, 50);
    for (int i = 0; i < 3; ++i) {
        c.beginFrame();
        c.Output(poll);
        c.endFrame();
        line += pty.receive(200, 20);
    }
    QVERIFY(line.startsWith(QByteArray(filled, '\xEE')));
    const QByteArray sent = line.mid(filled);
    // Only whole polls, and at least the ones sent after the drain.
    QVERIFY2(sent.size() % poll.size() == 0 && sent.size() >= 3 * poll.size(), sent.toHex(' ').constData());
    QCOMPARE(sent, poll.repeated(sent.size() / poll.size()));
}

// The driver's bytes are taken at most read_buffer_size at a time, whatever
// comes in, and handed over complete and in order.
void TestSerialPortControl::floodIsTakenInBoundedSteps()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;

    constexpr int flood_size = 1 << 20;
    QByteArray flood(flood_size, Qt::Uninitialized);
    for (int i = 0; i < flood_size; ++i)
        flood[i] = static_cast<char>(i % 251);
    QThread *writer = QThread::create([&] { pty.send(flood); });
    writer->start();

    QByteArray got;
    int most = 0;
    QDeadlineTimer deadline(20000);
    while (got.size() < flood_size && !deadline.hasExpired()) {
        const int n = c.InBufferCount();
        most = std::max(most, n);
        got += c.InputBytes(n);
        if (n == 0)
            QThread::usleep(200);
    }
    writer->wait();
    delete writer;
    QVERIFY(most <= SerialPortControl::read_buffer_size);
    QCOMPARE(got.size(), flood_size);
    QVERIFY(got == flood);
}

// The control looks when the awaited reply must be there: however the peer
// delivers it, every byte is announced, and a reply that comes in pieces
// brings a look for each piece, not one for each byte.
void TestSerialPortControl::replyAnnouncedWhenDue_data()
{
    QTest::addColumn<int>("pieces");
    QTest::newRow("at once") << 1;
    QTest::newRow("in three pieces") << 3;
}

void TestSerialPortControl::replyAnnouncedWhenDue()
{
    QFETCH(int, pieces);
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);

    c.beginFrame();
    c.Output(QByteArray::fromHex("01030000001AC401"));
    QVERIFY(c.endFrame());
    QCOMPARE(pty.receive_bytes(8).size(), 8);
    c.expectReply(57);
    const QByteArray reply(57, '\x11');
    QByteArray got;
    for (int i = 0; i < pieces; ++i) {
        QVERIFY(pty.send(reply.mid(i * 57 / pieces, (i + 1) * 57 / pieces - i * 57 / pieces)));
        QVERIFY(readable.wait(1000));
        got += c.InputBytes(c.InBufferCount());
        if (got.size() < 57)
            c.expectMore(57 - int(got.size()));
    }
    QCOMPARE(got, reply);
    QVERIFY(readable.count() <= pieces + 1);
    c.expectNothing();
    QVERIFY(!readable.wait(100));
}

// Nothing expected, or a reply that never comes: the control stops looking.
void TestSerialPortControl::nothingExpectedNothingLooked()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);
    c.expectReply(57);
    const double cpu_before = processCpuMs();
    QVERIFY(!readable.wait(300));
    QVERIFY2(processCpuMs() - cpu_before < 50, "still looking at a silent line");
    // A byte that comes unasked waits for the next read.
    QVERIFY(pty.send("x"));
    QVERIFY(!readable.wait(100));
    QCOMPARE(c.InBufferCount(), 1);
}

namespace {
// Writes a poll as the window does and says that its reply is awaited.
void poll(SerialPortControl &c, PtyLine &pty)
{
    c.beginFrame();
    c.Output(QByteArray::fromHex("01030000001AC401"));
    QVERIFY(c.endFrame());
    QCOMPARE(pty.receive_bytes(8).size(), 8);
    c.expectReply(57);
}

// Takes a reply of `bytes` as the receiver does: what each announcement
// brings, and then the rest is expected.
QByteArray takeReply(SerialPortControl &c, QSignalSpy &readable, int bytes)
{
    QByteArray got;
    while (got.size() < bytes && readable.wait(1000)) {
        got += c.InputBytes(c.InBufferCount());
        if (got.size() < bytes)
            c.expectMore(bytes - int(got.size()));
    }
    return got;
}

// The reply to a poll, `late_ms` after it, in `pieces` a few milliseconds apart.
void answerLater(PtyLine &pty, int late_ms, int pieces = 1)
{
    for (int i = 0; i < pieces; ++i)
        QTimer::singleShot(late_ms + 5 * i, [&pty, i, pieces] {
            pty.send(QByteArray(57, '\x11').mid(i * 57 / pieces, (i + 1) * 57 / pieces - i * 57 / pieces));
        });
}
}  // namespace

// A reply that begins long after the look aimed for it is still announced
// (the line is watched for its first byte), whole or as each piece comes.
void TestSerialPortControl::lateReplyAwaitedAndAnnouncedWhole_data()
{
    QTest::addColumn<int>("pieces");
    QTest::newRow("at once") << 1;
    QTest::newRow("in two pieces") << 2;
}

void TestSerialPortControl::lateReplyAwaitedAndAnnouncedWhole()
{
    QFETCH(int, pieces);
    OpenOnPty open;
    QVERIFY(open.ok());
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);
    poll(c, open.pty);
    answerLater(open.pty, 80, pieces);
    QCOMPARE(takeReply(c, readable, 57).size(), 57);
    QVERIFY(readable.count() <= pieces);
    // It taught the control when this line's replies begin.
    QVERIFY(c.learnedReplyDelayMs() > 40);
}

namespace {
// A reply as a line brings it: `first` bytes `late_ms` after the poll, then
// the rest `pause_ms` later; with `paced`, three bytes a millisecond instead,
// as a line a little faster than 19200 baud brings them (a timer that runs
// late must not make it slower).
class Answer : public QObject
{
public:
    Answer(PtyLine &pty, int late_ms, bool paced, int first = 57, int pause_ms = 0)
        : pty_(pty), first_(first), pause_ms_(pause_ms)
    {
        pace_.setTimerType(Qt::PreciseTimer);
        pace_.setInterval(1);
        connect(&pace_, &QTimer::timeout, this, [this] { send(3); });
        QTimer::singleShot(late_ms, this, [this, paced] {
            if (paced)
                return pace_.start();
            send(first_);
            QTimer::singleShot(pause_ms_, this, [this] { send(57); });
        });
    }

private:
    void send(int n)
    {
        const QByteArray bytes = reply_.mid(sent_, n);
        sent_ += int(bytes.size());
        pty_.send(bytes);
        if (sent_ >= reply_.size())
            pace_.stop();
    }
    PtyLine &pty_;
    const QByteArray reply_{57, '\x11'};
    int sent_ = 0;
    int first_;
    int pause_ms_;
    QTimer pace_;
};
}  // namespace

// A line that hands its bytes on in lumps (a USB adapter's latency timer, a
// network serial server) is watched for each lump, since its rate says
// nothing of when they come; a paced one is looked at by its rate. The first
// reply tells which: many bytes at once to the watcher, or a rest that is
// late by the rate.
void TestSerialPortControl::lumpsToldFromPacedBytes_data()
{
    QTest::addColumn<bool>("paced");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("pause_ms");
    QTest::addColumn<bool>("lumps");
    QTest::newRow("paced") << true << 0 << 0 << false;
    QTest::newRow("at once") << false << 57 << 0 << true;
    QTest::newRow("the rest late") << false << 5 << 60 << true;
}

void TestSerialPortControl::lumpsToldFromPacedBytes()
{
    QFETCH(bool, paced);
    QFETCH(int, first);
    QFETCH(int, pause_ms);
    QFETCH(bool, lumps);
    OpenOnPty open;
    QVERIFY(open.ok());
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);
    QSignalSpy notes(&c, &SerialPortControl::lineNote);
    for (int reply = 0; reply < 3; ++reply) {
        poll(c, open.pty);
        Answer answer(open.pty, 10, paced, first, pause_ms);
        QCOMPARE(takeReply(c, readable, 57), QByteArray(57, '\x11'));
        QCOMPARE(c.handsOnInLumps(), lumps);
    }
    // The trace hears it once.
    QCOMPARE(int(notes.count()), lumps ? 1 : 0);
    // Watched or not, a silent line is left alone.
    poll(c, open.pty);
    const int announced = int(readable.count());
    const double cpu_before = processCpuMs();
    QVERIFY(!readable.wait(300));
    QCOMPARE(int(readable.count()), announced);
    QVERIFY2(processCpuMs() - cpu_before < 50, "still looking at a silent line");
}

// An adapter set to hand bytes on at once (a lower latency timer) makes its
// line paced again: it is looked at by its rate, and what it taught of its
// replies still holds requests back.
void TestSerialPortControl::lumpyLineTurnedPaced()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);
    QSignalSpy notes(&c, &SerialPortControl::lineNote);
    poll(c, open.pty);
    Answer lump(open.pty, 10, false);
    QCOMPARE(takeReply(c, readable, 57).size(), 57);
    QVERIFY(c.handsOnInLumps());
    poll(c, open.pty);
    Answer paced(open.pty, 10, true);
    QCOMPARE(takeReply(c, readable, 57).size(), 57);
    QVERIFY(!c.handsOnInLumps());
    QCOMPARE(int(notes.count()), 2);
    poll(c, open.pty);
    QVERIFY(c.learnedReplyDelayMs() > 0);
    QVERIFY(c.replyPending());
}

// Until the line has been quiet for the gap between frames after its last
// bytes, nothing may be sent; a reply not begun is pending once the line has
// shown when its replies begin, until it is overdue.
void TestSerialPortControl::lineFreeAfterQuietAndPendingReply()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);
    QVERIFY(!c.replyPending());
    QCOMPARE(c.msUntilLineFree(), 0);

    poll(c, open.pty);
    // Nothing is known yet of this line's replies.
    QVERIFY(!c.replyPending());
    answerLater(open.pty, 10);
    QCOMPARE(takeReply(c, readable, 57).size(), 57);
    c.expectNothing();
    QVERIFY(c.msUntilLineFree() <= 2);
    QTRY_COMPARE(c.msUntilLineFree(), 0);

    // The next reply is pending from the moment the poll is written, and
    // counts as not coming after a while.
    poll(c, open.pty);
    QVERIFY(c.replyPending());
    QVERIFY(c.msUntilLineFree() > 0);
    QTRY_VERIFY(!c.replyPending());
    QCOMPARE(c.msUntilLineFree(), 0);
}

// What one device taught of its replies is forgotten on a close: the next
// open, of another device or the same one, starts as the first did.
void TestSerialPortControl::reopenForgetsReplyTiming()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    SerialPortControl &c = open.control;
    QSignalSpy readable(&c, &SerialPortControl::readable);
    poll(c, open.pty);
    answerLater(open.pty, 60);
    QCOMPARE(takeReply(c, readable, 57).size(), 57);
    poll(c, open.pty);
    QVERIFY(c.learnedReplyDelayMs() > 0);
    QVERIFY(c.replyPending());

    PtyLine other;
    PortEnv env(1, other.device);
    QVERIFY(c.setPortOpen(false));
    QVERIFY(c.setPortOpen(true));
    QCOMPARE(c.learnedReplyDelayMs(), 0.0);
    QVERIFY(!c.replyPending());
    QCOMPARE(c.msUntilLineFree(), 0);
    // The first reply of the new device is taken as it comes, soon after its poll.
    poll(c, other);
    answerLater(other, 2);
    QCOMPARE(takeReply(c, readable, 57).size(), 57);
    QVERIFY(c.learnedReplyDelayMs() < 30);
}

void TestSerialPortControl::deviceGoneClosesPort_data()
{
    QTest::addColumn<bool>("event_loop_first");
    QTest::newRow("read right after") << false;
    QTest::newRow("event loop runs before the read") << true;
}

void TestSerialPortControl::deviceGoneClosesPort()
{
    QFETCH(bool, event_loop_first);

    SerialPortControl c;
    {
        PtyLine pty;
        QVERIFY(pty.ok());
        PortEnv env(1, pty.device);
        configure(c, 1);
        QVERIFY(c.setPortOpen(true));
        pty.hang_up();

        // Nothing watches the line between reads, so a dead descriptor
        // cannot keep the event loop busy; the next read notices.
        if (event_loop_first) {
            const double cpu_before = processCpuMs();
            QTest::qWait(200);
            QVERIFY2(processCpuMs() - cpu_before < 100, "event loop busy after the device went away");
        }
        QCOMPARE(c.InBufferCount(), 0);
        QVERIFY(!c.PortOpen());
        QVERIFY(c.PortLost());
    }

    const double cpu_before = processCpuMs();
    QTest::qWait(200);
    QVERIFY2(processCpuMs() - cpu_before < 100, "event loop busy after the port was given up");

    QVERIFY(c.setPortOpen(false));
    QCOMPARE(c.InBufferCount(), 0);
    c.Output("\x01");

    // The next good open clears the loss.
    PtyLine again;
    QVERIFY(again.ok());
    PortEnv env(1, again.device);
    QVERIFY(c.setPortOpen(true));
    QVERIFY(!c.PortLost());
}

void TestSerialPortControl::closeAfterDeviceVanished()
{
    OpenOnPty open;
    QVERIFY(open.ok());
    PtyLine &pty = open.pty;
    SerialPortControl &c = open.control;
    pty.hang_up();
    // Closed by the operator before anything noticed the loss.
    QVERIFY(c.setPortOpen(false));
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.InBufferCount(), 0);
}

void TestSerialPortControl::portListOrder_data()
{
    QTest::addColumn<QStringList>("listed"); // as the system gives them
    QTest::addColumn<QStringList>("ordered");
    QTest::newRow("a PC's own ports and an adapter")
        << QStringList{"ttyS0", "ttyS1", "ttyUSB0"} << QStringList{"ttyUSB0", "ttyS0", "ttyS1"};
    QTest::newRow("USB and ACM adapters before the rest")
        << QStringList{"ttyS0", "ttyUSB1", "ttyAMA0", "ttyACM0", "ttyUSB0"}
        << QStringList{"ttyACM0", "ttyUSB0", "ttyUSB1", "ttyAMA0", "ttyS0"};
    QTest::newRow("numbers by their value")
        << QStringList{"ttyS10", "ttyUSB10", "ttyS2", "ttyUSB2", "ttyS1"}
        << QStringList{"ttyUSB2", "ttyUSB10", "ttyS1", "ttyS2", "ttyS10"};
    QTest::newRow("names without a number")
        << QStringList{"rfcomm0", "ttyprintk", "ttyS0"} << QStringList{"rfcomm0", "ttyS0", "ttyprintk"};
}

void TestSerialPortControl::portListOrder()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, ordered);
    std::sort(listed.begin(), listed.end(), SerialLine::listedBefore);
    QCOMPARE(listed, ordered);
}

QTEST_GUILESS_MAIN(TestSerialPortControl)
#include "tst_serial_port_control.moc"
