#include "line_format.h"

#include <cstdio>

namespace line_format {

std::string hex_bytes(const std::uint8_t *data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0)
            text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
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

} // namespace line_format
