#pragma once

#include "line.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

// What the system knows of one serial port, for the port list's tooltips.
struct SerialPortInfo {
    QString portName;        // "ttyUSB0", "COM3"
    QString systemLocation;  // what opens it: "/dev/ttyUSB0", "\\.\COM3"
    QString description;
    QString manufacturer;
    QString serialNumber;
};

// One serial device, held for this program alone, with bytes moved in and
// out without blocking. One back-end per platform implements it, chosen at
// build time; nothing above it knows which. Nothing watches the device: it is
// read when its owner asks, so bytes arriving wake nobody unless the owner
// watches readableHandle() for a while. It emits none of Line's signals.
class SerialLine : public Line
{
    Q_OBJECT
public:
    explicit SerialLine(QObject *parent = nullptr);
    ~SerialLine() override;

    bool open(const QString &device, const LineSettings &settings, QString *why) override;
    bool isOpen() const override;
    bool apply(const LineSettings &settings) override;
    void close() override;

    // `part` and `refused` when the driver's transmit queue is (nearly) full.
    Sent write(const char *bytes, int size, int *taken) override;
    int read(char *into, int max) override;

    // A USB adapter's latency timer.
    int adapterLatencyMs() const override;

    // A descriptor that the event loop can watch for received bytes (a
    // QSocketNotifier of type Read), -1 where the platform offers none; the
    // owner then looks by the clock alone. Valid while the line is open.
    qintptr readableHandle() const override;
    // What went wrong on the line that the reads and writes themselves do
    // not say: bytes damaged or lost on their way in, as the driver flags
    // them, and why a line was given up. A set of these bits.
    enum Error : unsigned {
        overrun = 1u << 0,         // the UART lost bytes: nothing read them in time
        input_overflow = 1u << 1,  // the driver's receive buffer was full
        framing = 1u << 2,
        parity = 1u << 3,
        line_break = 1u << 4,
        write_timed_out = 1u << 5,   // a frame did not go out in time
        request_not_returned = 1u << 6,  // the driver kept a cancelled request
    };
    // The errors seen since the last call; also after the line was given up,
    // so that the reason can be told.
    unsigned takeErrors() override;

    LineKind kind() const override { return LineKind::serial; }
    const char *notSent() const override { return nullptr; }
    QString lastFailure() const override { return {}; }
    void setTraced(bool) override {}

    // The errors in `errors`, in the trace's words.
    static QString errorText(unsigned errors)
    {
        static const std::pair<Error, const char *> texts[] = {
            {overrun, "overrun (bytes lost)"},
            {input_overflow, "receive buffer full (bytes lost)"},
            {framing, "framing error"},
            {parity, "parity error"},
            {line_break, "break"},
            {write_timed_out, "a frame did not go out in time"},
            {request_not_returned, "the driver did not give back a cancelled request"},
        };
        QStringList said;
        for (const auto &[error, text] : texts)
            if (errors & error)
                said << QLatin1String(text);
        return said.join(QLatin1String(", "));
    }

    // The serial ports the system lists, in the port list's order.
    static QList<SerialPortInfo> systemPorts();
#ifndef Q_OS_WIN
    // That order on Linux, by device name ("ttyUSB0"): USB and ACM adapters
    // first, then the rest, each by name with numbers by their value.
    static bool listedBefore(const QString &a, const QString &b);
#endif

private:
    struct Backend;
    std::unique_ptr<Backend> d_;
};
