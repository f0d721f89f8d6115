#include "register_decoder.h"

#include "number_format.h"

namespace modbus {

using numbers::one_decimal_text;
using numbers::whole_text;
namespace {

// Scale of the drive's fixed-point values.
constexpr std::int32_t current_per_amp = 2000;
constexpr std::int32_t speed_per_rpm = 10;
constexpr std::int32_t counts_per_volt = 327;     // voltage, PWM (per %) and feedforward (per V/KRPM)
constexpr std::int32_t temperature_limit = 32760;

std::string bit_text(std::int32_t flags, int bit) { return whole_text((flags >> bit) & 1); }

} // namespace

std::int16_t signed16(std::int32_t reg) { return static_cast<std::int16_t>(reg > 32767 ? reg - 65536 : reg); }

double signed32_pair(std::int32_t high, std::int32_t low)
{
    const double value = static_cast<double>(high) * 65536.0 + low;
    return high <= 32767 ? value : value - 4294967296.0;
}

std::int16_t temperature16(std::int32_t reg)
{
    return static_cast<std::int16_t>(reg > temperature_limit ? temperature_limit : reg);
}

std::int16_t status_code_for(std::int32_t reg)
{
    switch (reg) {
    case status_running: return 0;
    case 0x10: return 1;
    case 0x20: return 2;
    case 0x11: return 3;
    case 0x12: return 4;
    case 0x13: return 5;
    case 0x14: return 6;
    case 0x15: return 7;
    default: return status_waiting;
    }
}

bool decode_registers(const std::vector<std::int32_t> &r, DriveRegisters &d)
{
    if (r.size() < static_cast<std::size_t>(register_count))
        return false;
    d.modbus_enable = r[reg_modbus_enable];
    d.drive_flags = r[reg_drive_flags];
    d.modbus_speed = signed16(r[reg_modbus_speed]);
    d.modbus_acceleration = r[reg_acceleration];
    d.weak_magnetic_angle = r[reg_weak_magnetic_angle];
    d.speed_kp = r[reg_speed_kp];
    d.speed_ki = r[reg_speed_ki];
    d.position_kp = r[reg_position_kp];
    d.speed_feedforward = r[reg_speed_feedforward];
    d.dir_polarity = r[reg_dir_polarity];
    d.gear_numerator = r[reg_gear_numerator];
    d.gear_denominator = r[reg_gear_denominator];
    d.pulse_count = signed32_pair(r[reg_pulse_count_high], r[reg_pulse_count_low]);
    d.motor_current = signed16(r[reg_motor_current]);
    d.motor_speed = signed16(r[reg_motor_speed]);
    d.motor_voltage = signed16(r[reg_motor_voltage]);
    d.motor_temperature = temperature16(r[reg_motor_temperature]);
    d.motor_pwm = signed16(r[reg_motor_pwm]);
    d.save_flag = r[reg_save_flag];
    d.pulse_total = signed32_pair(r[reg_pulse_total_high], r[reg_pulse_total_low]);
    d.speed_filter = r[reg_speed_filter];
    d.specific_function = r[reg_specific_function];
    return true;
}

std::array<std::string, display_field_count> display_texts(const DriveRegisters &d)
{
    std::array<std::string, display_field_count> t;
    t[show_motor_current] = one_decimal_text(d.motor_current, current_per_amp);
    t[show_motor_temperature] = whole_text(d.motor_temperature);
    t[show_motor_voltage] = one_decimal_text(d.motor_voltage, counts_per_volt);
    t[show_motor_pwm] = one_decimal_text(d.motor_pwm, counts_per_volt);
    t[show_motor_speed] = one_decimal_text(d.motor_speed, speed_per_rpm);
    t[show_run_mode] = bit_text(d.drive_flags, 1);
    t[show_drive_enable] = bit_text(d.drive_flags, 2);
    t[show_direction] = bit_text(d.drive_flags, 3);
    t[show_modbus_enable] = whole_text(d.modbus_enable);
    t[show_enable] = bit_text(d.drive_flags, 0);
    t[show_pulse_count] = whole_text(static_cast<std::int64_t>(d.pulse_count));
    t[show_modbus_speed] = whole_text(d.modbus_speed);
    t[show_acceleration] = whole_text(d.modbus_acceleration);
    t[show_weak_magnetic_angle] = whole_text(d.weak_magnetic_angle);
    t[show_speed_kp] = whole_text(d.speed_kp);
    t[show_speed_ki] = whole_text(d.speed_ki);
    t[show_position_kp] = whole_text(d.position_kp);
    t[show_save_flag] = whole_text(d.save_flag);
    t[show_speed_feedforward] = one_decimal_text(d.speed_feedforward, counts_per_volt);
    t[show_dir_polarity] = whole_text(d.dir_polarity);
    t[show_gear_numerator] = whole_text(d.gear_numerator);
    t[show_gear_denominator] = whole_text(d.gear_denominator);
    t[show_pulse_total] = whole_text(static_cast<std::int64_t>(d.pulse_total));
    t[show_speed_filter] = whole_text(d.speed_filter);
    t[show_specific_function] = whole_text(d.specific_function);
    return t;
}

} // namespace modbus
