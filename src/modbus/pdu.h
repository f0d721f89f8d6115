#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace modbus {

constexpr std::uint8_t function_read_holding_registers = 0x03;
constexpr std::uint8_t function_write_single_register = 0x06;
// The drive's own function codes: writes whose reply echoes the request.
constexpr std::uint8_t function_pulse_total = 0x78;
constexpr std::uint8_t function_temperature = 0x79;
constexpr std::uint8_t function_new_address = 0x7A;
constexpr std::uint8_t function_absolute_position = 0x7B;

// Set in the function code of an exception reply, over the function refused.
constexpr std::uint8_t function_exception_bit = 0x80;

constexpr bool is_exception(std::uint8_t function) { return (function & function_exception_bit) != 0; }
constexpr std::uint8_t exception_of(std::uint8_t function)
{
    return static_cast<std::uint8_t>(function | function_exception_bit);
}
// The function an exception reply refuses; any other function as it is.
constexpr std::uint8_t refused_function(std::uint8_t function)
{
    return static_cast<std::uint8_t>(function & ~function_exception_bit);
}

constexpr bool is_write_function(std::uint8_t function)
{
    return function == function_write_single_register
        || (function >= function_pulse_total && function <= function_absolute_position);
}
// The functions this tool sends: only their replies can be sized on a serial line.
constexpr bool is_sent_function(std::uint8_t function)
{
    return function == function_read_holding_registers || is_write_function(function);
}

// What the drive's exception code says, in the protocol's words; nothing
// for a code it does not define.
const char *exception_meaning(std::uint8_t code);

// An RTU frame is the PDU with the address before it and the CRC after it.
constexpr std::size_t crc_length = 2;
constexpr std::size_t rtu_frame_length(std::size_t pdu_length) { return 1 + pdu_length + crc_length; }
constexpr std::size_t exception_pdu_length = 2;  // function | 0x80, code
constexpr std::size_t write_pdu_length = 5;      // function and four bytes: every request this tool sends
constexpr std::size_t request_size = rtu_frame_length(write_pdu_length);
constexpr std::size_t write_length = request_size;  // a write's reply echoes it
constexpr std::size_t exception_length = rtu_frame_length(exception_pdu_length);

// Standard functions whose reply carries a byte count after the function.
constexpr bool counts_bytes(std::uint8_t function)
{
    return function == 0x01 || function == 0x02 || function == 0x03 || function == 0x04 || function == 0x17;
}
// Standard writes whose reply is a fixed 5-byte PDU.
constexpr bool fixed_write_reply(std::uint8_t function)
{
    return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
}

// The length of a reply's PDU, function code onward, by the standard rule
// for its function (`byte_count` is the byte after a function that counts
// bytes); 0 for a function the standard does not size, such as the drive's
// own, whose reply is as long as the request.
constexpr std::size_t pdu_length(std::uint8_t function, std::size_t byte_count)
{
    if (is_exception(function))
        return exception_pdu_length;
    if (counts_bytes(function))
        return 2 + byte_count;
    if (fixed_write_reply(function))
        return write_pdu_length;
    return 0;
}

// The registers of a read answer as the receiver reads them: whole ones,
// max(1, ceil(N / 2)), so an odd byte count brings one byte more.
constexpr std::size_t registers_read(int byte_count)
{
    return byte_count <= 1 ? 1 : static_cast<std::size_t>((byte_count + 1) / 2);
}

constexpr std::size_t unsized = static_cast<std::size_t>(-1);

// The one length rule of the replies this tool can be sent on a serial
// line: of the functions it sends, and their exceptions. `byte_count`
// counts only for a read answer. `unsized` for any other function.
constexpr std::size_t reply_frame_length(std::uint8_t function, int byte_count)
{
    if (function == function_read_holding_registers)
        return rtu_frame_length(pdu_length(function, 2 * registers_read(byte_count)));
    if (is_write_function(function))
        return write_length;
    if (is_exception(function) && is_sent_function(refused_function(function)))
        return exception_length;
    return unsized;
}

// The same rule for a frame whose first `have` bytes are at `frame`: 0 while
// its header is not all there.
constexpr std::size_t reply_frame_length(const std::uint8_t *frame, std::size_t have)
{
    if (have < 2 || (frame[1] == function_read_holding_registers && have < 3))
        return 0;
    return reply_frame_length(frame[1], frame[1] == function_read_holding_registers ? frame[2] : 0);
}

// A request frame as it went or goes on the line, CRC included, and the
// reply it asks for.
class Request
{
public:
    // The frame as sent; of a longer one only its first request_size bytes are kept.
    static Request of(const std::uint8_t *frame, std::size_t size);

    const std::uint8_t *data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }
    std::uint8_t address() const { return size_ > 0 ? bytes_[0] : 0; }
    std::uint8_t function() const { return size_ > 1 ? bytes_[1] : 0; }
    bool is_write() const { return size_ == write_length && is_write_function(function()); }

    // The length of its reply frame; 0 for a request whose reply cannot be sized.
    std::size_t reply_length() const { return reply_length_; }
    // Whether a frame from `address` with `function`, as long as its header
    // says, is the reply it asks for (or the drive's exception).
    bool answered_by(std::uint8_t address, std::uint8_t function, std::size_t length) const;

    // Set for a device-address change: the address the drive answers at next.
    std::optional<std::uint8_t> new_address;

private:
    std::array<std::uint8_t, request_size> bytes_{};
    std::size_t size_ = 0;
    std::size_t reply_length_ = 0;
};

// A request of the address, function and four bytes, with its CRC.
Request make_request(std::uint8_t address, std::uint8_t function, const std::array<std::uint8_t, 4> &payload);

} // namespace modbus
