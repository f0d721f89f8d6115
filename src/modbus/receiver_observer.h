#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace modbus {

// What became of a candidate frame, as the receiver saw it.
enum class FrameVerdict {
    decoded,            // CRC matched; the answer was handed on
    too_short,          // CRC matched, but too few registers to decode
    crc_mismatch,
    other_address,      // first byte after an idle tick was not the box's address
    other_function,
    exception_reply,    // function code with the top bit set
    cut_by_idle_tick,   // an idle tick fell inside the frame
    before_first_idle,  // bytes that arrived before the first idle tick
};

struct FrameReport {
    FrameVerdict verdict = FrameVerdict::decoded;
    std::uint8_t address = 0;
    std::uint8_t function = 0;
    std::uint8_t exception_code = 0;
    std::int32_t byte_count = 0;
    // CRC bytes in line order: expected as computed, got as received.
    std::uint8_t expected_crc[2] = {0, 0};
    std::uint8_t got_crc[2] = {0, 0};
    // Bytes of the candidate (or ignored bytes) that the verdict covers.
    std::size_t bytes = 0;
};

// Told of every verdict the receiver reaches. The receiver calls it only when
// one is set, so an unobserved line costs a pointer test per frame.
class ReceiverObserver
{
public:
    virtual ~ReceiverObserver() = default;
    virtual void frame_verdict(const FrameReport &report) = 0;
};

// One line of text for a verdict, as the line trace prints it.
std::string describe(const FrameReport &report);

// "01 03 00 00": bytes as the trace and the tests write them.
std::string hex_bytes(const std::uint8_t *data, std::size_t size);

// "  12.345 " + event: a line of the line trace, time in seconds since start.
std::string trace_line(std::int64_t elapsed_ms, const std::string &event);

} // namespace modbus
