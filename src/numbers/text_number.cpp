#include "text_number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace numbers {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A clean "[-]digits[.digits][e[-]digits]" text, already validated.
struct Scanned {
    std::string text;
    bool negative = false;
    int integer_digits = 0;       // significant, leading zeros dropped
    int fraction_zeros = 0;       // zeros before the first significant fraction digit
    bool any_significant = false;
    long exponent = 0;
    // Place of the lowest nonzero digit written (0 units, -1 tenths, ...),
    // before the exponent; meaningful only with any_significant.
    long lowest_nonzero_place = 0;
};

double to_double(const Scanned &s)
{
    double value = 0.0;
    const char *first = s.text.data();
    const char *last = first + s.text.size();
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; tell overflow from underflow by magnitude.
        const long magnitude = s.integer_digits > 0 ? s.integer_digits - 1 + s.exponent
                                                    : s.exponent - s.fraction_zeros - 1;
        value = (s.any_significant && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
        if (s.negative)
            value = -value;
    }
    return value;
}

// Reads a number from `text` starting at `pos`. When `skip_blanks` is set,
// blanks inside the number are passed over. Returns the position after the
// last character used, or nothing when no digit was found.
std::optional<std::size_t> scan_number(std::string_view text, std::size_t pos, bool skip_blanks, Scanned &out)
{
    auto skip = [&](std::size_t p) {
        while (skip_blanks && p < text.size() && is_blank(text[p]))
            ++p;
        return p;
    };
    pos = skip(pos);
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        out.negative = text[pos] == '-';
        if (out.negative)
            out.text += '-';
        pos = skip(pos + 1);
    }
    int mantissa_digits = 0;
    bool leading = true;
    long integer_count = 0;
    long last_nonzero_integer = -1;
    while (pos < text.size() && is_digit(text[pos])) {
        out.text += text[pos];
        if (text[pos] != '0' || !leading) {
            leading = false;
            ++out.integer_digits;
            out.any_significant = true;
        }
        if (text[pos] != '0')
            last_nonzero_integer = integer_count;
        ++integer_count;
        ++mantissa_digits;
        pos = skip(pos + 1);
    }
    if (last_nonzero_integer >= 0)
        out.lowest_nonzero_place = integer_count - 1 - last_nonzero_integer;
    if (pos < text.size() && text[pos] == '.') {
        std::size_t p = skip(pos + 1);
        std::string fraction;
        bool zeros = true;
        long lowest_nonzero_fraction = 0;
        while (p < text.size() && is_digit(text[p])) {
            fraction += text[p];
            if (text[p] != '0')
                zeros = false, out.any_significant = true,
                lowest_nonzero_fraction = -static_cast<long>(fraction.size());
            else if (zeros)
                ++out.fraction_zeros;
            ++mantissa_digits;
            p = skip(p + 1);
        }
        if (mantissa_digits > 0) {
            if (lowest_nonzero_fraction < 0)
                out.lowest_nonzero_place = lowest_nonzero_fraction;
            if (!fraction.empty()) {
                if (out.text.empty() || out.text == "-")
                    out.text += '0';
                out.text += '.';
                out.text += fraction;
            }
            pos = p;
        }
    }
    if (mantissa_digits == 0)
        return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        std::size_t p = skip(pos + 1);
        bool exponent_negative = false;
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
            exponent_negative = text[p] == '-';
            p = skip(p + 1);
        }
        std::string digits;
        long exponent = 0;
        while (p < text.size() && is_digit(text[p])) {
            digits += text[p];
            if (exponent < 100000)
                exponent = exponent * 10 + (text[p] - '0');
            p = skip(p + 1);
        }
        if (!digits.empty()) {
            out.exponent = exponent_negative ? -exponent : exponent;
            out.text += 'e';
            out.text += std::to_string(out.exponent);
            pos = p;
        }
    }
    return pos;
}

} // namespace

double leading_number(std::string_view text)
{
    Scanned scanned;
    if (!scan_number(text, 0, true, scanned))
        return 0.0;
    return to_double(scanned);
}

bool begins_with_number(std::string_view text)
{
    Scanned scanned;
    return scan_number(text, 0, true, scanned).has_value();
}

BoxNumber box_number(std::string_view text)
{
    BoxNumber box;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    const std::string_view core = text.substr(begin, end - begin);
    Scanned scanned;
    const auto used = scan_number(core, 0, false, scanned);
    if (!used) {
        // "- 5" and "1 2 3" begin with a number only when blanks inside count.
        if (begins_with_number(core))
            box.holds = BoxNumber::Holds::more_than_a_number;
        return box;
    }
    if (*used != core.size()) {
        box.holds = BoxNumber::Holds::more_than_a_number;
        return box;
    }
    box.holds = BoxNumber::Holds::number;
    box.value = to_double(scanned);
    box.whole = !scanned.any_significant || scanned.lowest_nonzero_place + scanned.exponent >= 0;
    return box;
}

std::optional<double> whole_number(std::string_view text)
{
    const BoxNumber box = box_number(text);
    if (box.holds != BoxNumber::Holds::number || !std::isfinite(box.value))
        return std::nullopt;
    return box.value;
}

double round_half_even(double value)
{
    if (!std::isfinite(value))
        return value;
    const double floor = std::floor(value);
    const double excess = value - floor; // exact for every double
    if (excess > 0.5)
        return floor + 1.0;
    if (excess < 0.5)
        return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

std::optional<std::int64_t> rounded_in_range(double value, std::int64_t low, std::int64_t high)
{
    const double rounded = round_half_even(value);
    if (!(rounded >= static_cast<double>(low) && rounded <= static_cast<double>(high)))
        return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

std::optional<std::int32_t> label_value(std::string_view text)
{
    const auto value = rounded_in_range(leading_number(text), std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
    if (!value)
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

} // namespace numbers
