#include "receiver_observer.h"

#include <cstdio>

namespace modbus {
namespace {

std::string hex2(std::uint8_t byte)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

const char *exception_name(std::uint8_t code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 0: return "no code came";
    default: return "unknown code";
    }
}

} // namespace

std::string hex_bytes(const std::uint8_t *data, std::size_t size)
{
    std::string text;
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0)
            text += ' ';
        text += hex2(data[i]);
    }
    return text;
}

std::string trace_line(std::int64_t elapsed_ms, const std::string &event)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8lld.%03lld ", static_cast<long long>(elapsed_ms / 1000),
                  static_cast<long long>(elapsed_ms % 1000));
    return stamp + event;
}

std::string describe(const FrameReport &r)
{
    const std::string address = "address " + hex2(r.address);
    switch (r.verdict) {
    case FrameVerdict::decoded:
        return "frame decoded: " + address + ", byte count " + std::to_string(r.byte_count);
    case FrameVerdict::too_short:
        return "frame too short to decode: " + address + ", byte count " + std::to_string(r.byte_count);
    case FrameVerdict::crc_mismatch:
        return "frame CRC mismatch: " + address + ", expected " + hex_bytes(r.expected_crc, 2) + ", got "
               + hex_bytes(r.got_crc, 2);
    case FrameVerdict::other_address:
        return "frame from another address: " + hex2(r.address);
    case FrameVerdict::other_function:
        return "frame with another function: " + address + ", function " + hex2(r.function);
    case FrameVerdict::exception_reply:
        return "frame exception reply: " + address + ", function " + hex2(r.function) + ", code "
               + hex2(r.exception_code) + " (" + exception_name(r.exception_code) + ")";
    case FrameVerdict::cut_by_idle_tick:
        return "frame cut by an idle tick: " + address + ", " + std::to_string(r.bytes) + " bytes";
    case FrameVerdict::before_first_idle:
        return "frame bytes before the first idle tick: " + std::to_string(r.bytes) + " bytes ignored";
    }
    return "frame ?";
}

} // namespace modbus
