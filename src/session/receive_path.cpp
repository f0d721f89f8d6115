#include "receive_path.h"

#include <iterator>
#include <utility>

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

// A drive still answering a run before this one (a restart, a reopen)
// leaves its answers waiting; a flood may leave more than one read holds.
static constexpr int stale_reads = 16;

ReceivePath::Reports ReceivePath::opened(QByteArray &stale)
{
    receiver_.reset();
    byte_timeout_ms_ = byte_timeout_for(port_.adapterLatencyMs());
    since_bytes_.start();
    stale.clear();
    for (int read = 0; read < stale_reads; ++read) {
        const int waiting = port_.InBufferCount();
        if (waiting == 0)
            break;
        stale += port_.InputBytes(waiting);
    }
    receiver_.receive(reinterpret_cast<const std::uint8_t *>(stale.constData()), static_cast<std::size_t>(stale.size()));
    // What came later may begin the answer to the first request.
    return receiver_.line_quiet();
}

ReceivePath::Reports ReceivePath::take(QByteArray &bytes, bool byte_timer_ran_out)
{
    int waiting = port_.InBufferCount();
    if (waiting > 0) {
        bytes.clear();
        since_bytes_.start();
        // A gateway's socket is read to the end, a read buffer at a time:
        // what it still held would wait for the next bytes to come, and be
        // taken for the answer to a later request. It holds a bounded amount.
        Reports reports;
        while (waiting > 0) {
            const QByteArray chunk = port_.InputBytes(waiting);
            bytes += chunk;
            Reports more = receiver_.receive(reinterpret_cast<const std::uint8_t *>(chunk.constData()),
                                             static_cast<std::size_t>(chunk.size()));
            // A serial line is read once: its reports are taken as they are, not copied.
            if (reports.empty())
                reports = std::move(more);
            else
                reports.insert(reports.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            waiting = port_.isNetwork() ? port_.InBufferCount() : 0;
        }
        return reports;
    }
    bytes.clear();
    // The timer runs a byte timeout from the last bytes read, and nothing
    // came since: the line has been quiet that long.
    if (byte_timer_ran_out && receiver_.holds_bytes() && port_.PortOpen())
        return receiver_.line_quiet();
    return {};
}

ReceivePath::Reports ReceivePath::before_request(QByteArray &bytes)
{
    Reports reports = take(bytes, false);
    if (receiver_.holds_bytes() && port_.PortOpen())
        for (const auto &report : receiver_.line_quiet())
            reports.push_back(report);
    return reports;
}

ReceivePath::Reports ReceivePath::sent(const QByteArray &frame)
{
    return receiver_.request_sent(reinterpret_cast<const std::uint8_t *>(frame.constData()),
                                  static_cast<std::size_t>(frame.size()));
}

ReceivePath::Reports ReceivePath::closed()
{
    Reports reports = receiver_.line_closed();
    receiver_.reset();
    return reports;
}

void ReceivePath::rearm()
{
    if (!port_.PortOpen()) {
        byte_timer_.stop();
        return;
    }
    // The rest of a frame begun, and the reply to the request just sent
    // while none of it has come: a read that ended on a frame boundary
    // (the last bytes of an earlier answer) leaves the reply still due.
    // Each keeps a look already due sooner.
    const std::size_t due = receiver_.bytes_due();
    const std::size_t awaited = receiver_.reply_awaited();
    if (due > 0)
        port_.expectMore(static_cast<int>(due));
    if (awaited > 0)
        port_.expectReply(static_cast<int>(awaited));
    if (due == 0 && awaited == 0)
        port_.expectNothing();
    if (receiver_.holds_bytes())
        byte_timer_.start(std::max<qint64>(1, byte_timeout_ms_ - since_bytes_.elapsed()));
    else
        byte_timer_.stop();
}
