#pragma once

namespace modbus {

// Registers of the poll answer, by number.
enum Register : int {
    reg_modbus_enable = 0,
    reg_drive_flags = 1,
    reg_modbus_speed = 2,
    reg_acceleration = 3,
    reg_weak_magnetic_angle = 4,
    reg_speed_kp = 5,
    reg_speed_ki = 6,
    reg_position_kp = 7,
    reg_speed_feedforward = 8,
    reg_dir_polarity = 9,
    reg_gear_numerator = 10,
    reg_gear_denominator = 11,
    reg_pulse_count_low = 12,
    reg_pulse_count_high = 13,
    reg_status = 14,
    reg_motor_current = 15,
    reg_motor_speed = 16,
    reg_motor_voltage = 17,
    reg_motor_temperature = 18,
    reg_motor_pwm = 19,
    reg_save_flag = 20,
    reg_pulse_total_low = 22,
    reg_pulse_total_high = 23,
    reg_speed_filter = 24,
    reg_specific_function = 25,
    // The drive's register map: the poll reads them all, the decoder needs them all.
    register_count = 26
};

} // namespace modbus
