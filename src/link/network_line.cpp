#include "network_line.h"

#include "pdu.h"

#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace {

const QLatin1String modbus_tcp_scheme("tcp");
const QLatin1String rtu_over_tcp_scheme("rtu+tcp");

QString hex(const std::vector<std::uint8_t> &bytes)
{
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))
                                   .toHex(' ')
                                   .toUpper());
}

QString byte_count(int n) { return n == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(n); }

} // namespace

bool NetworkAddress::names_network(const QString &device)
{
    return device.startsWith(modbus_tcp_scheme + QLatin1String("://"), Qt::CaseInsensitive)
        || device.startsWith(rtu_over_tcp_scheme + QLatin1String("://"), Qt::CaseInsensitive);
}

std::optional<NetworkAddress> NetworkAddress::parse(const QString &device, QString *why)
{
    const QUrl url(device, QUrl::StrictMode);
    NetworkAddress out;
    const QString scheme = url.scheme().toLower();
    if (scheme == modbus_tcp_scheme)
        out.kind = Kind::modbus_tcp;
    else if (scheme == rtu_over_tcp_scheme)
        out.kind = Kind::rtu_over_tcp;
    else {
        *why = QStringLiteral("not a network address: use tcp://HOST[:PORT] or rtu+tcp://HOST:PORT");
        return std::nullopt;
    }
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()
        || !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment()) {
        *why = QStringLiteral("not a network address: use %1://HOST%2")
                   .arg(scheme, out.kind == Kind::modbus_tcp ? QStringLiteral("[:PORT]") : QStringLiteral(":PORT"));
        return std::nullopt;
    }
    // QUrl reads "HOST:" as HOST alone; an engineer who typed the colon meant a port.
    const QString authority = device.section(QLatin1String("://"), 1).section(QLatin1Char('/'), 0, 0);
    if (authority.endsWith(QLatin1Char(':'))) {
        *why = QStringLiteral("no port after ':': use %1://HOST%2")
                   .arg(scheme, out.kind == Kind::modbus_tcp ? QStringLiteral("[:PORT]") : QStringLiteral(":PORT"));
        return std::nullopt;
    }
    const int port = url.port(-1);
    if (port == 0 || (port < 0 && out.kind == Kind::rtu_over_tcp)) {
        *why = out.kind == Kind::rtu_over_tcp ? QStringLiteral("RTU over TCP needs a port: rtu+tcp://HOST:PORT")
                                              : QStringLiteral("port 0 is no port");
        return std::nullopt;
    }
    out.host = url.host();
    out.port = port < 0 ? modbus_tcp_port : quint16(port);
    return out;
}

QString NetworkAddress::describe() const
{
    return QStringLiteral("%1 to %2, port %3")
        .arg(kind == Kind::modbus_tcp ? QStringLiteral("Modbus TCP") : QStringLiteral("RTU over TCP"), host)
        .arg(port);
}

QString network_failure_reason(QAbstractSocket::SocketError error, const QString &system_text, int timeout_s)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out after %1 s").arg(timeout_s);
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("closed by the gateway");
    default:
        return system_text.isEmpty() ? QStringLiteral("network error %1").arg(int(error)) : system_text;
    }
}

NetworkLine::NetworkLine(QObject *parent) : Line(parent)
{
    connect_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this, &NetworkLine::onTimeout);
    retry_timer_.setSingleShot(true);
    quiet_timer_.setSingleShot(true);
    quiet_timer_.setTimerType(Qt::PreciseTimer);
    connect(&quiet_timer_, &QTimer::timeout, this,
            [this] { giveUpHeld(QStringLiteral("after %1 ms of quiet").arg(quiet_ms)); });
    // A coarse timer fires up to 5 % early: attempts would come 950 ms apart.
    retry_timer_.setTimerType(Qt::PreciseTimer);
    connect(&retry_timer_, &QTimer::timeout, this, &NetworkLine::attempt);
}

NetworkLine::~NetworkLine()
{
    // Nobody is left to hear what close() would say.
    blockSignals(true);
    close();
}

QString NetworkLine::name() const
{
    // An IPv6 address is bracketed, as in a URL, so that its port stands apart.
    const QString host = address_.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + address_.host + QLatin1Char(']')
                                                                  : address_.host;
    return QStringLiteral("%1:%2").arg(host).arg(address_.port);
}

void NetworkLine::open(const NetworkAddress &address)
{
    close();
    address_ = address;
    open_ = true;
    ever_connected_ = false;
    attempts_ = 0;
    last_failure_.clear();
    attempt();
}

bool NetworkLine::open(const QString &device, const LineSettings &, QString *why)
{
    const auto address = NetworkAddress::parse(device, why);
    if (!address)
        return false;
    open(*address);
    return true;
}

void NetworkLine::close()
{
    open_ = false;
    connect_timer_.stop();
    retry_timer_.stop();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        // Never deleted from inside one of its own signals.
        socket_->deleteLater();
        socket_ = nullptr;
    }
    giveUpHeld(QStringLiteral("at close"));
    rtu_in_.clear();
}

bool NetworkLine::connected() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

// A fresh socket each time, so that nothing of the last connection (its
// buffers, a late signal) reaches the next.
void NetworkLine::attempt()
{
    if (!open_)
        return;
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
    }
    framer_.clear();
    rtu_in_.clear();
    socket_ = new QTcpSocket(this);
    held_back_ = false;
    // A frame goes out as soon as it is written, not gathered with the next.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket_, &QTcpSocket::connected, this, &NetworkLine::onConnected);
    connect(socket_, &QTcpSocket::errorOccurred, this, &NetworkLine::onError);
    connect(socket_, &QTcpSocket::disconnected, this, &NetworkLine::onDisconnected);
    connect(socket_, &QTcpSocket::readyRead, this, &NetworkLine::onReadyRead);
    ++attempts_;
    since_attempt_.start();
    if (ever_connected_)
        emit note(QStringLiteral("%1: reconnecting, attempt %2").arg(name()).arg(attempts_));
    else
        emit note(QStringLiteral("%1: connecting (%2)").arg(name(), address_.describe()));
    connect_timer_.start(connect_timeout_s * 1000);
    // Unbuffered, and read in drain() into the line's own buffer: Qt's read
    // buffer, with its size query and its copy at each answer, cost a bare Qt
    // client a fifth of its poll.
    socket_->connectToHost(address_.host, address_.port, QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void NetworkLine::onConnected()
{
    connect_timer_.stop();
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    emit note(ever_connected_ ? QStringLiteral("%1: reconnected").arg(name())
                              : QStringLiteral("%1: connected").arg(name()));
    ever_connected_ = true;
    attempts_ = 0;
}

void NetworkLine::onTimeout()
{
    lost(network_failure_reason(QAbstractSocket::SocketTimeoutError, {}, connect_timeout_s));
}

void NetworkLine::onError(QAbstractSocket::SocketError error)
{
    lost(network_failure_reason(error, socket_ ? socket_->errorString() : QString(), connect_timeout_s));
}

void NetworkLine::onDisconnected() { lost(QStringLiteral("closed by the gateway")); }

// Said once per loss: the error and the disconnection that follows it come
// from the same socket, which is gone by then.
void NetworkLine::lost(const QString &why)
{
    if (!open_ || !socket_)
        return;
    connect_timer_.stop();
    QTcpSocket *gone = socket_;
    socket_ = nullptr;
    gone->disconnect(this);
    gone->abort();
    gone->deleteLater();
    giveUpHeld(QStringLiteral("with the connection"));
    rtu_in_.clear();
    if (!ever_connected_) {
        open_ = false;
        emit note(QStringLiteral("%1: %2").arg(name(), why));
        emit failed(why);
        return;
    }
    // Rounded up: a wait cut short by a fraction of a millisecond breaks "once a second".
    constexpr qint64 ns_per_ms = 1000000;
    const qint64 wait =
        std::max<qint64>(0, (reconnect_every_ms * ns_per_ms - since_attempt_.nsecsElapsed() + ns_per_ms - 1) / ns_per_ms);
    last_failure_ = why;
    if (attempts_ == 0)
        emit connectionLost(why);
    emit note(attempts_ == 0 ? QStringLiteral("%1: connection lost: %2").arg(name(), why)
                             : QStringLiteral("%1: reconnect failed: %2").arg(name(), why));
    retry_timer_.start(int(wait));
}

const char *NetworkLine::notSent() const
{
    if (!open_)
        return "port closed";
    if (!connected())
        return ever_connected_ ? "reconnecting" : "connecting";
    return nullptr;
}

Line::Sent NetworkLine::write(const char *bytes, int size, int *taken)
{
    *taken = 0;
    if (!open_)
        return Line::Sent::gone;
    if (!connected() || socket_->bytesToWrite() > most_unsent_bytes)
        return Line::Sent::refused;
    QByteArray wire;
    if (address_.kind == NetworkAddress::Kind::rtu_over_tcp) {
        wire = QByteArray(bytes, size);
    } else {
        // Address, function and CRC at least; the CRC stays behind, the
        // address becomes the unit identifier.
        if (size < int(modbus::MbapFramer::least_frame))
            return Line::Sent::refused;
        modbus::MbapFramer::Sent sent = framer_.request(reinterpret_cast<const std::uint8_t *>(bytes), std::size_t(size));
        quiet_timer_.stop();
        noteGivenUp(sent.given_up, QStringLiteral("as the next request went"));
        wire = QByteArray(reinterpret_cast<const char *>(sent.wire.data()), qsizetype(sent.wire.size()));
        if (tracing())
            emit note(QStringLiteral("tcp out %1").arg(hex(sent.wire)));
    }
    if (socket_->write(wire) != wire.size()) {
        lost(socket_->errorString());
        return Line::Sent::refused;
    }
    // Qt would send the request at the event loop's next turn; sent now,
    // that turn and its wake-up are spared, and it leaves at once.
    socket_->flush();
    *taken = size;
    return Line::Sent::whole;
}

void NetworkLine::onReadyRead()
{
    if (drain())
        emit arrived();
}

// What the socket holds, into the line's own buffer; false when the
// connection turned out lost. Read unbuffered, a socket reports the gateway's
// close or a read error only as a read that fails, not by a signal.
bool NetworkLine::drain()
{
    held_back_ = false;
    char chunk[4096];
    while (socket_) {
        if (rtu_in_.size() >= most_unread_bytes) {
            // The rest waits in the system's buffer, and TCP holds the
            // gateway back; read() takes it up once the session has read.
            held_back_ = true;
            return true;
        }
        const qint64 n = socket_->read(chunk, qint64(sizeof chunk));
        if (n < 0) {
            const QAbstractSocket::SocketError error = socket_->error();
            lost(error == QAbstractSocket::RemoteHostClosedError
                     ? QStringLiteral("closed by the gateway")
                     : network_failure_reason(error, socket_->errorString(), connect_timeout_s));
            return false;
        }
        if (address_.kind == NetworkAddress::Kind::modbus_tcp)
            takeReplies(chunk, std::size_t(n));
        else
            rtu_in_.append(chunk, qsizetype(n));
        if (n < qint64(sizeof chunk))
            return true;
    }
    return false;
}

// Each event in the words the trace has always used.
void NetworkLine::noteTaken(const modbus::MbapEvent &event)
{
    using Kind = modbus::MbapEvent::Kind;
    using Fault = modbus::MbapEvent::Fault;
    const int n = int(event.wire.size());
    switch (event.kind) {
    case Kind::reply:
        emit note(QStringLiteral("tcp in %1").arg(hex(event.wire)));
        return;
    case Kind::dropped: {
        QString why;
        switch (event.fault) {
        case Fault::protocol_id:
            why = QStringLiteral("no reply to the request: protocol id %1, not 0").arg(event.found);
            break;
        case Fault::length_range:
            why = QStringLiteral("no reply to the request: length %1, not %2 to %3")
                      .arg(event.found)
                      .arg(modbus::MbapFramer::least_length)
                      .arg(modbus::MbapFramer::most_length);
            break;
        case Fault::other_unit:
            why = QStringLiteral("no reply to the request: unit %1, the request went to unit %2").arg(event.found).arg(event.wanted);
            break;
        case Fault::none:
            // Bytes are dropped only for a fault.
            break;
        case Fault::length_by_pdu:
            why = QStringLiteral("reply malformed: length %1, but its %2 makes it %3")
                      .arg(event.found)
                      .arg(modbus::counts_bytes(event.function) ? QStringLiteral("byte count %1").arg(event.byte_count)
                                                                : QStringLiteral("function %1").arg(hex({event.function})))
                      .arg(event.wanted);
            break;
        }
        emit note(QStringLiteral("tcp in %1 (%2; %3 dropped)").arg(hex(event.wire), why, byte_count(n)));
        return;
    }
    case Kind::late:
        emit note(QStringLiteral("tcp in %1 (late: transaction %2, the last sent is %3; not shown)")
                      .arg(hex(event.wire))
                      .arg(event.transaction)
                      .arg(event.last_sent));
        return;
    case Kind::awaited: {
        const QString of = event.whole > 0 ? QStringLiteral("%1 of %2 bytes").arg(n).arg(event.whole)
                                           : byte_count(n) + QStringLiteral(" of a header");
        emit note(QStringLiteral("tcp in %1 (%2; the rest awaited)").arg(hex(event.wire), of));
        return;
    }
    case Kind::given_up:
        // Only from give_up(), noted with the moment it was given up.
        return;
    }
}

void NetworkLine::noteGivenUp(const std::optional<modbus::MbapEvent> &event, const QString &when)
{
    if (!event || !tracing())
        return;
    const int n = int(event->wire.size());
    const QString of = event->whole > 0 ? QStringLiteral("%1 of %2 bytes").arg(n).arg(event->whole)
                                        : byte_count(n) + QStringLiteral(", too few to tell its length");
    emit note(QStringLiteral("tcp in %1 (reply incomplete: %2, given up %3; not shown)").arg(hex(event->wire), of, when));
}

void NetworkLine::giveUpHeld(const QString &when)
{
    quiet_timer_.stop();
    noteGivenUp(framer_.give_up(), when);
}

void NetworkLine::takeReplies(const char *came, std::size_t size)
{
    if (size == 0)
        return;
    for (modbus::MbapEvent &event : framer_.take(reinterpret_cast<const std::uint8_t *>(came), size)) {
        if (tracing())
            noteTaken(event);
        if (event.kind == modbus::MbapEvent::Kind::reply)
            rtu_in_.append(reinterpret_cast<const char *>(event.frame.data()), qsizetype(event.frame.size()));
    }
    // A reply begun: said as it comes, and given up when the gateway falls quiet.
    if (framer_.holds())
        quiet_timer_.start(quiet_ms);
    else
        quiet_timer_.stop();
}

int NetworkLine::read(char *into, int max)
{
    if (!open_)
        return -1;
    if (!socket_)
        return 0;
    const int n = std::min(max, int(rtu_in_.size()));
    std::memcpy(into, rtu_in_.constData(), size_t(n));
    rtu_in_.remove(0, n);
    // A socket left unread waits with its notifier off until it is read;
    // read at the loop's next turn, since a loss found there must not reach
    // the port from inside its own read.
    if (held_back_ && rtu_in_.size() < most_unread_bytes) {
        held_back_ = false;
        QTimer::singleShot(0, this, [this] {
            if (socket_ && drain())
                emit arrived();
        });
    }
    return n;
}
