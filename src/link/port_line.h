#pragma once

#include "serial_line.h"

#include <QObject>
#include <QString>

class NetworkLine;

// What a port opens: a serial device, or a gateway on the network named
// "tcp://HOST[:PORT]" or "rtu+tcp://HOST:PORT". Either way RTU frames go in
// and out as SerialLine moves them, so that everything above sees one line.
// A network line is open from the moment it starts connecting; it says when
// bytes arrive, when its first connection failed, and what befell the
// connection, through the signals below. A serial line says nothing.
class PortLine : public QObject
{
    Q_OBJECT
public:
    using Sent = SerialLine::Sent;

    explicit PortLine(QObject *parent = nullptr);
    ~PortLine() override;

    bool open(const QString &device, const LineSettings &settings, QString *why);
    bool isOpen() const;
    bool apply(const LineSettings &settings);
    void close();
    Sent write(const char *bytes, int size, int *taken);
    int read(char *into, int max);
    int adapterLatencyMs() const;
    // What the event loop can watch for a serial line's received bytes, -1
    // for none; a network line says so itself, with arrived().
    qintptr readableHandle() const;
    // The serial line's errors since last asked (SerialLine::Error); a
    // network line has none of its own.
    unsigned takeErrors() { return isNetwork() ? 0 : serial_.takeErrors(); }

    enum class Kind { serial, modbus_tcp, rtu_over_tcp };
    // What the line opened last is.
    Kind kind() const { return kind_; }
    bool isNetwork() const { return kind_ != Kind::serial; }
    // Why a frame cannot go now, beyond a full queue: "connecting",
    // "reconnecting"; null otherwise.
    const char *notSent() const;
    // Why a network line's connection was lost or its last attempt failed;
    // empty for a serial line.
    QString networkFailure() const;

    // Notes on a network line's wire bytes, besides its connection's events.
    void setTraced(bool traced);

    static QList<SerialPortInfo> systemPorts() { return SerialLine::systemPorts(); }

signals:
    void arrived();
    void failed(const QString &why);
    // A network line's connection that was made is gone, for this reason.
    void connectionLost(const QString &why);
    void note(const QString &text);

private:
    SerialLine serial_;
    NetworkLine *network_ = nullptr;
    bool network_open_ = false;
    Kind kind_ = Kind::serial;
    bool traced_ = false;
};
