#include "value_names.h"

using namespace modbus;

// Captions and units are the window's labels, without their colons and
// brackets; the gear, one caption over two labels there, is two values here.
const std::array<ValueName, display_field_count> value_names = [] {
    std::array<ValueName, display_field_count> n{};
    n[show_motor_current] = {"motor_current", "Current", "A"};
    n[show_motor_temperature] = {"motor_temperature", "Temperature", "℃"};
    n[show_motor_voltage] = {"motor_voltage", "Voltage", "V"};
    n[show_motor_pwm] = {"motor_pwm", "PWM", "%"};
    n[show_motor_speed] = {"motor_speed", "Now Speed", "r/min"};
    n[show_run_mode] = {"run_mode", "Mode", ""};
    n[show_drive_enable] = {"drive_enable", "Enable", ""};
    n[show_direction] = {"direction", "Direction", ""};
    n[show_modbus_enable] = {"modbus_enable", "modbus enable", ""};
    n[show_enable] = {"enable", "EN(enable)", ""};
    n[show_pulse_count] = {"pulse_count", "PU(pulse)", ""};
    n[show_modbus_speed] = {"modbus_speed", "speed", "r/min"};
    n[show_acceleration] = {"acceleration", "Acceleration", "(r/min)/s"};
    n[show_weak_magnetic_angle] = {"weak_magnetic_angle", "Weak magnetic angle", "0.1°"};
    n[show_speed_kp] = {"speed_kp", "Speed loop Kp", ""};
    n[show_speed_ki] = {"speed_ki", "Speed loop Ki", ""};
    n[show_position_kp] = {"position_kp", "Position loop Kp", ""};
    n[show_save_flag] = {"save_flag", "Save", ""};
    n[show_speed_feedforward] = {"speed_feedforward", "Speed feedforward", "V/KRPM"};
    n[show_dir_polarity] = {"dir_polarity", "DIR polarity", ""};
    n[show_gear_numerator] = {"gear_numerator", "Electronic gear numerator", ""};
    n[show_gear_denominator] = {"gear_denominator", "Electronic gear denominator", ""};
    n[show_pulse_total] = {"pulse_total", "ALL_pu", ""};
    n[show_speed_filter] = {"speed_filter", "speed filter", ""};
    n[show_specific_function] = {"specific_function", "specific function", ""};
    return n;
}();
