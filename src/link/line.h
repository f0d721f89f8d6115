#pragma once

#include <QObject>
#include <QString>

#include <memory>

struct LineSettings {
    enum class Parity { none, even, odd, mark, space };
    enum class StopBits { one, one_and_half, two };
    qint32 baud = 9600;
    Parity parity = Parity::none;
    int data_bits = 8;
    StopBits stop_bits = StopBits::one;
};

enum class LineKind { serial, modbus_tcp, rtu_over_tcp };

// What a port opens: a serial device, or a gateway on the network named
// "tcp://HOST[:PORT]" or "rtu+tcp://HOST:PORT". Either way RTU frames go in
// and out without blocking, so that everything above sees one line. A
// network line is open from the moment it starts connecting; it says when
// bytes arrive, when its first connection failed, and what befell the
// connection, through the signals below. A serial line says nothing: it is
// read when its owner asks, or watched through readableHandle().
class Line : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens `device` with `settings`; on failure returns false and the reason
    // in the operator's words.
    virtual bool open(const QString &device, const LineSettings &settings, QString *why) = 0;
    virtual bool isOpen() const = 0;
    // Changes the settings of the open line.
    virtual bool apply(const LineSettings &settings) = 0;
    virtual void close() = 0;

    enum class Sent { whole, part, refused, gone };
    // Hands bytes on: all of them, a first part (the driver's queue was
    // nearly full: `taken` says how many), none (queue full, or not
    // connected), or none because the device has gone away.
    virtual Sent write(const char *bytes, int size, int *taken) = 0;
    // Takes what waits, up to `max` bytes: the count, 0 for none, -1 once
    // the device has gone away.
    virtual int read(char *into, int max) = 0;

    // How long the adapter may hold received bytes back before handing them
    // on, where the system tells; 0 otherwise.
    virtual int adapterLatencyMs() const = 0;
    // What the event loop can watch for received bytes, -1 for none: the
    // owner then looks by the clock alone, or waits for arrived().
    virtual qintptr readableHandle() const = 0;
    // The line's errors since last asked (SerialLine::Error bits).
    virtual unsigned takeErrors() = 0;

    virtual LineKind kind() const = 0;
    bool isNetwork() const { return kind() != LineKind::serial; }
    // Why a frame cannot go now, beyond a full queue: "connecting",
    // "reconnecting"; null otherwise.
    virtual const char *notSent() const = 0;
    // Why the connection was lost or its last attempt failed; empty for a
    // serial line.
    virtual QString lastFailure() const = 0;
    // Notes on the wire bytes, besides the connection's events, are only
    // worth making when somebody reads the trace.
    virtual void setTraced(bool traced) = 0;

signals:
    // Bytes wait to be read.
    void arrived();
    // The first connection could not be made; the line is closed.
    void failed(const QString &why);
    // A connection that was made is gone, for this reason; a new one is being made.
    void connectionLost(const QString &why);
    // What happened to the connection, and the wire bytes, for the line trace.
    void note(const QString &text);
};

// The line that opens `device`: a gateway's for "tcp://" and "rtu+tcp://",
// else a serial device's. Null, with the reason in `why`, for a gateway in a
// build without network transports.
std::unique_ptr<Line> make_line(const QString &device, QString *why);
// Whether make_line(device) makes a line of the same class as `line`, which
// can then open it in turn.
bool opens_alike(const Line &line, const QString &device);

