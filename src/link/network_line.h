#pragma once

#include "line.h"
#include "mbap_framer.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class QTcpSocket;

// Where a port name leads when it is no serial device but a gateway on the
// network: Modbus TCP ("tcp://HOST[:PORT]", port 502 unless given) or RTU
// frames over a raw TCP connection ("rtu+tcp://HOST:PORT").
struct NetworkAddress {
    enum class Kind { modbus_tcp, rtu_over_tcp };
    Kind kind = Kind::modbus_tcp;
    QString host;
    quint16 port = 0;

    static constexpr quint16 modbus_tcp_port = 502;

    // True for a name in either form, well formed or not.
    static bool names_network(const QString &device);
    // Empty, with the reason in `why`, for a name that is no good address.
    static std::optional<NetworkAddress> parse(const QString &device, QString *why);
    // "Modbus TCP to HOST, port P", for the port list's tooltip.
    QString describe() const;
};

// A socket error in the operator's words: "connection refused", "host not
// found", "timed out after N s", else the system's message.
QString network_failure_reason(QAbstractSocket::SocketError error, const QString &system_text, int timeout_s);

// A connection to a gateway, driven by Qt's socket on the owner's thread:
// resolving the name and connecting never block. It moves RTU frames as a
// serial line does. Over RTU over TCP the bytes pass as they are. Over
// Modbus TCP each frame written goes out as one request under an MBAP header,
// and each reply whose own framing holds comes back as the RTU frame the
// drive would have sent, for the receiver to judge its contents as on the
// line; the framing and its judgement are modbus::MbapFramer's. Here the
// bytes come and go, a reply begun and then quiet is given up, and each
// thing the framer found is said in the trace: what was dropped and why, a
// reply too late for its request, a reply awaited or given up.
//
// A connection once made and then lost is made again by itself, one attempt
// a second at most, until it is back or the line is closed; the first one
// failing closes the line, with the reason.
class NetworkLine : public Line
{
    Q_OBJECT
public:
    static constexpr int connect_timeout_s = 5;
    static constexpr int reconnect_every_ms = 1000;
    // Bytes the system has not taken yet beyond which a frame is refused: a
    // peer that stopped reading.
    static constexpr int most_unsent_bytes = 4096;
    // Bytes the line holds for reading at most: beyond them the system's
    // buffer fills and TCP holds the gateway back, so that a flood costs no
    // more memory than this, however fast it comes.
    static constexpr int most_unread_bytes = 256 * 1024;

    explicit NetworkLine(QObject *parent = nullptr);
    ~NetworkLine() override;

    // Begins connecting; from now until close() or a failed first attempt
    // the line is open, whether connected or not.
    void open(const NetworkAddress &address);
    // The same for a gateway's name; false, with the reason, for a name that
    // is no good address. The gateway's own serial side is set on the gateway.
    bool open(const QString &device, const LineSettings &settings, QString *why) override;
    bool isOpen() const override { return open_; }
    bool apply(const LineSettings &) override { return true; }
    bool connected() const;
    void close() override;
    // Why the last connection was lost or the last attempt failed.
    QString lastFailure() const override { return last_failure_; }

    // Each call is one frame. Refused while not connected.
    Sent write(const char *bytes, int size, int *taken) override;
    int read(char *into, int max) override;
    int adapterLatencyMs() const override { return 0; }
    // Bytes that come say so with arrived().
    qintptr readableHandle() const override { return -1; }
    unsigned takeErrors() override { return 0; }
    LineKind kind() const override
    {
        return address_.kind == NetworkAddress::Kind::modbus_tcp ? LineKind::modbus_tcp : LineKind::rtu_over_tcp;
    }
    // Why a frame cannot go now, or null.
    const char *notSent() const override;
    // Whether the wire bytes of Modbus TCP are worth a note (in note()):
    // only when somebody reads the trace.
    void setTraced(bool traced) override { traced_ = traced; }

private:
    void attempt();
    void onConnected();
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onTimeout();
    void onReadyRead();
    void lost(const QString &why);
    bool drain();
    void takeReplies(const char *came, std::size_t size);
    void noteTaken(const modbus::MbapEvent &event);
    void noteGivenUp(const std::optional<modbus::MbapEvent> &event, const QString &when);
    void giveUpHeld(const QString &when);
    bool tracing() const { return traced_; }
    QString name() const;

    QTcpSocket *socket_ = nullptr;
    NetworkAddress address_;
    bool open_ = false;
    bool traced_ = false;
    bool ever_connected_ = false;
    int attempts_ = 0;
    QString last_failure_;
    QTimer connect_timer_;
    QTimer retry_timer_;
    QElapsedTimer since_attempt_;
    // Modbus TCP: its framing. The RTU bytes to read: the frames made of
    // whole Modbus TCP replies, or what RTU over TCP brought.
    modbus::MbapFramer framer_;
    QByteArray rtu_in_;
    // The socket was left unread with its buffer full.
    bool held_back_ = false;
    // A reply begun and then quiet this long is given up, as a frame on the
    // serial line is after its byte timeout.
    static constexpr int quiet_ms = 50;
    QTimer quiet_timer_;
};
