#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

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
// and each answer, cut out of the line by its length, goes back under the
// header of the oldest request not yet answered, as a gateway that pairs
// answers with requests in order; an answer whose CRC fails is dropped, as a
// gateway drops it. One connection at a time: a new one replaces the last,
// as a gateway drops a connection its client has given up.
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
    bool open(const ListenAddress &address, const QString &toolPort, bool mute, bool pack, QString *error);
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
    void answersToTool();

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
    // yet an answer, and the headers of the requests awaiting answers.
    QByteArray mbapIn_;
    QByteArray lineIn_;
    QList<QByteArray> awaiting_;
};
