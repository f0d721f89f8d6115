#include "network_line.h"

#include "crc16.h"
#include "pdu.h"

#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace {

const QLatin1String modbus_tcp_scheme("tcp");
const QLatin1String rtu_over_tcp_scheme("rtu+tcp");

// The MBAP header: transaction, protocol (0 for Modbus), length of what
// follows it (unit identifier and PDU), unit identifier.
constexpr int mbap_size = 7;
constexpr int mbap_length_at = 4;
// A PDU is at most 253 bytes, so the length field at most 254.
constexpr int most_mbap_length = 254;
// An RTU frame: address, PDU, two CRC bytes.
constexpr int crc_size = int(modbus::crc_length);
constexpr int mbap_unit_at = 6;

quint16 be16(const QByteArray &bytes, int at)
{
    return quint16(quint8(bytes[at]) << 8 | quint8(bytes[at + 1]));
}

void append_be16(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

void append_crc(QByteArray &frame)
{
    std::uint8_t hi = modbus::crc_start;
    std::uint8_t lo = modbus::crc_start;
    for (char byte : frame)
        modbus::crc16_step(std::uint8_t(byte), hi, lo);
    frame.append(char(hi));
    frame.append(char(lo));
}

QString hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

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
    mbap_in_.clear();
    rtu_in_.clear();
    socket_ = new QTcpSocket(this);
    socket_->setReadBufferSize(most_unread_bytes);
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
    socket_->connectToHost(address_.host, address_.port);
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
        if (size < 1 + 1 + crc_size)
            return Line::Sent::refused;
        const int pdu = size - 1 - crc_size;
        // Bytes of a reply still incomplete now answer nothing: the next one is
        // this request's.
        giveUpHeld(QStringLiteral("as the next request went"));
        unit_ = quint8(bytes[0]);
        request_function_ = quint8(bytes[1]);
        request_pdu_ = pdu;
        ++transaction_;
        append_be16(wire, transaction_);
        append_be16(wire, 0);
        append_be16(wire, quint16(1 + pdu));
        wire.append(bytes, 1 + pdu);
        if (tracing())
            emit note(QStringLiteral("tcp out %1").arg(hex(wire)));
    }
    if (socket_->write(wire) != wire.size()) {
        lost(socket_->errorString());
        return Line::Sent::refused;
    }
    *taken = size;
    return Line::Sent::whole;
}

void NetworkLine::onReadyRead()
{
    if (address_.kind == NetworkAddress::Kind::modbus_tcp)
        takeReplies();
    emit arrived();
}

// What the header at `at` says that makes no sense for a reply to the
// request just sent, or empty; judged on the bytes there so far, so that a
// header cut short is judged on its first bytes.
QString NetworkLine::headerFault(int at) const
{
    const int held = int(mbap_in_.size()) - at;
    if (held >= 4 && be16(mbap_in_, at + 2) != 0)
        return QStringLiteral("protocol id %1, not 0").arg(be16(mbap_in_, at + 2));
    if (held >= 6) {
        const int length = be16(mbap_in_, at + mbap_length_at);
        if (length < 2 || length > most_mbap_length)
            return QStringLiteral("length %1, not 2 to %2").arg(length).arg(most_mbap_length);
    }
    if (held >= mbap_size && quint8(mbap_in_[at + mbap_unit_at]) != unit_)
        return QStringLiteral("unit %1, the request went to unit %2").arg(quint8(mbap_in_[at + mbap_unit_at])).arg(unit_);
    return {};
}

// The length field the reply at `at` must carry by its own PDU (function,
// byte count), or 0 while that is not known: a function no rule sizes, or
// bytes not here yet.
int NetworkLine::lengthByPdu(int at) const
{
    const int held = int(mbap_in_.size()) - at;
    if (held < mbap_size + 1)
        return 0;
    const quint8 function = quint8(mbap_in_[at + mbap_size]);
    const bool counted = modbus::counts_bytes(function);
    if (counted && held < mbap_size + 2)
        return 0;
    if (const std::size_t pdu = modbus::pdu_length(function, counted ? quint8(mbap_in_[at + mbap_size + 1]) : 0))
        return 1 + int(pdu);
    // A write of the drive's own: its reply echoes the request.
    if (function == request_function_)
        return 1 + request_pdu_;
    return 0;
}

// Where the next header that makes sense begins after `from`: a whole one,
// under the last transaction sent, so that a stray byte pattern is not taken
// for one. With one request in flight the next reply comes after the next
// request, which gives up whatever is held first.
int NetworkLine::nextHeader(int from) const
{
    for (int at = from; at + mbap_size <= mbap_in_.size(); ++at)
        if (be16(mbap_in_, at) == transaction_ && headerFault(at).isEmpty())
            return at;
    return int(mbap_in_.size());
}

void NetworkLine::dropHeld(int bytes, const QString &why)
{
    if (tracing())
        emit note(QStringLiteral("tcp in %1 (%2; %3 dropped)")
                      .arg(hex(mbap_in_.left(bytes)), why, byte_count(bytes)));
    mbap_in_.remove(0, bytes);
}

void NetworkLine::giveUpHeld(const QString &when)
{
    quiet_timer_.stop();
    if (mbap_in_.isEmpty())
        return;
    const int length = mbap_in_.size() >= mbap_length_at + 2 ? be16(mbap_in_, mbap_length_at) : 0;
    const QString of = length > 0 ? QStringLiteral("%1 of %2 bytes").arg(mbap_in_.size()).arg(mbap_size - 1 + length)
                                  : byte_count(int(mbap_in_.size())) + QStringLiteral(", too few to tell its length");
    if (tracing())
        emit note(QStringLiteral("tcp in %1 (reply incomplete: %2, given up %3; not shown)").arg(hex(mbap_in_), of, when));
    mbap_in_.clear();
}

void NetworkLine::takeReplies()
{
    const QByteArray came = socket_->readAll();
    if (came.isEmpty())
        return;
    mbap_in_ += came;
    while (!mbap_in_.isEmpty()) {
        if (const QString fault = headerFault(0); !fault.isEmpty()) {
            // Only the bytes up to the next header that makes sense: one bad
            // reply costs nothing after it.
            dropHeld(nextHeader(1), QStringLiteral("no reply to the request: ") + fault);
            continue;
        }
        if (mbap_in_.size() < mbap_size)
            break;
        const int length = be16(mbap_in_, mbap_length_at);
        const int by_pdu = lengthByPdu(0);
        if (by_pdu > 0 && by_pdu != length) {
            const int next = nextHeader(mbap_size);
            // The bytes of the reply as either length tells it, when the next
            // header has not come yet.
            const int shorter = mbap_size - 1 + std::min(length, by_pdu);
            if (next == mbap_in_.size() && mbap_in_.size() < shorter)
                break;
            dropHeld(next, QStringLiteral("reply malformed: length %1, but its %2 makes it %3")
                               .arg(length)
                               .arg(modbus::counts_bytes(quint8(mbap_in_[mbap_size])) ? QStringLiteral("byte count %1").arg(quint8(mbap_in_[mbap_size + 1]))
                                                                             : QStringLiteral("function %1").arg(hex(mbap_in_.mid(mbap_size, 1))))
                               .arg(by_pdu));
            continue;
        }
        const int whole = mbap_size - 1 + length;
        if (mbap_in_.size() < whole)
            break;
        const QByteArray reply = mbap_in_.left(whole);
        mbap_in_.remove(0, whole);
        const quint16 transaction = be16(reply, 0);
        if (transaction != transaction_) {
            if (tracing())
                emit note(QStringLiteral("tcp in %1 (late: transaction %2, the last sent is %3; not shown)")
                              .arg(hex(reply))
                              .arg(transaction)
                              .arg(transaction_));
            continue;
        }
        if (tracing())
            emit note(QStringLiteral("tcp in %1").arg(hex(reply)));
        // The frame the drive would have sent on its line, whose framing has
        // been judged here already: its CRC is made to match.
        QByteArray frame = reply.mid(mbap_size - 1);
        append_crc(frame);
        rtu_in_ += frame;
    }
    if (mbap_in_.isEmpty()) {
        quiet_timer_.stop();
        return;
    }
    // A reply begun: said as it comes, and given up when the gateway falls quiet.
    if (tracing()) {
        const QString of = mbap_in_.size() >= mbap_length_at + 2
                               ? QStringLiteral("%1 of %2 bytes").arg(mbap_in_.size()).arg(mbap_size - 1 + be16(mbap_in_, mbap_length_at))
                               : byte_count(int(mbap_in_.size())) + QStringLiteral(" of a header");
        emit note(QStringLiteral("tcp in %1 (%2; the rest awaited)").arg(hex(mbap_in_), of));
    }
    quiet_timer_.start(quiet_ms);
}

int NetworkLine::read(char *into, int max)
{
    if (!open_)
        return -1;
    if (!socket_)
        return 0;
    if (address_.kind == NetworkAddress::Kind::rtu_over_tcp)
        return int(std::max<qint64>(0, socket_->read(into, max)));
    const int n = std::min(max, int(rtu_in_.size()));
    std::memcpy(into, rtu_in_.constData(), size_t(n));
    rtu_in_.remove(0, n);
    return n;
}
