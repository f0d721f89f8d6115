// The Win32 serial line, through the control the window drives, on a real
// COM port: under Wine, scripts/windows-test maps two COM ports to the ends
// of a null-modem cable between two pseudo-terminals (tests/null_modem.py)
// and names them in KESTRUNE_NULL_MODEM ("COM18,COM19"). The tool's side
// opens the first; the test plays the drive on the second with plain comm
// calls. Closing the drive's side pulls the cable.

#include "serial_port_control.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <windows.h>

namespace {

const char line_settings[] = "19200,N,8,1 ";

struct Cable {
    QString tool;
    QString drive;
};

Cable cable()
{
    const QStringList ports = qEnvironmentVariable("KESTRUNE_NULL_MODEM").split(QLatin1Char(','));
    return ports.size() == 2 ? Cable{ports[0], ports[1]} : Cable{};
}

// The drive's end, on a synchronous handle whose reads return at once.
class DriveEnd
{
public:
    ~DriveEnd() { close(); }

    bool open(const QString &port)
    {
        const QString native = QStringLiteral("\\\\.\\") + port;
        handle_ = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (handle_ == INVALID_HANDLE_VALUE || !::GetCommState(handle_, &dcb)) {
            close();
            return false;
        }
        dcb.BaudRate = 19200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fOutX = dcb.fInX = FALSE;
        COMMTIMEOUTS at_once{};
        at_once.ReadIntervalTimeout = MAXDWORD;
        return ::SetCommState(handle_, &dcb) && ::SetCommTimeouts(handle_, &at_once);
    }
    void close()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    bool send(const QByteArray &bytes)
    {
        DWORD n = 0;
        return ::WriteFile(handle_, bytes.constData(), DWORD(bytes.size()), &n, nullptr) && n == DWORD(bytes.size());
    }
    // Reads until `count` bytes came or `ms` are up.
    QByteArray receive(int count, int ms = 2000)
    {
        QByteArray got;
        QDeadlineTimer deadline(ms);
        while (got.size() < count && !deadline.hasExpired()) {
            char buffer[4096];
            DWORD n = 0;
            if (!::ReadFile(handle_, buffer, sizeof buffer, &n, nullptr))
                break;
            if (n == 0)
                QThread::msleep(1);
            got.append(buffer, int(n));
        }
        return got;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The line state Wine keeps for a COM port, read through a handle of its own
// (Wine, unlike Windows, lets a second handle open a port that is in use).
bool line_state(const QString &port, DCB *dcb)
{
    const QString native = QStringLiteral("\\\\.\\") + port;
    const HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    dcb->DCBlength = sizeof *dcb;
    const bool ok = ::GetCommState(h, dcb);
    ::CloseHandle(h);
    return ok;
}

// What a driver that reports XON and XOFF as 0 leaves for the next open, set
// through a handle of its own.
bool clear_xon_xoff(const QString &port)
{
    const QString native = QStringLiteral("\\\\.\\") + port;
    const HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = ::GetCommState(h, &dcb);
    dcb.XonChar = dcb.XoffChar = 0;
    ok = ok && ::SetCommState(h, &dcb) && ::GetCommState(h, &dcb) && dcb.XonChar == 0 && dcb.XoffChar == 0;
    ::CloseHandle(h);
    return ok;
}

void configure(SerialPortControl &c, const QString &device)
{
    SerialPortControl::setDeviceOverride(1, device);
    QVERIFY(c.setCommPort(1));
    QVERIFY(c.setSettings(QString::fromLatin1(line_settings)));
}

int wait_for_in_buffer(SerialPortControl &c, int count)
{
    QDeadlineTimer deadline(2000);
    int n = c.InBufferCount();
    while (n < count && !deadline.hasExpired() && c.PortOpen()) {
        QThread::msleep(1);
        n = c.InBufferCount();
    }
    return n;
}

bool send_frame(SerialPortControl &c, const QByteArray &frame)
{
    c.beginFrame();
    for (char b : frame)
        c.Output(QByteArray(1, b));
    return c.endFrame();
}

// A pulled cable comes back as a new pair at the same ports; each end opens
// once it is there.
bool reopen(SerialPortControl &c, DriveEnd &drive, const Cable &line)
{
    QDeadlineTimer deadline(10000);
    while (!drive.open(line.drive)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    while (!c.setPortOpen(true)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace

class TestSerialLineWin32 : public QObject
{
    Q_OBJECT

private:
    Cable line_;
    // One for all the tests: closing it pulls the cable, and only the
    // unplug test may do that.
    DriveEnd drive;

private slots:
    void initTestCase()
    {
        line_ = cable();
        if (line_.tool.isEmpty())
            QSKIP("no null-modem cable: KESTRUNE_NULL_MODEM names none (scripts/windows-test sets it under Wine)");
        // A cable pulled by an earlier run may still be coming back.
        QDeadlineTimer deadline(10000);
        while (!drive.open(line_.drive) && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY(!deadline.hasExpired());
    }

    void openAppliesLineSettings()
    {
        // As a driver that reports XON and XOFF as 0 would leave the line
        // (one that then refuses that state cannot be shown under Wine).
        QVERIFY(clear_xon_xoff(line_.tool));
        SerialPortControl c;
        configure(c, line_.tool);
        QVERIFY(c.setPortOpen(true));
        QVERIFY(!c.setPortOpen(true));

        DCB dcb{};
        QVERIFY(line_state(line_.tool, &dcb));
        QCOMPARE(dcb.BaudRate, DWORD(19200));
        QCOMPARE(int(dcb.ByteSize), 8);
        QCOMPARE(int(dcb.Parity), NOPARITY);
        QCOMPARE(int(dcb.StopBits), ONESTOPBIT);
        // No handshake: a converter has no lines for it, and XON/XOFF would
        // take bytes out of binary frames.
        QVERIFY(!dcb.fOutxCtsFlow && !dcb.fOutxDsrFlow && !dcb.fOutX && !dcb.fInX);
        // Unused, but set, as every serial library does.
        QCOMPARE(int(dcb.XonChar), 0x11);
        QCOMPARE(int(dcb.XoffChar), 0x13);

        // Changed while open. (Wine hands any setting to the pseudo-terminal
        // and reports success, so a refusal cannot be shown here.)
        QVERIFY(c.setSettings(QStringLiteral("9600,N,8,1")));
        QVERIFY(line_state(line_.tool, &dcb));
        QCOMPARE(dcb.BaudRate, DWORD(9600));
        QCOMPARE(c.Settings(), QStringLiteral("9600,N,8,1"));
    }

    void portNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("COMn") << line_.tool;
        QTest::newRow("lower case") << line_.tool.toLower();
        // Ports from COM10 on exist only in the device namespace.
        QTest::newRow("device namespace") << QStringLiteral("\\\\.\\") + line_.tool;
    }
    void portNames()
    {
        QFETCH(QString, name);
        SerialPortControl c;
        configure(c, name);
        QVERIFY2(c.setPortOpen(true), qPrintable(c.lastOpenFailure()));
        QVERIFY(c.lastOpenFailure().isEmpty());
    }

    void exchangeBytes()
    {
        SerialPortControl c;
        configure(c, line_.tool);
        QVERIFY(c.setPortOpen(true));

        const QByteArray request = QByteArray::fromHex("01030000001AC401");
        QVERIFY(send_frame(c, request));
        QCOMPARE(drive.receive(request.size()).toHex(), request.toHex());

        // CR, LF, XON, XOFF, 0xFF and NUL, which a cooked or handshaking line
        // would alter or eat.
        const QByteArray reply = QByteArray::fromHex("01030d0a1113ff00");
        QVERIFY(drive.send(reply));
        QCOMPARE(wait_for_in_buffer(c, reply.size()), reply.size());
        QCOMPARE(c.InputBytes(100).toHex(), reply.toHex());
        QCOMPARE(c.InBufferCount(), 0);
    }

    // The control looks when the reply must be there; every piece of it is
    // announced, with no tick in between.
    void replyReadWhenDue_data()
    {
        QTest::addColumn<int>("pieces");
        QTest::newRow("at once") << 1;
        QTest::newRow("in three pieces") << 3;
    }
    void replyReadWhenDue()
    {
        QFETCH(int, pieces);
        SerialPortControl c;
        configure(c, line_.tool);
        QVERIFY(c.setPortOpen(true));
        QSignalSpy readable(&c, &SerialPortControl::readable);

        QVERIFY(send_frame(c, QByteArray::fromHex("01030000001AC401")));
        QCOMPARE(drive.receive(8).size(), 8);
        c.expectReply(57);
        QByteArray reply(57, Qt::Uninitialized);
        for (int i = 0; i < reply.size(); ++i)
            reply[i] = char(i * 7);
        QByteArray got;
        for (int i = 0; i < pieces; ++i) {
            QVERIFY(drive.send(reply.mid(i * 57 / pieces, (i + 1) * 57 / pieces - i * 57 / pieces)));
            QVERIFY(readable.wait(2000));
            got += c.InputBytes(c.InBufferCount());
            if (got.size() < 57)
                c.expectMore(57 - int(got.size()));
        }
        QCOMPARE(got.toHex(), reply.toHex());
        c.expectNothing();
        QVERIFY(!readable.wait(100));
    }

    // A drive end that stops reading: frames are refused whole and at once,
    // none is cut or sent twice, and sending resumes once it reads again.
    void stalledPeerRefusesWholeFrames()
    {
        SerialPortControl c;
        configure(c, line_.tool);
        QVERIFY(c.setPortOpen(true));

        // Numbered frames, so that a lost, cut or repeated one shows.
        const auto frame = [](int n) {
            QByteArray f(250, char(n % 251));
            f.prepend(QByteArray::number(n).rightJustified(6, '0'));
            return f;
        };
        int accepted = 0;
        int refused = 0;
        QByteArray expected;
        while (refused < 5 && accepted < 20000) {
            if (send_frame(c, frame(accepted))) {
                expected += frame(accepted);
                ++accepted;
                refused = 0;
            } else {
                ++refused;
                QThread::msleep(20);
            }
        }
        QVERIFY2(refused == 5, "the line never filled");
        QVERIFY(c.PortOpen());
        QVERIFY(!c.PortLost());

        QByteArray line = drive.receive(int(expected.size()), 20000);
        for (int more = accepted; more < accepted + 3; ++more) {
            QDeadlineTimer deadline(5000);
            while (!send_frame(c, frame(more)) && !deadline.hasExpired())
                QThread::msleep(5);
            expected += frame(more);
            line += drive.receive(int(frame(more).size()));
        }
        QCOMPARE(line.size(), expected.size());
        QVERIFY(line == expected);
    }

    // A frame that does not go out (the drive's end stops reading and the
    // cable holds what it has) is given up after its time and the line with
    // it, so that polling does not stall unseen behind it; closing with one
    // in flight does not wait for it. Either way the line works again once
    // it is opened again.
    void stuckWriteGivesUp_data()
    {
        QTest::addColumn<bool>("wait_it_out");
        QTest::newRow("given up after its time") << true;
        QTest::newRow("closed while in flight") << false;
    }
    void stuckWriteGivesUp()
    {
        QFETCH(bool, wait_it_out);
        SerialPortControl c;
        configure(c, line_.tool);
        QVERIFY(c.setPortOpen(true));

        const QByteArray frame(250, '\x55');
        int refused = 0;
        for (int accepted = 0; refused == 0 && accepted < 20000; ++accepted)
            refused += send_frame(c, frame) ? 0 : 1;
        QVERIFY2(refused == 1, "the line never filled");
        QVERIFY(c.PortOpen());

        if (wait_it_out) {
            QDeadlineTimer deadline(10000);
            while (c.PortOpen() && !deadline.hasExpired()) {
                send_frame(c, frame);
                QThread::msleep(20);
            }
            QVERIFY(!c.PortOpen());
            QVERIFY(c.PortLost());
            QVERIFY(c.takeLineErrors() & SerialLine::write_timed_out);
        } else {
            QVERIFY(c.setPortOpen(false));
            QVERIFY(!c.PortLost());
        }

        // What the cable held goes; a frame sent after the reopen arrives.
        QVERIFY(c.setPortOpen(true));
        const QByteArray mark = QByteArray::fromHex("7e0102037e");
        QVERIFY(send_frame(c, mark));
        QByteArray line;
        QDeadlineTimer deadline(20000);
        while (!line.endsWith(mark) && !deadline.hasExpired())
            line += drive.receive(4096, 50);
        QVERIFY(line.endsWith(mark));
        QVERIFY(c.PortOpen());
    }

    // Pulling the cable shows as the port lost, whether a read or a write
    // meets it first; the port opens again once the adapter is back.
    void unplugSeenAsGone_data()
    {
        QTest::addColumn<bool>("by_write");
        QTest::newRow("found by a read") << false;
        QTest::newRow("found by a write") << true;
    }
    void unplugSeenAsGone()
    {
        QFETCH(bool, by_write);
        SerialPortControl c;
        configure(c, line_.tool);
        QVERIFY(c.setPortOpen(true));
        QVERIFY(send_frame(c, "\x01\x03"));
        QCOMPARE(drive.receive(2), QByteArray("\x01\x03"));

        drive.close();
        QSignalSpy readable(&c, &SerialPortControl::readable);
        QDeadlineTimer deadline(5000);
        while (c.PortOpen() && !deadline.hasExpired()) {
            if (by_write)
                send_frame(c, "\x01\x03");
            else
                c.InBufferCount();
            QThread::msleep(2);
        }
        QVERIFY(!c.PortOpen());
        QVERIFY(c.PortLost());
        // The window hears of it as it does of bytes.
        QVERIFY(readable.count() > 0 || readable.wait(1000));

        QVERIFY(reopen(c, drive, line_));
        QVERIFY(!c.PortLost());
        QVERIFY(send_frame(c, "\x05"));
        QCOMPARE(drive.receive(1), QByteArray("\x05"));
        QVERIFY(drive.send("\x06"));
        QCOMPARE(wait_for_in_buffer(c, 1), 1);
        QCOMPARE(c.InputBytes(1), QByteArray("\x06"));
    }

    // What Wine can show of a port that does not open, in the operator's words.
    void openFails_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("why");
        QTest::newRow("no such port") << "COM20" << "no such device: COM20";
        QTest::newRow("no such port, COM name over 9") << "\\\\.\\COM99" << "no such device: COM99";
        // Wine opens a mapped port whose device is gone, as after an unplug.
        QTest::newRow("device gone") << qEnvironmentVariable("KESTRUNE_DANGLING_PORT")
                                     << QStringLiteral("no such device: %1 (adapter unplugged?)")
                                            .arg(qEnvironmentVariable("KESTRUNE_DANGLING_PORT"));
        QTest::newRow("not a serial line") << "NUL" << "not a serial line: NUL";
    }
    void openFails()
    {
        QFETCH(QString, device);
        QFETCH(QString, why);
        if (device.isEmpty())
            QSKIP("KESTRUNE_DANGLING_PORT names no port");
        SerialPortControl c;
        configure(c, device);
        QVERIFY(!c.setPortOpen(true));
        QVERIFY(!c.PortOpen());
        QCOMPARE(c.lastOpenFailure(), why);
        QVERIFY(c.setCommPort(2));
    }

    // The port list's tooltips: every port Windows knows, by number, COM2
    // before COM10.
    void systemPortsByNumber()
    {
        const QList<SerialPortInfo> ports = SerialPortControl::systemPorts();
        QStringList names;
        for (const SerialPortInfo &info : ports)
            names << info.portName;
        QVERIFY2(names.contains(line_.tool) && names.contains(line_.drive), qPrintable(names.join(' ')));
        for (const SerialPortInfo &info : ports)
            QCOMPARE(info.systemLocation, QStringLiteral("\\\\.\\") + info.portName);
        QStringList sorted = names;
        std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
            return a.mid(3).toInt() < b.mid(3).toInt();
        });
        QCOMPARE(names, sorted);
    }

    // What the device manager knows of an FTDI adapter: the harness files
    // one for the tool's port in Wine's registry, as FTDI's driver would.
    void deviceManagerDetails()
    {
        if (qEnvironmentVariable("KESTRUNE_FTDI_PORT") != line_.tool)
            QSKIP("KESTRUNE_FTDI_PORT names no registered adapter on the tool's port");
        const QList<SerialPortInfo> ports = SerialPortControl::systemPorts();
        const auto known = std::find_if(ports.begin(), ports.end(),
                                        [&](const SerialPortInfo &info) { return info.portName == line_.tool; });
        QVERIFY(known != ports.end());
        QCOMPARE(known->description, QStringLiteral("USB Serial Port (%1)").arg(line_.tool));
        QCOMPARE(known->manufacturer, QStringLiteral("FTDI"));
        // The bus driver's id carries it with the channel letter after it.
        QCOMPARE(known->serialNumber, QStringLiteral("KT000001"));

        SerialPortControl c;
        configure(c, line_.tool);
        QCOMPARE(c.adapterLatencyMs(), 0);
        QVERIFY(c.setPortOpen(true));
        QCOMPARE(c.adapterLatencyMs(), 16);
    }
};

QTEST_GUILESS_MAIN(TestSerialLineWin32)
#include "tst_serial_line_win32.moc"
