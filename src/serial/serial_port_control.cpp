#include "serial_port_control.h"

#include <QFileInfo>
#include <QSerialPortInfo>
#include <QSignalBlocker>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

struct LineSettings
{
    qint32 baud;
    QSerialPort::Parity parity;
    QSerialPort::DataBits data_bits;
    QSerialPort::StopBits stop_bits;
};

bool parseSettings(const QString &text, LineSettings &out)
{
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4)
        return false;

    bool ok = false;
    const QString baud_text = fields[0].trimmed();
    // toInt alone would take "+9600"; only plain digits are a baud rate.
    if (baud_text.isEmpty() || !std::all_of(baud_text.begin(), baud_text.end(),
                                            [](QChar c) { return c.isDigit(); }))
        return false;
    const qint32 baud = baud_text.toInt(&ok);
    if (!ok || baud <= 0)
        return false;

    const QString parity_text = fields[1].trimmed().toUpper();
    QSerialPort::Parity parity;
    if (parity_text == QLatin1String("N"))
        parity = QSerialPort::NoParity;
    else if (parity_text == QLatin1String("E"))
        parity = QSerialPort::EvenParity;
    else if (parity_text == QLatin1String("O"))
        parity = QSerialPort::OddParity;
    else if (parity_text == QLatin1String("M"))
        parity = QSerialPort::MarkParity;
    else if (parity_text == QLatin1String("S"))
        parity = QSerialPort::SpaceParity;
    else
        return false;

    const QString data_text = fields[2].trimmed();
    QSerialPort::DataBits data_bits;
    if (data_text == QLatin1String("5"))
        data_bits = QSerialPort::Data5;
    else if (data_text == QLatin1String("6"))
        data_bits = QSerialPort::Data6;
    else if (data_text == QLatin1String("7"))
        data_bits = QSerialPort::Data7;
    else if (data_text == QLatin1String("8"))
        data_bits = QSerialPort::Data8;
    else
        return false;

    const QString stop_text = fields[3].trimmed();
    QSerialPort::StopBits stop_bits;
    if (stop_text == QLatin1String("1"))
        stop_bits = QSerialPort::OneStop;
    else if (stop_text == QLatin1String("1.5"))
        stop_bits = QSerialPort::OneAndHalfStop;
    else if (stop_text == QLatin1String("2"))
        stop_bits = QSerialPort::TwoStop;
    else
        return false;

    out = {baud, parity, data_bits, stop_bits};
    return true;
}

bool applySettings(QSerialPort &port, const LineSettings &s)
{
    return port.setBaudRate(s.baud) && port.setParity(s.parity)
        && port.setDataBits(s.data_bits) && port.setStopBits(s.stop_bits)
        && port.setFlowControl(QSerialPort::NoFlowControl);
}

// Errors that mean the device itself is gone (unplugged adapter, closed
// pseudo-terminal master), as opposed to a full queue or an interrupted call.
bool deviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// With VMIN 0 a quiet line reads as 0 bytes, as a hung-up one does, and each
// quiet receive tick would need a poll to tell them apart. With VMIN 1 (and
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

}  // namespace

SerialPortControl::SerialPortControl(QObject *parent) : QObject(parent) {}

SerialPortControl::~SerialPortControl() { closeLine(); }

bool SerialPortControl::setCommPort(int port)
{
    if (port_.isOpen() || port < first_port || port > last_port)
        return false;
    comm_port_ = port;
    return true;
}

bool SerialPortControl::setSettings(const QString &settings)
{
    LineSettings parsed;
    if (!parseSettings(settings, parsed))
        return false;

    if (port_.isOpen()) {
        const QSignalBlocker blocker(port_);
        const bool applied = applySettings(port_, parsed);
        if (!applied)
            applySettings(port_, {baud_, parity_, data_bits_, stop_bits_});
        // QSerialPort writes the whole terminal state each time.
        readsEmptyAsAgain(fd_);
        if (!applied)
            return false;
    }

    settings_ = settings;
    baud_ = parsed.baud;
    parity_ = parsed.parity;
    data_bits_ = parsed.data_bits;
    stop_bits_ = parsed.stop_bits;
    return true;
}

bool SerialPortControl::setInputMode(int mode)
{
    if (mode != 0 && mode != 1)
        return false;
    input_mode_ = mode;
    return true;
}

bool SerialPortControl::setInputLen(int len)
{
    if (len < 0)
        return false;
    input_len_ = len;
    return true;
}

bool SerialPortControl::setRThreshold(int threshold)
{
    if (threshold < 0)
        return false;
    r_threshold_ = threshold;
    return true;
}

bool SerialPortControl::setSThreshold(int threshold)
{
    if (threshold < 0)
        return false;
    s_threshold_ = threshold;
    return true;
}

bool SerialPortControl::PortOpen() const
{
    return fd_ >= 0;
}

bool SerialPortControl::setPortOpen(bool open)
{
    if (!open) {
        closeLine();
        return true;
    }

    if (fd_ >= 0)
        return false;
    const QString path = devicePathFor(comm_port_);
    if (path.isEmpty())
        return false;
    // The lock file is named after the path; through a link the same device
    // would get a second name and a second, useless lock.
    const QString device = QFileInfo(path).canonicalFilePath();
    if (device.isEmpty())
        return false;

    // Opened before QSerialPort sets TIOCEXCL, which would refuse this open.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Plain files, directories and /dev/null are no serial line.
    if (!::isatty(fd)) {
        ::close(fd);
        return false;
    }

    // Write-only, so QSerialPort watches nothing; it takes the lock, sets the
    // line and restores it on close.
    const QSignalBlocker blocker(port_);
    port_.setPortName(device);
    if (!applySettings(port_, {baud_, parity_, data_bits_, stop_bits_}) || !port_.open(QIODevice::WriteOnly)) {
        ::close(fd);
        return false;
    }

    readsEmptyAsAgain(fd);

#ifdef Q_OS_LINUX
    // USB adapters otherwise hold received bytes for up to 16 ms, long enough
    // for an idle 10 ms receive tick to split a frame in two. Drivers without
    // the request (pseudo-terminals among them) simply keep their timing.
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif

    fd_ = fd;
    port_lost_ = false;
    return true;
}

void SerialPortControl::closeLine()
{
    if (port_.isOpen()) {
        // Restoring the line settings fails on a vanished device; nothing is
        // listening for that.
        const QSignalBlocker blocker(port_);
        port_.close();
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    in_head_ = in_tail_ = 0;
    in_frame_ = false;
    frame_.clear();
    pending_out_.clear();
}

// The device went away: give up the line, so that nothing spins on a dead
// descriptor, and let the window show the port closed.
void SerialPortControl::lose()
{
    closeLine();
    port_lost_ = true;
}

void SerialPortControl::Output(const QByteArray &bytes)
{
    if (fd_ < 0 || bytes.isEmpty())
        return;
    if (in_frame_)
        frame_ += bytes;
    else
        writeWhole(bytes);
}

void SerialPortControl::beginFrame()
{
    in_frame_ = true;
    frame_.clear();
}

bool SerialPortControl::endFrame()
{
    in_frame_ = false;
    QByteArray frame;
    frame.swap(frame_);
    return fd_ >= 0 && !frame.isEmpty() && writeWhole(frame);
}

bool SerialPortControl::writeWhole(const QByteArray &frame)
{
    if (!finishPending())
        return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        lose();
        return false;
    }
    if (!(p.revents & POLLOUT))
        return false;  // queue full: this frame is skipped whole
    ssize_t n;
    do
        n = ::write(fd_, frame.constData(), static_cast<size_t>(frame.size()));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (deviceGone(errno))
            lose();
        return false;  // EAGAIN and the like: skipped whole
    }
    // The driver may take part of a frame when its queue is nearly full; the
    // rest goes out before anything else so no frame is ever left cut.
    if (n < frame.size())
        pending_out_ = frame.mid(static_cast<int>(n));
    return true;
}

bool SerialPortControl::finishPending()
{
    while (!pending_out_.isEmpty()) {
        const ssize_t n = ::write(fd_, pending_out_.constData(), static_cast<size_t>(pending_out_.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (deviceGone(errno))
                lose();
            return false;
        }
        if (n == 0)
            return false;
        pending_out_.remove(0, static_cast<int>(n));
    }
    return true;
}

void SerialPortControl::fill()
{
    if (in_head_ > 0) {
        std::memmove(in_.data(), in_.data() + in_head_, static_cast<size_t>(in_tail_ - in_head_));
        in_tail_ -= in_head_;
        in_head_ = 0;
    }
    const int room = read_buffer_size - in_tail_;
    if (room <= 0)
        return;
    ssize_t n;
    do
        n = ::read(fd_, in_.data() + in_tail_, static_cast<size_t>(room));
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        in_tail_ += static_cast<int>(n);
        return;
    }
    if (n < 0 ? deviceGone(errno) : hungUp(fd_))
        lose();
}

int SerialPortControl::InBufferCount()
{
    if (fd_ < 0)
        return 0;
    // A frame cut by a full queue is finished as soon as the peer reads again.
    finishPending();
    if (fd_ >= 0)
        fill();
    return fd_ < 0 ? 0 : waiting();
}

QByteArray SerialPortControl::Input()
{
    if (fd_ < 0)
        return {};
    if (waiting() == 0) {
        fill();
        if (fd_ < 0)
            return {};
    }
    return InputBytes(input_len_ == 0 ? waiting() : input_len_);
}

QByteArray SerialPortControl::InputBytes(int count)
{
    const int n = std::min(std::max(count, 0), waiting());
    const QByteArray bytes(in_.data() + in_head_, n);
    in_head_ += n;
    return bytes;
}

namespace {
QString device_overrides[SerialPortControl::last_port + 1];
}

void SerialPortControl::setDeviceOverride(int port, const QString &device)
{
    if (port >= first_port && port <= last_port)
        device_overrides[port] = device;
}

QList<QSerialPortInfo> SerialPortControl::systemPorts()
{
    QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    std::sort(ports.begin(), ports.end(), [](const QSerialPortInfo &a, const QSerialPortInfo &b) {
        return a.portName() < b.portName();
    });
    return ports;
}

QString SerialPortControl::devicePathFor(int port)
{
    // Only the last rule needs the system's list, and asking for it is slow.
    const QString named = devicePathFor(port, {});
#ifdef Q_OS_WIN
    return named;
#else
    return named.isEmpty() ? devicePathFor(port, systemPorts()) : named;
#endif
}

QString SerialPortControl::devicePathFor(int port, const QList<QSerialPortInfo> &system_ports)
{
    if (port < first_port || port > last_port)
        return {};
    if (!device_overrides[port].isEmpty())
        return device_overrides[port];

    const QString from_env = qEnvironmentVariable(qPrintable(QStringLiteral("KESTRUNE_COM%1").arg(port)));
    if (!from_env.isEmpty())
        return from_env;

#ifdef Q_OS_WIN
    Q_UNUSED(system_ports);
    return QStringLiteral("COM%1").arg(port);
#else
    if (port > system_ports.size())
        return {};
    return system_ports.at(port - 1).systemLocation();
#endif
}
