// The serial line on Windows, on the comm API directly (no QSerialPort:
// under Wine its wait for received bytes gives up on a line without modem
// status, and Debian has no source of it to cross-build from).
//
// Reading never waits: ClearCommError says how many bytes the driver holds
// and ReadFile takes exactly those. It is also what finds an unplugged
// adapter, since a read alone keeps returning 0 bytes from a vanished
// device. Writing never waits either: the handle is overlapped, a frame the
// driver cannot take at once stays in flight, and the frames after it are
// refused whole until it has gone out. A frame that has not gone out in
// time never will (a virtual port with no peer, a dropped Bluetooth link),
// and the line is given up as gone.
//
// Every request is cancelled by its own OVERLAPPED, so that giving up a read
// never cuts a frame already reported as sent, and waited for no longer
// than cancel_grace_ms: some USB-serial and Bluetooth drivers never give a
// cancelled request back. The line is then given up, and the request's
// OVERLAPPED and buffer are kept for as long as the driver may write to them.

#include "serial_line.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include <windows.h>
#include <setupapi.h>

namespace {

// The class of COM and LPT ports, from devguid.h, which needs INITGUID.
const GUID ports_class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// How long a read of bytes the driver already holds may take to complete.
constexpr DWORD read_grace_ms = 50;
// How long a cancelled request may take to come back.
constexpr DWORD cancel_grace_ms = 200;
// A frame goes out at the line's rate; the driver gives a write this much
// beyond twice its time on the line. A line with no handshake never holds a
// frame back that long, so one still there has no way out.
constexpr DWORD write_timeout_ms = 1000;
// A driver that ignores its write timeout gets this much more before the
// write is cancelled.
constexpr DWORD write_timeout_slack_ms = 1000;
// How long closing waits for a frame in flight to finish going out, beyond
// twice its time on the line, before cancelling it.
constexpr DWORD close_drain_ms = 20;
constexpr DWORD close_drain_most_ms = 150;

// The XON and XOFF characters every serial library sets. They go unused,
// with no flow control, but some drivers report both as 0 and then refuse
// the state they reported.
constexpr char xon_char = 0x11;
constexpr char xoff_char = 0x13;

// Milliseconds a byte takes on the line, rounded up.
DWORD byte_ms(const LineSettings &s)
{
    double bits = 1 + s.data_bits + (s.parity != LineSettings::Parity::none ? 1 : 0);
    bits += s.stop_bits == LineSettings::StopBits::one ? 1 : s.stop_bits == LineSettings::StopBits::two ? 2 : 1.5;
    return DWORD(std::ceil(bits * 1000.0 / std::max<qint32>(s.baud, 1)));
}

// An overlapped request and the bytes it moves; the driver holds both until
// it completes the request.
struct Request {
    OVERLAPPED op{};
    QByteArray bytes;
    DWORD started_ms = 0;

    Request() { op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Request()
    {
        if (op.hEvent)
            ::CloseHandle(op.hEvent);
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    void start()
    {
        ::ResetEvent(op.hEvent);
        op.Internal = op.InternalHigh = 0;
        op.Offset = op.OffsetHigh = 0;
        started_ms = ::GetTickCount();
    }
    bool completed() const { return HasOverlappedIoCompleted(&op); }
};

// Requests a driver did not give back after a cancel. It may still complete
// them, writing to their OVERLAPPED and buffer, so they are freed only once
// it has; never, for a driver that does not. Never destroyed itself, as the
// program's end does not stop a driver either.
std::vector<std::unique_ptr<Request>> &kept_requests()
{
    static auto *kept = new std::vector<std::unique_ptr<Request>>;
    return *kept;
}

void free_returned_requests()
{
    auto &kept = kept_requests();
    kept.erase(std::remove_if(kept.begin(), kept.end(), [](const auto &r) { return r->completed(); }), kept.end());
}

QString system_message(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                         | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = n ? QString::fromWCharArray(text, int(n)).trimmed() : QString();
    ::LocalFree(text);
    if (message.isEmpty())
        message = QStringLiteral("system error %1").arg(error);
    return QStringLiteral("%1 (error %2)").arg(message).arg(error);
}

// "COM3" -> "\\.\COM3": the names of COM10 and above exist only in the
// device namespace, and the short ones are there too. Other bare names
// (virtual port drivers name theirs freely) are device names as well; a path
// is left as it is.
QString native_name(const QString &device)
{
    if (device.startsWith(QLatin1String("\\\\")) || device.contains(QLatin1Char('\\'))
        || device.contains(QLatin1Char('/')) || device.contains(QLatin1Char(':')))
        return device;
    return QStringLiteral("\\\\.\\") + device;
}

// The name the operator knows: "\\.\COM12" is COM12.
QString port_name(const QString &device)
{
    return device.startsWith(QLatin1String("\\\\.\\")) ? device.mid(4) : device;
}

int port_number(const QString &name)
{
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

bool apply_to(HANDLE handle, const LineSettings &s)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb))
        return false;
    dcb.BaudRate = DWORD(s.baud);
    dcb.ByteSize = BYTE(s.data_bits);
    switch (s.parity) {
    case LineSettings::Parity::none: dcb.Parity = NOPARITY; break;
    case LineSettings::Parity::even: dcb.Parity = EVENPARITY; break;
    case LineSettings::Parity::odd: dcb.Parity = ODDPARITY; break;
    case LineSettings::Parity::mark: dcb.Parity = MARKPARITY; break;
    case LineSettings::Parity::space: dcb.Parity = SPACEPARITY; break;
    }
    switch (s.stop_bits) {
    case LineSettings::StopBits::one: dcb.StopBits = ONESTOPBIT; break;
    case LineSettings::StopBits::one_and_half: dcb.StopBits = ONE5STOPBITS; break;
    case LineSettings::StopBits::two: dcb.StopBits = TWOSTOPBITS; break;
    }
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != LineSettings::Parity::none;
    // No flow control of any kind: an RS-485 converter has no handshake
    // lines, and XON/XOFF would eat bytes of binary frames.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    // Some converters take their power from DTR and RTS.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonChar = xon_char;
    dcb.XoffChar = xoff_char;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // Otherwise one framing error stops all reads and writes until
    // ClearCommError, and noise on the line is no reason to stop.
    dcb.fAbortOnError = FALSE;
    return ::SetCommState(handle, &dcb);
}

// A read returns at once with what the driver holds, and a write is given
// up by the driver once it has taken far longer than its bytes need.
bool set_timeouts(HANDLE handle, const LineSettings &s)
{
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = 2 * byte_ms(s);
    timeouts.WriteTotalTimeoutConstant = write_timeout_ms;
    return ::SetCommTimeouts(handle, &timeouts);
}

// What Windows' device manager knows of a port, found by its name.
struct PortDetails {
    QString friendly_name;
    QString manufacturer;
    QString serial_number;
    int latency_ms = 0;
};

QString device_property(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property)
{
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE *>(text),
                                             sizeof text - sizeof(wchar_t), nullptr)
        || type != REG_SZ)
        return {};
    return QString::fromWCharArray(text);
}

QString registry_text(HKEY key, const wchar_t *name)
{
    wchar_t text[256] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) != ERROR_SUCCESS
        || type != REG_SZ)
        return {};
    return QString::fromWCharArray(text);
}

// USB\VID_0403&PID_6001\A50285BI carries the adapter's serial number last;
// without one Windows makes up a last part with '&' in it. FTDI's own bus
// driver writes FTDIBUS\VID_0403+PID_6001+A50285BIA\0000, the serial number
// followed by the channel letter.
QString serial_number_in(const QString &instance_id)
{
    const QStringList parts = instance_id.split(QLatin1Char('\\'));
    if (parts.size() < 3)
        return {};
    if (parts[0].compare(QLatin1String("FTDIBUS"), Qt::CaseInsensitive) == 0) {
        const QStringList ids = parts[1].split(QLatin1Char('+'));
        return ids.size() >= 3 && ids[2].size() > 1 ? ids[2].chopped(1) : QString();
    }
    if (parts[0].compare(QLatin1String("USB"), Qt::CaseInsensitive) == 0 && !parts[2].contains(QLatin1Char('&')))
        return parts[2];
    return {};
}

std::map<QString, PortDetails> device_manager_ports()
{
    std::map<QString, PortDetails> ports;
    const HDEVINFO set = ::SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        // The device's own key, "Device Parameters": its COM name, and an FTDI
        // adapter's latency timer.
        const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        const QString name = registry_text(key, L"PortName").toUpper();
        PortDetails details;
        DWORD latency = 0;
        DWORD size = sizeof latency;
        DWORD type = 0;
        if (::RegQueryValueExW(key, L"LatencyTimer", nullptr, &type, reinterpret_cast<BYTE *>(&latency), &size)
                == ERROR_SUCCESS
            && type == REG_DWORD)
            details.latency_ms = int(latency);
        ::RegCloseKey(key);
        if (name.isEmpty())
            continue;
        details.friendly_name = device_property(set, device, SPDRP_FRIENDLYNAME);
        if (details.friendly_name.isEmpty())
            details.friendly_name = device_property(set, device, SPDRP_DEVICEDESC);
        details.manufacturer = device_property(set, device, SPDRP_MFG);
        wchar_t id[512] = {};
        if (::SetupDiGetDeviceInstanceIdW(set, &device, id, DWORD(std::size(id)), nullptr))
            details.serial_number = serial_number_in(QString::fromWCharArray(id));
        ports[name] = details;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ports;
}

// The COM names of every serial port driver, present ones only.
QStringList serial_comm_names()
{
    QStringList names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key)
        != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t value_name[256] = {};
        DWORD name_size = DWORD(std::size(value_name));
        wchar_t data[256] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = ::RegEnumValueW(key, i, value_name, &name_size, nullptr, &type,
                                       reinterpret_cast<BYTE *>(data), &data_size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r == ERROR_SUCCESS && type == REG_SZ)
            names << QString::fromWCharArray(data).toUpper();
    }
    ::RegCloseKey(key);
    return names;
}

} // namespace

struct SerialLine::Backend {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // As found at open, given back at close: the line is the next program's.
    DCB saved_state{};
    COMMTIMEOUTS saved_timeouts{};
    bool saved = false;
    int latency_ms = 0;
    DWORD byte_ms = 1;
    std::unique_ptr<Request> write_op = std::make_unique<Request>();
    bool writing = false;
    std::unique_ptr<Request> read_op = std::make_unique<Request>();
    // A request was not given back: nothing more is asked of the driver.
    bool hung = false;
    unsigned errors = 0;

    // False when the device is gone; otherwise how many bytes wait.
    bool waiting(DWORD *count)
    {
        if (hung)
            return false;
        DWORD flags = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle, &flags, &status))
            return false;
        if (flags & CE_OVERRUN)
            errors |= overrun;
        if (flags & CE_RXOVER)
            errors |= input_overflow;
        if (flags & CE_FRAME)
            errors |= framing;
        if (flags & CE_RXPARITY)
            errors |= parity;
        if (flags & CE_BREAK)
            errors |= line_break;
        *count = status.cbInQue;
        return true;
    }

    // Cancels `r` alone and waits, a bounded time, for the driver to give
    // it back; `n` gets what it moved before. False when the driver kept it:
    // it is kept for the driver, `r` is a fresh one, and the line is hung.
    bool cancel(std::unique_ptr<Request> &r, DWORD *n)
    {
        *n = 0;
        ::CancelIoEx(handle, &r->op);
        if (::WaitForSingleObject(r->op.hEvent, cancel_grace_ms) == WAIT_OBJECT_0 || r->completed()) {
            ::GetOverlappedResult(handle, &r->op, n, FALSE);
            return true;
        }
        keep(r);
        errors |= request_not_returned;
        return false;
    }

    void keep(std::unique_ptr<Request> &r)
    {
        kept_requests().push_back(std::move(r));
        r = std::make_unique<Request>();
        hung = true;
    }

    enum class Write { gone_out, in_flight, failed };
    // Where the write in flight is; a failed one (given up by the driver, or
    // by us after its time) leaves the line useless.
    Write writeState()
    {
        if (!writing)
            return Write::gone_out;
        Request &w = *write_op;
        DWORD n = 0;
        if (::GetOverlappedResult(handle, &w.op, &n, FALSE)) {
            writing = false;
            // A driver's write timeout completes the write with what went.
            if (n == DWORD(w.bytes.size()))
                return Write::gone_out;
            errors |= write_timed_out;
            return Write::failed;
        }
        if (::GetLastError() == ERROR_IO_INCOMPLETE) {
            const DWORD limit = write_timeout_ms + 2 * byte_ms * DWORD(w.bytes.size()) + write_timeout_slack_ms;
            if (::GetTickCount() - w.started_ms < limit)
                return Write::in_flight;
            errors |= write_timed_out;
            cancel(write_op, &n);
        } else if (::GetLastError() == ERROR_SEM_TIMEOUT || ::GetLastError() == WAIT_TIMEOUT) {
            errors |= write_timed_out;
        }
        writing = false;
        return Write::failed;
    }
};

SerialLine::SerialLine(QObject *parent) : Line(parent), d_(std::make_unique<Backend>()) {}

SerialLine::~SerialLine() { close(); }

bool SerialLine::open(const QString &device, const LineSettings &settings, QString *why)
{
    if (d_->handle != INVALID_HANDLE_VALUE)
        return false;
    const QString name = port_name(device);
    if (device.isEmpty()) {
        *why = QStringLiteral("no such device: no serial port has this number");
        return false;
    }
    const QString native = native_name(device);
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE,
                                        0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            *why = QStringLiteral("busy, in use by another program: %1").arg(name);
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            *why = QStringLiteral("no such device: %1").arg(name);
            break;
        default: *why = QStringLiteral("%1: %2").arg(name, system_message(error));
        }
        return false;
    }
    const auto fail = [&](const QString &reason) {
        ::CloseHandle(handle);
        *why = reason;
        return false;
    };

    DCB state{};
    state.DCBlength = sizeof state;
    if (!::GetCommState(handle, &state)) {
        // Wine opens a COM name whose device has gone (an unplugged adapter's
        // dangling mapping) as a device of no known type; anything else that
        // opens but has no line state is some other kind of device.
        if (::GetFileType(handle) == FILE_TYPE_UNKNOWN)
            return fail(QStringLiteral("no such device: %1 (adapter unplugged?)").arg(name));
        return fail(QStringLiteral("not a serial line: %1").arg(name));
    }
    COMMTIMEOUTS timeouts{};
    const bool saved = ::GetCommTimeouts(handle, &timeouts);

    // Room for a read cycle's answers; drivers take this as advice.
    ::SetupComm(handle, 4096, 4096);
    if (!apply_to(handle, settings)) {
        if (saved)
            ::SetCommState(handle, &state);
        return fail(QStringLiteral("the device refused the line settings"));
    }
    if (!set_timeouts(handle, settings)) {
        ::SetCommState(handle, &state);
        return fail(QStringLiteral("%1: %2").arg(name, system_message(::GetLastError())));
    }
    free_returned_requests();
    d_->handle = handle;
    d_->hung = false;
    d_->errors = 0;
    d_->byte_ms = byte_ms(settings);
    d_->saved_state = state;
    d_->saved_timeouts = timeouts;
    d_->saved = saved;
    const auto details = device_manager_ports();
    const auto found = details.find(name.toUpper());
    d_->latency_ms = found != details.end() ? found->second.latency_ms : 0;
    return true;
}

bool SerialLine::isOpen() const { return d_->handle != INVALID_HANDLE_VALUE; }

bool SerialLine::apply(const LineSettings &settings)
{
    if (!isOpen() || d_->hung || !apply_to(d_->handle, settings) || !set_timeouts(d_->handle, settings))
        return false;
    d_->byte_ms = byte_ms(settings);
    return true;
}

void SerialLine::close()
{
    if (!isOpen())
        return;
    if (d_->writing && !d_->hung) {
        // The frame was reported as sent; it gets its time on the line to go
        // out whole before it is cancelled.
        Request &w = *d_->write_op;
        const DWORD drain = std::min(2 * d_->byte_ms * DWORD(w.bytes.size()) + close_drain_ms, close_drain_most_ms);
        DWORD n = 0;
        if (::WaitForSingleObject(w.op.hEvent, drain) != WAIT_OBJECT_0)
            d_->cancel(d_->write_op, &n);
    } else if (d_->writing && !d_->write_op->completed()) {
        // A driver that kept a read is asked nothing more, not even to
        // cancel this one.
        d_->keep(d_->write_op);
    }
    d_->writing = false;
    if (d_->hung) {
        // A driver that kept a request may keep the handle's close waiting
        // too; the window does not wait for it, and restores nothing.
        std::thread([handle = d_->handle] { ::CloseHandle(handle); }).detach();
    } else {
        // Restoring fails on a vanished device; nothing is listening for that.
        if (d_->saved) {
            ::SetCommTimeouts(d_->handle, &d_->saved_timeouts);
            ::SetCommState(d_->handle, &d_->saved_state);
        }
        ::CloseHandle(d_->handle);
    }
    d_->handle = INVALID_HANDLE_VALUE;
    d_->saved = false;
    d_->latency_ms = 0;
}

SerialLine::Sent SerialLine::write(const char *bytes, int size, int *taken)
{
    *taken = 0;
    if (!isOpen())
        return Sent::gone;
    DWORD waiting = 0;
    switch (d_->writeState()) {
    case Backend::Write::in_flight:
        // The frame before is still in the driver: a peer that stops reading
        // (a virtual port, a pseudo-terminal under Wine) gets whole frames
        // or none, and the window never waits for it.
        return d_->waiting(&waiting) ? Sent::refused : Sent::gone;
    case Backend::Write::failed: return Sent::gone;
    case Backend::Write::gone_out: break;
    }
    Request &w = *d_->write_op;
    w.bytes = QByteArray(bytes, size);
    w.start();
    DWORD n = 0;
    if (::WriteFile(d_->handle, w.bytes.constData(), DWORD(size), &n, &w.op)) {
        *taken = int(n);
        return n == DWORD(size) ? Sent::whole : n > 0 ? Sent::part : Sent::refused;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
        // Taken: the driver sends it in order, ahead of anything written later.
        d_->writing = true;
        *taken = size;
        return Sent::whole;
    }
    // An unplugged adapter fails every call; a refused write on a live line
    // is only a full queue.
    return d_->waiting(&waiting) ? Sent::refused : Sent::gone;
}

int SerialLine::read(char *into, int max)
{
    if (!isOpen())
        return -1;
    DWORD waiting = 0;
    if (!d_->waiting(&waiting))
        return -1;
    if (waiting == 0 || max <= 0)
        return 0;
    Request &r = *d_->read_op;
    const DWORD want = std::min<DWORD>(waiting, DWORD(max));
    r.bytes.resize(int(want));
    r.start();
    DWORD n = 0;
    bool ok = ::ReadFile(d_->handle, r.bytes.data(), want, &n, &r.op);
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
        // The bytes are in the driver already, so this hardly waits (Wine
        // queues even such a read instead of completing it on the spot); a
        // device that vanished in between must not hold the window, though.
        if (::WaitForSingleObject(r.op.hEvent, read_grace_ms) == WAIT_OBJECT_0)
            ok = ::GetOverlappedResult(d_->handle, &r.op, &n, FALSE) || n > 0;
        else if (!d_->cancel(d_->read_op, &n))
            return -1;
        else
            ok = n > 0;
    }
    if (!ok)
        return d_->waiting(&waiting) ? 0 : -1;
    // The request's own buffer, not the caller's: a driver that kept a
    // cancelled read would write into it later.
    std::copy_n(d_->read_op->bytes.constData(), n, into);
    return int(n);
}

unsigned SerialLine::takeErrors() { return std::exchange(d_->errors, 0u); }

int SerialLine::adapterLatencyMs() const { return d_->latency_ms; }

// A comm handle is no socket, which is all that Qt's notifier watches on
// Windows: the control looks by the clock.
qintptr SerialLine::readableHandle() const { return -1; }

QList<SerialPortInfo> SerialLine::systemPorts()
{
    const auto details = device_manager_ports();
    QStringList names = serial_comm_names();
    // A port the device manager shows that its driver has not listed (yet).
    for (const auto &entry : details)
        if (!names.contains(entry.first))
            names << entry.first;
    names.removeDuplicates();
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        const int na = port_number(a);
        const int nb = port_number(b);
        if (na >= 0 && nb >= 0)
            return na < nb;
        if ((na >= 0) != (nb >= 0))
            return na >= 0;
        return a < b;
    });
    QList<SerialPortInfo> ports;
    for (const QString &name : names) {
        SerialPortInfo info{name, native_name(name), {}, {}, {}};
        const auto found = details.find(name);
        if (found != details.end()) {
            info.description = found->second.friendly_name;
            info.manufacturer = found->second.manufacturer;
            info.serialNumber = found->second.serial_number;
        }
        ports.append(info);
    }
    return ports;
}
