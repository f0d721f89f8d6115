#include "frame_verdict.h"

#include "line_format.h"
#include "pdu.h"

#include <cstdio>

namespace modbus {
namespace {

std::string hex2(std::uint8_t byte) { return line_format::hex_bytes(&byte, 1); }

// In the words the window marks a refused write with.
const char *exception_name(std::uint8_t code)
{
    const char *meaning = exception_meaning(code);
    return meaning ? meaning : "unknown code";
}

std::string count(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

} // namespace

std::string describe(const FrameReport &r)
{
    const std::string address = "address " + hex2(r.address);
    const std::string function = ", function " + hex2(r.function);
    const std::string bytes = ", " + count(r.bytes, "byte", "bytes");
    switch (r.verdict) {
    case FrameVerdict::decoded:
        return "frame decoded: " + address + ", byte count " + std::to_string(r.byte_count) + bytes;
    case FrameVerdict::too_short:
        return "frame too short to decode: " + address + ", byte count " + std::to_string(r.byte_count) + bytes;
    case FrameVerdict::crc_mismatch:
        return "frame CRC mismatch: " + address + function + ", expected " + line_format::hex_bytes(r.expected_crc, 2)
               + ", got " + line_format::hex_bytes(r.got_crc, 2) + bytes;
    case FrameVerdict::incomplete:
        if (r.frame_length == 0)
            return "frame incomplete: " + address + (r.bytes >= 2 ? function : std::string())
                   + ", too short to tell its length" + bytes;
        return "frame incomplete: " + address + function + ", " + std::to_string(r.bytes) + " of "
               + count(r.frame_length, "byte", "bytes");
    case FrameVerdict::other_address:
        return "frame from another address: " + hex2(r.address) + function + bytes;
    case FrameVerdict::other_function:
        return "frame with another function: " + address + function + bytes;
    case FrameVerdict::exception_reply:
        return "frame exception reply: " + address + function + ", code " + hex2(r.exception_code) + " ("
               + exception_name(r.exception_code) + ")" + bytes;
    case FrameVerdict::write_acknowledged:
        return "frame acknowledges the write: " + address + function + ", its echo" + bytes;
    case FrameVerdict::write_unmatched:
        return "frame write reply that echoes no write sent: " + address + function + bytes;
    case FrameVerdict::write_unanswered:
        return "write unanswered: " + address + function + ", no reply within its read cycle";
    case FrameVerdict::noise:
        return "line noise: " + count(r.bytes, "byte", "bytes") + " that begin no frame";
    case FrameVerdict::before_first_request:
        return "frame bytes from before the first request: " + count(r.bytes, "byte", "bytes") + " ignored";
    case FrameVerdict::request_echo:
        return "frame echoes the request just sent: " + address + function + bytes;
    }
    return "frame ?";
}

} // namespace modbus
