#pragma once

#include "receiver.h"
#include "serial_port_control.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

// Brings the drive's bytes from the port to the receiver. It tells the port
// what to expect (the reply to the request just sent, or the rest of a frame
// begun), so that the port looks at the line only when those bytes may be
// there, and runs its byte timer while a frame is open, to give it up when the
// line has been quiet for the byte timeout. Between answers, and with the
// port closed, nothing wakes at all.
class ReceivePath
{
public:
    using Reports = modbus::ModbusReceiver::Reports;

    // Quiet inside a frame for longer than this gives the frame up.
    static constexpr int byte_timeout_floor_ms = 50;
    // The byte timeout for an adapter that holds received bytes up to
    // `adapter_latency_ms` (0 when the system does not tell).
    static int byte_timeout_for(int adapter_latency_ms);

    ReceivePath(SerialPortControl &port, modbus::ModbusReceiver &receiver);

    // Runs out when the line has been quiet for the byte timeout inside a frame.
    QTimer &byte_timer() { return byte_timer_; }
    int byte_timeout_ms() const { return byte_timeout_ms_; }

    // The port has just opened: the receiver starts as it did at the first
    // open, and what already waits on the port (answers a drive sent
    // before this run asked for anything) is read into `stale` and judged.
    Reports opened(QByteArray &stale);
    // Takes what waits on the port; `bytes` gets what was read. With
    // `byte_timer_ran_out` and nothing waiting, the open frame is given up.
    Reports take(QByteArray &bytes, bool byte_timer_ran_out);
    // A request is about to go over a gateway: what waits on the port came
    // before it and is judged now, into `bytes`, and a frame those bytes
    // leave open is given up, so that none of them is taken for its answer.
    Reports before_request(QByteArray &bytes);
    // A frame went to the line.
    Reports sent(const QByteArray &frame);
    // The port closed or was lost: what the receiver holds is judged as it
    // stands, and a write still open went unanswered.
    Reports closed();
    // What to wake for next; after every one of the calls above.
    void rearm();

private:
    SerialPortControl &port_;
    modbus::ModbusReceiver &receiver_;
    QTimer byte_timer_;
    QElapsedTimer since_bytes_;  // since the last bytes were read
    int byte_timeout_ms_ = byte_timeout_floor_ms;
};
