#include "requests.h"

#include "register_map.h"
#include "text_number.h"

#include <cmath>
#include <limits>

namespace modbus {
namespace {

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Register written by each function-06 kind; -1 where the kind uses a function of its own.
constexpr int own_function = -1;
constexpr std::array<int, send_kind_count> kind_register = {
    reg_modbus_enable,   reg_drive_flags,       reg_modbus_speed,     reg_acceleration,
    reg_weak_magnetic_angle, reg_speed_kp,      reg_speed_ki,         reg_position_kp,
    reg_speed_feedforward, reg_dir_polarity,    reg_gear_numerator,   reg_gear_denominator,
    reg_save_flag,       own_function,          own_function,         own_function,
    reg_speed_filter,    reg_specific_function, own_function};

std::array<std::uint8_t, 4> big_endian32(std::uint32_t w)
{
    return {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
            static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
}

} // namespace

std::optional<std::uint8_t> target_address(double number)
{
    const auto address = numbers::rounded_in_range(number, 0, 255);
    if (!address)
        return std::nullopt;
    return static_cast<std::uint8_t>(*address);
}

std::optional<WriteRequest> write_request(int kind, double number)
{
    if (kind < 0 || kind >= send_kind_count)
        return std::nullopt;
    WriteRequest request;
    if (kind_register[kind] != own_function) {
        // -1 and 65535 are the same two bytes: the drive reads them by register type.
        const auto v = numbers::rounded_in_range(number, -32768, 65535);
        if (!v)
            return std::nullopt;
        const auto w = static_cast<std::uint16_t>(*v);
        request.function = function_write_single_register;
        request.payload = {0x00, static_cast<std::uint8_t>(kind_register[kind]),
                           static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        return request;
    }
    switch (kind) {
    case kind_pulse_total:
    case kind_absolute_position: {
        const auto v = numbers::rounded_in_range(number, int32_min, int32_max);
        if (!v)
            return std::nullopt;
        request.function = kind == kind_pulse_total ? function_pulse_total : function_absolute_position;
        request.payload = big_endian32(static_cast<std::uint32_t>(static_cast<std::int32_t>(*v)));
        return request;
    }
    case kind_device_address: {
        const auto v = numbers::rounded_in_range(number, 0, int32_max);
        if (!v)
            return std::nullopt;
        const auto address = static_cast<std::uint8_t>(*v % 256);
        request.function = function_new_address;
        request.payload = {0x00, 0x00, 0x00, address};
        request.new_address = address;
        return request;
    }
    case kind_temperature: {
        // Both bytes from the rounded value, so a fraction never splits them (255.6 -> 01 00).
        const auto v = numbers::rounded_in_range(number, 0, int32_max);
        if (!v)
            return std::nullopt;
        const auto t = static_cast<std::uint16_t>(*v % 65536);
        request.function = function_temperature;
        request.payload = {0x00, 0x00, static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
        return request;
    }
    default:
        return std::nullopt;
    }
}

WriteCheck check_write(std::string_view address_text, int kind, std::string_view data_text)
{
    WriteCheck check;
    const auto refuse = [&check](WriteCheck::Box box, const char *why) {
        check.refused = box;
        check.why = why;
        check.address.reset();
        check.request.reset();
        return check;
    };
    // A box without a number reads as 0: for the address that is the broadcast,
    // reaching every drive on the bus; for the value it writes 0 ("modbus
    // enable" 0 switches Modbus off). Only a typed 0 may do either.
    if (!numbers::begins_with_number(address_text))
        return refuse(WriteCheck::Box::address, "No address in the box; nothing is sent");
    check.address = target_address(numbers::leading_number(address_text));
    if (!check.address)
        return refuse(WriteCheck::Box::address, address_out_of_range);
    if (!numbers::begins_with_number(data_text))
        return refuse(WriteCheck::Box::data, "No number in the box; not sent");
    check.request = write_request(kind, numbers::leading_number(data_text));
    if (!check.request)
        return refuse(WriteCheck::Box::data, "Value out of range for this parameter; not sent");
    // A drive moved to address 0 answers no poll any more.
    if (check.request->new_address && *check.request->new_address == 0)
        return refuse(WriteCheck::Box::data, "New address 0 would leave the drive unreachable; not sent");
    return check;
}

} // namespace modbus
