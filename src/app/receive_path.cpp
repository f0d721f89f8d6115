#include "receive_path.h"

#include <algorithm>

// 50 ms is three times the 16 ms a USB adapter's latency timer holds bytes by
// default (the Windows driver's setting, and Linux's where low-latency mode is
// refused) and twice the gaps of a network serial server. An adapter that
// tells a longer timer gets twice that and a margin. The read cycle plays no
// part: an answer's length tells where it ends, so one that runs into the
// next cycle is still whole; the byte timeout only decides when an answer
// that stopped short is given up.
int ReceivePath::byte_timeout_for(int adapter_latency_ms)
{
    return std::max(byte_timeout_floor_ms, 2 * adapter_latency_ms + 10);
}

ReceivePath::ReceivePath(SerialPortControl &port, modbus::ModbusReceiver &receiver)
    : port_(port), receiver_(receiver)
{
    byte_timer_.setTimerType(Qt::PreciseTimer);
    byte_timer_.setSingleShot(true);
}

const ReceivePath::Reports &ReceivePath::opened()
{
    byte_timeout_ms_ = byte_timeout_for(port_.adapterLatencyMs());
    since_bytes_.start();
    // Bytes already waiting wait for a quiet spell of their own.
    if (port_.InBufferCount() == 0)
        return receiver_.line_quiet();
    return none_;
}

const ReceivePath::Reports &ReceivePath::take(QByteArray &bytes, bool byte_timer_ran_out)
{
    const int waiting = port_.InBufferCount();
    if (waiting > 0) {
        bytes = port_.InputBytes(waiting);
        since_bytes_.start();
        reply_length_ = 0;
        return receiver_.receive(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
    // The timer runs a byte timeout from the last bytes read, and nothing
    // came since: the line has been quiet that long.
    if (byte_timer_ran_out && receiver_.holds_bytes() && port_.PortOpen())
        return receiver_.line_quiet();
    return none_;
}

const ReceivePath::Reports &ReceivePath::sent(const QByteArray &frame)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.constData());
    const auto size = static_cast<std::size_t>(frame.size());
    reply_length_ = modbus::ModbusReceiver::reply_length(bytes, size);
    return receiver_.request_sent(bytes, size);
}

const ReceivePath::Reports &ReceivePath::closed()
{
    return receiver_.holds_bytes() ? receiver_.line_quiet() : none_;
}

void ReceivePath::rearm()
{
    if (!port_.PortOpen()) {
        byte_timer_.stop();
        return;
    }
    if (const std::size_t due = receiver_.bytes_due())
        port_.expectMore(static_cast<int>(due));
    else if (reply_length_ > 0)
        port_.expectReply(static_cast<int>(reply_length_));
    else
        port_.expectNothing();
    if (receiver_.holds_bytes())
        byte_timer_.start(std::max<qint64>(1, byte_timeout_ms_ - since_bytes_.elapsed()));
    else
        byte_timer_.stop();
}
