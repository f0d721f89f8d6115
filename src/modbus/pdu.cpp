#include "pdu.h"

#include "crc16.h"

#include <algorithm>

namespace modbus {

const char *exception_meaning(std::uint8_t code)
{
    switch (code) {
    case 0x01: return "illegal function";
    case 0x02: return "illegal data address";
    case 0x03: return "illegal data value";
    case 0x04: return "slave device failure";
    case 0x05: return "acknowledge";
    case 0x06: return "slave device busy";
    case 0x08: return "memory parity error";
    case 0x0A: return "gateway path unavailable";
    case 0x0B: return "gateway target device failed to respond";
    default: return nullptr;
    }
}

Request Request::of(const std::uint8_t *frame, std::size_t size)
{
    Request r;
    r.size_ = std::min(size, r.bytes_.size());
    std::copy(frame, frame + r.size_, r.bytes_.begin());
    if (size != request_size)
        return r;
    if (frame[1] == function_read_holding_registers) {
        const int byte_count = 2 * (frame[4] * 256 + frame[5]);
        r.reply_length_ = byte_count <= 255 ? reply_frame_length(frame[1], byte_count) : 0;
    } else if (is_write_function(frame[1])) {
        r.reply_length_ = write_length;
    }
    return r;
}

bool Request::answered_by(std::uint8_t from, std::uint8_t function, std::size_t length) const
{
    if (reply_length_ == 0 || from != address())
        return false;
    if (function == exception_of(this->function()))
        return length == exception_length;
    return function == this->function() && length == reply_length_;
}

Request make_request(std::uint8_t address, std::uint8_t function, const std::array<std::uint8_t, 4> &payload)
{
    std::array<std::uint8_t, request_size> frame{address, function, payload[0], payload[1], payload[2], payload[3]};
    std::uint8_t hi = crc_start;
    std::uint8_t lo = crc_start;
    for (std::size_t i = 0; i + crc_length < request_size; ++i)
        crc16_step(frame[i], hi, lo);
    frame[request_size - 2] = hi;
    frame[request_size - 1] = lo;
    return Request::of(frame.data(), frame.size());
}

} // namespace modbus
