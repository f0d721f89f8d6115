#pragma once

#include <string>
#include <string_view>

namespace modbus {

// Text from a file or from a drive, made safe to print on a terminal or show
// in a dialog: every control character (C0, DEL, C1) and every byte that is
// not part of well-formed UTF-8 becomes a visible "\x1b", so that an escape
// sequence in a file can neither hide nor rewrite what is printed after it.
// Printable UTF-8 stays as it is.
std::string visible_text(std::string_view text);

} // namespace modbus
