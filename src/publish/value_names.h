#pragma once

#include "register_decoder.h"

#include <array>

// What a decoded value is called outside the window: a key that stays put for
// programs, and the caption and unit the window shows beside it.
struct ValueName {
    const char *key;
    const char *caption;
    const char *unit;
};

// In the order of modbus::DisplayField.
extern const std::array<ValueName, modbus::display_field_count> value_names;
