#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QModbusTcpServer;
class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;

// Where --listen puts the drive: "tcp://HOST:PORT" (Modbus TCP) or
// "rtu+tcp://HOST:PORT" (RTU frames over a raw TCP connection).
struct ListenAddress {
    bool modbusTcp = false;
    QHostAddress host;
    quint16 port = 0;
    static bool parse(const QString &text, ListenAddress *out, QString *error);
};

// A gateway in front of the simulated line, so that every line fault the
// relay plays reaches the connection as it would reach the pty. Transparent
// (rtu+tcp): the bytes of the connection go to the tool's end of the
// pseudo-terminal and back as they are. Modbus TCP (tcp, with --gateway):
// each request loses its MBAP header and gains a CRC on the way to the line,
// one at a time: the next goes out once the last is answered or the gateway
// has waited its own answer timeout for it. An answer, cut out of the line
// by its length, goes back under the header of the request on the line when
// it comes from that request's unit and function; anything else the line
// carries (a late answer to a request given up, an answer whose CRC fails)
// is dropped, and a request given up gets no reply, as a gateway configured
// to send no exception. A message whose protocol id is not 0 is not Modbus
// and is dropped. One connection at a time: a new one replaces the last, as
// a gateway drops a connection its client has given up.
class RtuOverTcpBridge : public QObject
{
    Q_OBJECT
public:
    explicit RtuOverTcpBridge(QObject *parent = nullptr);
    ~RtuOverTcpBridge() override;

    // `toolPort`: the pty the tool would open; `mute`: take requests and
    // never pass them on, as a peer that accepts and never answers; `pack`:
    // gather what the line carries until it falls quiet, as gateways do,
    // rather than pass on each byte as it comes (the line's --chunks or
    // --burst then say how bytes travel).
    // `answerTimeoutMs`: how long a Modbus TCP gateway waits for the line's
    // answer to a request before it gives the request up.
    bool open(const ListenAddress &address, const QString &toolPort, bool mute, bool pack, int answerTimeoutMs,
              QString *error);
    // Drops the connection and stops listening, so that connecting is
    // refused, until listen() again.
    void unplug();
    bool listen(QString *error);

private:
    void accept();
    void fromTool();
    void fromLine();
    void sendPacked();
    void requestsToLine(const QByteArray &bytes);
    void nextRequestToLine();
    void answersToTool();
    void giveUpRequest();
    void forgetRequests();

    ListenAddress address_;
    bool mute_ = false;
    QTcpServer *server_ = nullptr;
    QPointer<QTcpSocket> client_;
    int line_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    bool pack_ = false;
    QByteArray packed_;
    QTimer *packTimer_ = nullptr;
    // Modbus TCP: what came of a request not yet whole, the line's bytes not
    // yet an answer, the requests waiting for the line, and the one on it.
    struct Request {
        QByteArray header; // transaction and protocol id, as the reply repeats them
        quint8 unit = 0;
        quint8 function = 0;
        QByteArray frame;  // as it goes on the line
    };
    QByteArray mbapIn_;
    QByteArray lineIn_;
    QList<Request> waiting_;
    std::optional<Request> onLine_;
    QTimer *answerTimer_ = nullptr;
};
