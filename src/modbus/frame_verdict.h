#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modbus {

// What became of a run of bytes from the line, as the receiver saw it. Every
// byte the receiver is given belongs to exactly one verdict; only
// write_unanswered covers no bytes.
enum class FrameVerdict {
    decoded,            // an answer to the poll from the box's address, CRC matched, handed on
    too_short,          // CRC matched, but short of registers at the end of the map
    crc_mismatch,       // a whole frame from the box's address whose CRC did not match
    incomplete,         // a frame from the box's address that stopped short: the line fell
                        // quiet, or the next frame began before its last byte
    other_address,      // a whole frame, CRC matched, from another address
    other_function,     // from the box's address, with a function whose frames it cannot size
    exception_reply,    // function code with the top bit set, CRC matched
    write_acknowledged, // the drive's echo of the write just sent
    write_unmatched,    // a write's reply, CRC matched, that echoes no write just sent
    write_unanswered,   // a write brought no reply within its read cycle
    noise,              // bytes that begin no frame
    before_first_request, // bytes left from before the port opened, or before the
                          // first request or quiet line after it
    request_echo,       // the request just sent, back byte for byte: the adapter's echo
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
    // Bytes of the line that the verdict covers.
    std::size_t bytes = 0;
    // The length the frame's own header gave it; 0 while the header was not all there.
    std::size_t frame_length = 0;
    // For decoded and too_short: the registers the frame carried, high byte * 256 + low byte.
    std::vector<std::int32_t> registers;
};

// One line of text for a verdict, as the line trace prints it. Every line
// but write_unanswered's ends with the bytes it covers: "57 bytes", or
// "20 of 57 bytes" for a frame cut short.
std::string describe(const FrameReport &report);

} // namespace modbus
