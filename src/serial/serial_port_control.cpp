#include "serial_port_control.h"

#include <QSerialPortInfo>
#include <QSignalBlocker>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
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

// Callers may poll without running the event loop (tick handlers called
// directly), so what the OS has received must be fetched on demand rather
// than only by the read notifier.
void pullPending(QSerialPort &port)
{
    if (port.bytesAvailable() == 0)
        port.waitForReadyRead(0);  // its TimeoutError is ignored in handleError
}

}  // namespace

SerialPortControl::SerialPortControl(QObject *parent) : QObject(parent)
{
    connect(&port_, &QSerialPort::errorOccurred, this, &SerialPortControl::handleError);
}

SerialPortControl::~SerialPortControl()
{
    // Errors raised while closing must not reach a half-destroyed object.
    const QSignalBlocker blocker(port_);
    if (port_.isOpen())
        port_.close();
}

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
        // A driver refusing a value is not a lost device; keep it away from handleError.
        const QSignalBlocker blocker(port_);
        if (!applySettings(port_, parsed)) {
            applySettings(port_, {baud_, parity_, data_bits_, stop_bits_});
            return false;
        }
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
    return port_.isOpen();
}

bool SerialPortControl::setPortOpen(bool open)
{
    if (!open) {
        if (port_.isOpen()) {
            // Restoring the line settings fails on a vanished device; that
            // error must not re-enter handleError in the middle of close().
            const QSignalBlocker blocker(port_);
            port_.close();
        }
        return true;
    }

    if (port_.isOpen())
        return false;
    const QString path = devicePathFor(comm_port_);
    if (path.isEmpty())
        return false;

    const QSignalBlocker blocker(port_);
    port_.setPortName(path);
    if (!applySettings(port_, {baud_, parity_, data_bits_, stop_bits_}))
        return false;
    if (!port_.open(QIODevice::ReadWrite))
        return false;

#ifdef Q_OS_UNIX
    // QSerialPort accepts some descriptors that are no serial line at all.
    if (!::isatty(static_cast<int>(port_.handle()))) {
        port_.close();
        return false;
    }
#endif
#ifdef Q_OS_LINUX
    // USB adapters otherwise hold received bytes for up to 16 ms, long enough
    // for an idle 10 ms receive tick to split a frame in two. Drivers without
    // the request (pseudo-terminals among them) simply keep their timing.
    serial_struct serial{};
    const int fd = static_cast<int>(port_.handle());
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif

    port_lost_ = false;
    return true;
}

void SerialPortControl::Output(const QByteArray &bytes)
{
    if (!port_.isOpen() || bytes.isEmpty())
        return;
    port_.write(bytes);
    port_.flush();  // hands over what the driver takes now; the event loop sends the rest
}

int SerialPortControl::InBufferCount()
{
    if (!port_.isOpen())
        return 0;
    pullPending(port_);
    // Pulling may have found the device gone and closed the port.
    if (!port_.isOpen())
        return 0;
    return static_cast<int>(port_.bytesAvailable());
}

QByteArray SerialPortControl::Input()
{
    if (!port_.isOpen())
        return {};
    pullPending(port_);
    if (!port_.isOpen())
        return {};
    return input_len_ == 0 ? port_.readAll() : port_.read(input_len_);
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

void SerialPortControl::handleError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || !port_.isOpen())
        return;
    // A vanished device leaves QSerialPort open and failing on every read
    // notification, which would keep a core busy; treat it as the end of the line.
    {
        const QSignalBlocker blocker(port_);
        port_.close();
    }
    port_lost_ = true;
}
