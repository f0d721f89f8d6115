#include "network_listener.h"

#include "rtu_frame.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

bool ListenAddress::parse(const QString &text, ListenAddress *out, QString *error)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool known = scheme == QLatin1String("tcp") || scheme == QLatin1String("rtu+tcp");
    const QHostAddress host(url.host());
    if (!url.isValid() || !known || host.isNull() || url.port(-1) <= 0) {
        *error = QStringLiteral("--listen takes tcp://ADDRESS:PORT or rtu+tcp://ADDRESS:PORT with a numeric "
                                "address, e.g. tcp://127.0.0.1:1502");
        return false;
    }
    out->modbusTcp = scheme == QLatin1String("tcp");
    out->host = host;
    out->port = quint16(url.port());
    return true;
}

RtuOverTcpBridge::RtuOverTcpBridge(QObject *parent) : QObject(parent) {}

RtuOverTcpBridge::~RtuOverTcpBridge()
{
    if (line_ >= 0)
        ::close(line_);
}

namespace {
// A gateway sends what it gathered once the line has been quiet for 3.5
// characters, the RTU frame gap: 2 ms at 19200 baud.
constexpr int kPackGapMs = 2;
} // namespace

bool RtuOverTcpBridge::open(const ListenAddress &address, const QString &toolPort, bool mute, bool pack,
                            int answerTimeoutMs, QString *error)
{
    address_ = address;
    mute_ = mute;
    pack_ = pack;
    answerTimer_ = new QTimer(this);
    answerTimer_->setSingleShot(true);
    answerTimer_->setTimerType(Qt::PreciseTimer);
    answerTimer_->setInterval(answerTimeoutMs);
    connect(answerTimer_, &QTimer::timeout, this, &RtuOverTcpBridge::giveUpRequest);
    packTimer_ = new QTimer(this);
    packTimer_->setSingleShot(true);
    packTimer_->setTimerType(Qt::PreciseTimer);
    connect(packTimer_, &QTimer::timeout, this, &RtuOverTcpBridge::sendPacked);
    line_ = ::open(QFile::encodeName(toolPort).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (line_ < 0 || tcgetattr(line_, &tio) != 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(toolPort, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    cfmakeraw(&tio);
    tcsetattr(line_, TCSANOW, &tio);
    notifier_ = new QSocketNotifier(line_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &RtuOverTcpBridge::fromLine);
    return listen(error);
}

bool RtuOverTcpBridge::listen(QString *error)
{
    delete server_;
    server_ = new QTcpServer(this);
    connect(server_, &QTcpServer::newConnection, this, &RtuOverTcpBridge::accept);
    if (!server_->listen(address_.host, address_.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address_.host.toString())
                     .arg(address_.port)
                     .arg(server_->errorString());
        return false;
    }
    return true;
}

void RtuOverTcpBridge::unplug()
{
    if (client_)
        client_->abort();
    delete server_;
    server_ = nullptr;
}

void RtuOverTcpBridge::accept()
{
    while (QTcpSocket *next = server_->nextPendingConnection()) {
        if (client_) {
            client_->abort();
            client_->deleteLater();
        }
        client_ = next;
        mbapIn_.clear();
        forgetRequests();
        next->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(next, &QTcpSocket::readyRead, this, &RtuOverTcpBridge::fromTool);
        connect(next, &QTcpSocket::disconnected, next, &QObject::deleteLater);
    }
}

void RtuOverTcpBridge::fromTool()
{
    if (!client_)
        return;
    const QByteArray bytes = client_->readAll();
    if (mute_)
        return;
    if (address_.modbusTcp)
        return requestsToLine(bytes);
    // The pty takes a few kilobytes; during a stall the requests wait there
    // as they would in a serial driver's queue.
    [[maybe_unused]] const ssize_t n = ::write(line_, bytes.constData(), size_t(bytes.size()));
}

// What the line carried goes to the connection at once; with nobody
// connected it is lost, as on a wire with nobody listening.
void RtuOverTcpBridge::fromLine()
{
    char buf[4096];
    ssize_t n;
    while ((n = ::read(line_, buf, sizeof buf)) > 0)
        packed_.append(buf, int(n));
    if (address_.modbusTcp) {
        lineIn_ += packed_;
        packed_.clear();
        return answersToTool();
    }
    if (!pack_)
        sendPacked();
    else if (!packed_.isEmpty())
        packTimer_->start(kPackGapMs);
}

void RtuOverTcpBridge::sendPacked()
{
    if (client_ && client_->state() == QAbstractSocket::ConnectedState)
        client_->write(packed_);
    packed_.clear();
}

namespace {
// Transaction, protocol and length, then the unit identifier.
constexpr int kMbapSize = 7;
// What the length field counts: the unit and the PDU, of 1 to 253 bytes.
constexpr int kMinMbapLength = 2;
constexpr int kMaxMbapLength = 254;
constexpr int kMbapLengthAt = 4;
constexpr quint8 kExceptionBit = 0x80;
constexpr quint8 kBroadcast = 0;
} // namespace

void RtuOverTcpBridge::requestsToLine(const QByteArray &bytes)
{
    mbapIn_ += bytes;
    while (mbapIn_.size() >= kMbapSize) {
        const int length = quint8(mbapIn_[kMbapLengthAt]) << 8 | quint8(mbapIn_[kMbapLengthAt + 1]);
        if (length < kMinMbapLength || length > kMaxMbapLength) {
            // No length to find the next header by: the stream is lost.
            mbapIn_.clear();
            return;
        }
        if (mbapIn_.size() < kMbapLengthAt + 2 + length)
            return;
        const QByteArray message = mbapIn_.left(kMbapLengthAt + 2 + length);
        mbapIn_.remove(0, message.size());
        const bool modbus = message[2] == 0 && message[3] == 0;
        if (!modbus)
            continue;
        Request request;
        request.header = message.left(kMbapLengthAt);
        request.unit = quint8(message[kMbapSize - 1]);
        request.function = quint8(message[kMbapSize]);
        request.frame = rtu::withCrc(message.mid(kMbapSize - 1));
        waiting_.append(request);
    }
    nextRequestToLine();
}

void RtuOverTcpBridge::nextRequestToLine()
{
    while (!onLine_ && !waiting_.isEmpty()) {
        const Request request = waiting_.takeFirst();
        [[maybe_unused]] const ssize_t n = ::write(line_, request.frame.constData(), size_t(request.frame.size()));
        // Nobody answers a broadcast.
        if (request.unit == kBroadcast)
            continue;
        onLine_ = request;
        answerTimer_->start();
    }
}

void RtuOverTcpBridge::giveUpRequest()
{
    onLine_.reset();
    nextRequestToLine();
}

void RtuOverTcpBridge::forgetRequests()
{
    lineIn_.clear();
    waiting_.clear();
    onLine_.reset();
    if (answerTimer_)
        answerTimer_->stop();
}

void RtuOverTcpBridge::answersToTool()
{
    while (!lineIn_.isEmpty()) {
        const int length = rtu::answerLength(lineIn_);
        if (length == 0 || lineIn_.size() < length)
            return;
        const QByteArray answer = lineIn_.left(length);
        if (!rtu::crcMatches(answer)) {
            // Not an answer here: look for one from the next byte.
            lineIn_.remove(0, 1);
            continue;
        }
        lineIn_.remove(0, length);
        const bool itsAnswer = onLine_ && quint8(answer[0]) == onLine_->unit
                               && (quint8(answer[1]) & ~kExceptionBit) == onLine_->function;
        if (!itsAnswer)
            continue;
        QByteArray reply = onLine_->header;
        const int unitAndPdu = length - 2;
        reply.append(char(unitAndPdu >> 8));
        reply.append(char(unitAndPdu & 0xFF));
        reply.append(answer.left(unitAndPdu));
        if (client_)
            client_->write(reply);
        answerTimer_->stop();
        onLine_.reset();
        nextRequestToLine();
    }
}
