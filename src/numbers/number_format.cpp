#include "number_format.h"

#include <charconv>
#include <cmath>

namespace numbers {

std::string whole_text(std::int64_t value) { return std::to_string(value); }

std::string one_decimal_text(std::int32_t value, std::int32_t divisor)
{
    // Integer arithmetic on value*10/divisor, so that the tie is decided on the
    // exact quotient rather than on its nearest double.
    const std::int64_t numerator = static_cast<std::int64_t>(value) * 10;
    const bool negative = (numerator < 0) != (divisor < 0);
    const std::int64_t n = numerator < 0 ? -numerator : numerator;
    const std::int64_t d = divisor < 0 ? -static_cast<std::int64_t>(divisor) : divisor;
    std::int64_t tenths = n / d;
    const std::int64_t twice_rest = 2 * (n % d);
    if (twice_rest > d || (twice_rest == d && tenths % 2 != 0))
        ++tenths;
    if (tenths == 0)
        return "0";
    std::string text = negative ? "-" : "";
    text += std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        text += '.';
        text += static_cast<char>('0' + tenths % 10);
    }
    return text;
}

std::string general_text(double value)
{
    if (value == 0.0)
        return "0"; // also for -0
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    std::string text(buffer, result.ptr);
    for (char &c : text)
        if (c == 'e')
            c = 'E';
    return text;
}

} // namespace numbers
