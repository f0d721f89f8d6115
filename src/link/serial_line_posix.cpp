// The serial line on Linux and other POSIX systems: QSerialPort takes the
// device's lock and sets the line; the bytes go through a descriptor of our
// own that the event loop never watches. A tty wakes whoever polls it for
// every byte it receives, whatever VMIN says, so watching it would cost a
// wake-up a byte.

#include "serial_line.h"

#include "open_failure.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSignalBlocker>

#include <algorithm>
#include <utility>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

bool applySettings(QSerialPort &port, const LineSettings &s)
{
    QSerialPort::Parity parity = QSerialPort::NoParity;
    switch (s.parity) {
    case LineSettings::Parity::none: parity = QSerialPort::NoParity; break;
    case LineSettings::Parity::even: parity = QSerialPort::EvenParity; break;
    case LineSettings::Parity::odd: parity = QSerialPort::OddParity; break;
    case LineSettings::Parity::mark: parity = QSerialPort::MarkParity; break;
    case LineSettings::Parity::space: parity = QSerialPort::SpaceParity; break;
    }
    QSerialPort::StopBits stop = QSerialPort::OneStop;
    switch (s.stop_bits) {
    case LineSettings::StopBits::one: stop = QSerialPort::OneStop; break;
    case LineSettings::StopBits::one_and_half: stop = QSerialPort::OneAndHalfStop; break;
    case LineSettings::StopBits::two: stop = QSerialPort::TwoStop; break;
    }
    return port.setBaudRate(s.baud) && port.setParity(parity)
        && port.setDataBits(static_cast<QSerialPort::DataBits>(s.data_bits)) && port.setStopBits(stop)
        && port.setFlowControl(QSerialPort::NoFlowControl);
}

// Errors that mean the device itself is gone (unplugged adapter, closed
// pseudo-terminal master), as opposed to a full queue or an interrupted call.
bool deviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// With VMIN 0 a quiet line reads as 0 bytes, as a hung-up one does, and each
// quiet read would need a poll to tell them apart. With VMIN 1 (and
// O_NONBLOCK) a quiet line reads as EAGAIN. Only reading is affected.
void readsEmptyAsAgain(int fd)
{
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0 || (t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0))
        return;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
}

// A read of 0 bytes is a hang-up, or a quiet line should VMIN be 0 again;
// poll tells which.
bool hungUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A USB adapter's latency timer, for the FTDI and similar drivers that show it.
int latencyTimerMs(const QString &device)
{
    QFile file(QStringLiteral("/sys/class/tty/%1/device/latency_timer").arg(QFileInfo(device).fileName()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const int ms = file.readAll().trimmed().toInt(&ok);
    return ok && ms > 0 ? ms : 0;
}

} // namespace

struct SerialLine::Backend {
    QSerialPort port;
    int fd = -1;
    int latency_ms = 0;
#ifdef Q_OS_LINUX
    // The kernel counts a UART's and a USB adapter's receive errors where
    // the driver keeps them; pseudo-terminals keep none.
    bool counts_errors = false;
    serial_icounter_struct counted{};
#endif
};

SerialLine::SerialLine(QObject *parent) : Line(parent), d_(std::make_unique<Backend>()) {}

SerialLine::~SerialLine() { close(); }

bool SerialLine::open(const QString &path, const LineSettings &settings, QString *why)
{
    if (d_->fd >= 0)
        return false;
    const auto fail = [&](QString reason) {
        if (reason.isEmpty())
            reason = QStringLiteral("the device refused the line settings");
        *why = reason;
        return false;
    };
    // A name without a slash is one under /dev, as QSerialPort takes it,
    // never a file in the working folder.
    const QString named = path.contains(QLatin1Char('/')) ? path : QStringLiteral("/dev/") + path;
    // The lock file is named after the path; through a link the same device
    // would get a second name and a second, useless lock.
    const QString device = QFileInfo(named).canonicalFilePath();
    if (device.isEmpty())
        return fail(open_failure_reason(named));
    // Before the open: polls written to a terminal land on a screen.
    const QString terminal = terminal_not_line(device);
    if (!terminal.isEmpty())
        return fail(terminal);

    // Opened before QSerialPort sets TIOCEXCL, which would refuse this open.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(open_failure_reason(named));
    // Plain files, directories and /dev/null are no serial line.
    if (!::isatty(fd)) {
        ::close(fd);
        return fail(open_failure_reason(named));
    }

    // Write-only, so QSerialPort watches nothing; it takes the lock, sets the
    // line and restores it on close.
    const QSignalBlocker blocker(d_->port);
    d_->port.setPortName(device);
    if (!applySettings(d_->port, settings) || !d_->port.open(QIODevice::WriteOnly)) {
        ::close(fd);
        return fail(open_failure_reason(named));
    }

#ifdef Q_OS_LINUX
    // USB adapters otherwise hold received bytes for up to 16 ms. Drivers
    // without the request (pseudo-terminals among them) keep their timing.
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif
    d_->latency_ms = latencyTimerMs(device);
#ifdef Q_OS_LINUX
    d_->counts_errors = ::ioctl(fd, TIOCGICOUNT, &d_->counted) == 0;
#endif
    d_->fd = fd;
    readsEmptyAsAgain(fd);
    return true;
}

bool SerialLine::isOpen() const { return d_->fd >= 0; }

bool SerialLine::apply(const LineSettings &settings)
{
    if (d_->fd < 0)
        return false;
    const QSignalBlocker blocker(d_->port);
    const bool applied = applySettings(d_->port, settings);
    // QSerialPort writes the whole terminal state each time.
    readsEmptyAsAgain(d_->fd);
    return applied;
}

void SerialLine::close()
{
    if (d_->port.isOpen()) {
        // Restoring the line settings fails on a vanished device; nothing is
        // listening for that.
        const QSignalBlocker blocker(d_->port);
        d_->port.close();
    }
    if (d_->fd >= 0)
        ::close(d_->fd);
    d_->fd = -1;
    d_->latency_ms = 0;
#ifdef Q_OS_LINUX
    d_->counts_errors = false;
#endif
}

SerialLine::Sent SerialLine::write(const char *bytes, int size, int *taken)
{
    *taken = 0;
    if (d_->fd < 0)
        return Sent::gone;
    // Non-blocking: a full queue refuses with EAGAIN, a hung-up line with EIO.
    ssize_t n;
    do
        n = ::write(d_->fd, bytes, static_cast<size_t>(size));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return deviceGone(errno) ? Sent::gone : Sent::refused;
    *taken = static_cast<int>(n);
    return n == size ? Sent::whole : n > 0 ? Sent::part : Sent::refused;
}

int SerialLine::read(char *into, int max)
{
    if (d_->fd < 0)
        return -1;
    ssize_t n;
    do
        n = ::read(d_->fd, into, static_cast<size_t>(max));
    while (n < 0 && errno == EINTR);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 ? deviceGone(errno) : hungUp(d_->fd))
        return -1;
    return 0;
}

int SerialLine::adapterLatencyMs() const { return d_->latency_ms; }

qintptr SerialLine::readableHandle() const { return d_->fd; }

unsigned SerialLine::takeErrors()
{
    unsigned errors = 0;
#ifdef Q_OS_LINUX
    serial_icounter_struct now{};
    if (d_->fd < 0 || !d_->counts_errors || ::ioctl(d_->fd, TIOCGICOUNT, &now) != 0)
        return 0;
    const serial_icounter_struct &was = d_->counted;
    if (now.overrun != was.overrun)
        errors |= overrun;
    if (now.buf_overrun != was.buf_overrun)
        errors |= input_overflow;
    if (now.frame != was.frame)
        errors |= framing;
    if (now.parity != was.parity)
        errors |= parity;
    if (now.brk != was.brk)
        errors |= line_break;
    d_->counted = now;
#endif
    return errors;
}

QList<SerialPortInfo> SerialLine::systemPorts()
{
    QList<SerialPortInfo> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports.append({info.portName(), info.systemLocation(), info.description(), info.manufacturer(),
                      info.serialNumber()});
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo &a, const SerialPortInfo &b) { return listedBefore(a.portName, b.portName); });
    return ports;
}

// A PC with a built-in serial port lists it as ttyS0, and started from the
// menu the tool opens com1: that must be the adapter the engineer plugged in,
// not the port on the back of the machine. Numbers count, so that ttyS2
// comes before ttyS10.
bool SerialLine::listedBefore(const QString &a, const QString &b)
{
    const auto adapter = [](const QString &name) {
        return name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM"));
    };
    if (adapter(a) != adapter(b))
        return adapter(a);
    // The name up to its trailing number, and that number.
    const auto split = [](const QString &name) {
        qsizetype digits = name.size();
        while (digits > 0 && name.at(digits - 1).isDigit())
            --digits;
        bool ok = false;
        const qulonglong number = name.mid(digits).toULongLong(&ok);
        return std::make_pair(name.left(digits), ok ? number : 0);
    };
    const auto [stem_a, number_a] = split(a);
    const auto [stem_b, number_b] = split(b);
    if (stem_a != stem_b)
        return stem_a < stem_b;
    if (number_a != number_b)
        return number_a < number_b;
    return a < b;
}
