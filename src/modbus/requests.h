#pragma once

#include "pdu.h"
#include "register_map.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace modbus {

// Positions of the send-kind list; the position is the kind.
enum SendKind : int {
    kind_modbus_enable = 0,
    kind_enable,
    kind_speed,
    kind_acceleration,
    kind_weak_magnetic_angle,
    kind_speed_kp,
    kind_speed_ki,
    kind_position_kp,
    kind_speed_feedforward,
    kind_dir_polarity,
    kind_gear_numerator,
    kind_gear_denominator,
    kind_save,
    kind_pulse_total,
    kind_device_address,
    kind_temperature,
    kind_speed_filter,
    kind_specific_function,
    kind_absolute_position,
    send_kind_count
};

// The slave address the address box holds: its whole text, a whole number
// 0..255 (" 5" after an address change, "1e2"), or nothing, with the reason
// in the words the box's tooltip shows. Polls, writes, the address scan and
// the receiver all take the address by this one rule, so that what is polled
// is what is answered.
struct BoxAddress {
    std::optional<std::uint8_t> address;
    const char *why = nullptr;
};
BoxAddress box_address(std::string_view text);

struct WriteRequest {
    std::uint8_t function = 0;
    std::array<std::uint8_t, 4> payload{};
    // Set for a device-address change: the address the drive answers at next.
    std::optional<std::uint8_t> new_address;
};

// The function code and payload that write `number` for `kind`; nothing when
// the value is outside what the kind can carry, or the kind is unknown.
std::optional<WriteRequest> write_request(int kind, double number);
// The same write as the frame that goes to `address`.
Request write_request(std::uint8_t address, const WriteRequest &write);
std::optional<Request> write_request(int kind, std::uint8_t address, double number);

// The poll: `registers` holding registers from the first, the whole map by default.
Request poll_request(std::uint8_t address, std::uint8_t registers = register_count);

// The values a kind can carry (after rounding), lowest and highest.
struct ValueRange {
    std::int64_t low = 0;
    std::int64_t high = 0;
};
std::optional<ValueRange> value_range(int kind);

// The write the Send button asks for, from the texts of the address and data
// boxes as they stand, or which box refuses it and why, in the words its
// tooltip shows. Only a box that holds one number and blanks is sent from.
struct WriteCheck {
    enum class Box { none, address, data };
    Box refused = Box::none;
    std::string why;
    std::optional<std::uint8_t> address;
    std::optional<WriteRequest> request;
};
WriteCheck check_write(std::string_view address_text, int kind, std::string_view data_text);

} // namespace modbus
