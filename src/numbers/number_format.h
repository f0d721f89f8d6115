#pragma once

#include <cstdint>
#include <string>

namespace numbers {

// Decimal digits with a leading minus, no grouping or padding.
std::string whole_text(std::int64_t value);

// value / divisor rounded to one decimal, a tie of the exact quotient going to
// the even digit; shortest form ("1.5", "2", "-0.3") and never "-0".
std::string one_decimal_text(std::int32_t value, std::int32_t divisor);

// General numeric form: at most 15 significant digits, whole numbers without a
// decimal point (7 -> "7", 7.5 -> "7.5", -8 -> "-8").
std::string general_text(double value);

} // namespace numbers
