#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace numbers {

// The number a text begins with: optional sign, digits, fraction and exponent;
// blanks are skipped, reading stops at the first character that does not fit,
// and a text that does not begin with a number gives 0. Overflow gives +-inf.
double leading_number(std::string_view text);

// Whether the text begins with a number (blanks skipped), that is whether
// leading_number reads one rather than falling back to 0.
bool begins_with_number(std::string_view text);

// What a box holds for a value sent to the drive: one number, with nothing
// but blanks around it, read as leading_number reads it (sign, fraction,
// exponent). "12abc", "1,5", "0x1" and "1 2 3" hold more than a number,
// since the leading number of each is not what was typed.
struct BoxNumber {
    enum class Holds { nothing, number, more_than_a_number };
    Holds holds = Holds::nothing;
    double value = 0.0;  // for a number; +-inf when it overflows
    bool whole = false;  // the number as written has no fraction (2, 2.0, 2e0; not 2.5, 1e-400)
};
BoxNumber box_number(std::string_view text);

// The whole text as a number, surrounding blanks allowed (" 5" after an
// address change); nothing when any other character is left over or the value
// is not finite.
std::optional<double> whole_number(std::string_view text);

// Nearest integer, an exact half going to the even neighbour.
double round_half_even(double value);

// round_half_even(value) when it lies in [low, high], else nothing.
std::optional<std::int64_t> rounded_in_range(double value, std::int64_t low, std::int64_t high);

// A value label read back as a number: the leading number rounded half to
// even; nothing when that does not fit a signed 32-bit value.
std::optional<std::int32_t> label_value(std::string_view text);

} // namespace numbers
