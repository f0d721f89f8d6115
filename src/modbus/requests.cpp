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

BoxAddress box_address(std::string_view text)
{
    BoxAddress result;
    const numbers::BoxNumber box = numbers::box_number(text);
    // A box without a number would read as 0: the broadcast, which every
    // drive on the bus obeys. Only a typed 0 may reach it.
    if (box.holds == numbers::BoxNumber::Holds::nothing) {
        result.why = "No address in the box; nothing is sent";
        return result;
    }
    // "0x01" would read as 0 and "2.5" round to another drive.
    const auto address = numbers::rounded_in_range(box.value, 0, 255);
    if (box.holds != numbers::BoxNumber::Holds::number || !box.whole || !address) {
        result.why = "Address must be a whole decimal number 0 to 255; nothing is sent";
        return result;
    }
    result.address = static_cast<std::uint8_t>(*address);
    return result;
}

std::optional<ValueRange> value_range(int kind)
{
    if (kind < 0 || kind >= send_kind_count)
        return std::nullopt;
    if (kind_register[kind] != own_function)
        return ValueRange{-32768, 65535};
    switch (kind) {
    case kind_pulse_total:
    case kind_absolute_position:
        return ValueRange{int32_min, int32_max};
    case kind_device_address:
    case kind_temperature:
        return ValueRange{0, int32_max};
    default:
        return std::nullopt;
    }
}

std::optional<WriteRequest> write_request(int kind, double number)
{
    const auto range = value_range(kind);
    if (!range)
        return std::nullopt;
    const auto v = numbers::rounded_in_range(number, range->low, range->high);
    if (!v)
        return std::nullopt;
    WriteRequest request;
    if (kind_register[kind] != own_function) {
        // -1 and 65535 are the same two bytes: the drive reads them by register type.
        const auto w = static_cast<std::uint16_t>(*v);
        request.function = function_write_single_register;
        request.payload = {0x00, static_cast<std::uint8_t>(kind_register[kind]),
                           static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        return request;
    }
    switch (kind) {
    case kind_pulse_total:
    case kind_absolute_position: {
        request.function = kind == kind_pulse_total ? function_pulse_total : function_absolute_position;
        request.payload = big_endian32(static_cast<std::uint32_t>(static_cast<std::int32_t>(*v)));
        return request;
    }
    case kind_device_address: {
        const auto address = static_cast<std::uint8_t>(*v % 256);
        request.function = function_new_address;
        request.payload = {0x00, 0x00, 0x00, address};
        request.new_address = address;
        return request;
    }
    case kind_temperature: {
        // Both bytes from the rounded value, so a fraction never splits them (255.6 -> 01 00).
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
    const auto refuse = [&check](WriteCheck::Box box, std::string why) {
        check.refused = box;
        check.why = std::move(why);
        check.address.reset();
        check.request.reset();
        return check;
    };
    const BoxAddress address = box_address(address_text);
    if (!address.address)
        return refuse(WriteCheck::Box::address, address.why);
    check.address = address.address;
    // The leading number of "0x1" is 0, and "modbus enable" 0 switches
    // Modbus off; a box writes only what it holds whole.
    const numbers::BoxNumber data = numbers::box_number(data_text);
    if (data.holds == numbers::BoxNumber::Holds::nothing)
        return refuse(WriteCheck::Box::data, "No number in the box; not sent");
    if (data.holds == numbers::BoxNumber::Holds::more_than_a_number)
        return refuse(WriteCheck::Box::data, "Only one decimal number may stand in the box (no letters, commas or blanks inside it); not sent");
    check.request = write_request(kind, data.value);
    if (!check.request) {
        const auto range = value_range(kind);
        return refuse(WriteCheck::Box::data, range ? "Value out of range for this parameter (" + std::to_string(range->low)
                                                         + " to " + std::to_string(range->high) + "); not sent"
                                                   : std::string("Unknown parameter; not sent"));
    }
    // A drive moved to address 0 answers no poll any more.
    if (check.request->new_address && *check.request->new_address == 0)
        return refuse(WriteCheck::Box::data, "New address 0 would leave the drive unreachable; not sent");
    return check;
}

Request write_request(std::uint8_t address, const WriteRequest &write)
{
    Request request = make_request(address, write.function, write.payload);
    request.new_address = write.new_address;
    return request;
}

std::optional<Request> write_request(int kind, std::uint8_t address, double number)
{
    const auto write = write_request(kind, number);
    if (!write)
        return std::nullopt;
    return write_request(address, *write);
}

Request poll_request(std::uint8_t address, std::uint8_t registers)
{
    return make_request(address, function_read_holding_registers, {0x00, 0x00, 0x00, registers});
}

} // namespace modbus
