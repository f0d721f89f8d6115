#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The text form of the line trace, shared by the tool and the drive simulator
// so that their traces read side by side. Knows nothing of the protocol.
namespace line_format {

// "01 03 00 00": bytes as the trace and the tests write them.
std::string hex_bytes(const std::uint8_t *data, std::size_t size);

// "  12.345 " + event: a line of the trace, time in seconds since start.
std::string trace_line(std::int64_t elapsed_ms, const std::string &event);

} // namespace line_format
