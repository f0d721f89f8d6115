#pragma once

#include "register_map.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace modbus {

// Register 14 value that reports normal running.
constexpr std::int32_t status_running = 0;
// Status code shown for any value the map does not know.
constexpr std::int16_t status_waiting = 8;

struct DriveRegisters {
    std::int32_t modbus_enable = 0;
    std::int32_t drive_flags = 0;
    std::int32_t modbus_speed = 0;
    std::int32_t modbus_acceleration = 0;
    std::int32_t weak_magnetic_angle = 0;
    std::int32_t speed_kp = 0;
    std::int32_t speed_ki = 0;
    std::int32_t position_kp = 0;
    std::int32_t speed_feedforward = 0;
    std::int32_t dir_polarity = 0;
    std::int32_t gear_numerator = 0;
    std::int32_t gear_denominator = 0;
    double pulse_count = 0;
    std::int16_t motor_current = 0;
    std::int16_t motor_speed = 0;
    std::int16_t motor_voltage = 0;
    std::int16_t motor_temperature = 0;
    std::int16_t motor_pwm = 0;
    std::int32_t save_flag = 0;
    double pulse_total = 0;
    std::int32_t speed_filter = 0;
    std::int32_t specific_function = 0;
};

std::int16_t signed16(std::int32_t reg);
double signed32_pair(std::int32_t high, std::int32_t low);
std::int16_t temperature16(std::int32_t reg);
std::int16_t status_code_for(std::int32_t reg);

// Fills `drive` from registers 0..25; false (and nothing changed) when the
// answer was too short to carry them all.
bool decode_registers(const std::vector<std::int32_t> &rx_regs, DriveRegisters &drive);

// The value texts in the order the labels are written.
enum DisplayField : int {
    show_motor_current = 0,
    show_motor_temperature,
    show_motor_voltage,
    show_motor_pwm,
    show_motor_speed,
    show_run_mode,
    show_drive_enable,
    show_direction,
    show_modbus_enable,
    show_enable,
    show_pulse_count,
    show_modbus_speed,
    show_acceleration,
    show_weak_magnetic_angle,
    show_speed_kp,
    show_speed_ki,
    show_position_kp,
    show_save_flag,
    show_speed_feedforward,
    show_dir_polarity,
    show_gear_numerator,
    show_gear_denominator,
    show_pulse_total,
    show_speed_filter,
    show_specific_function,
    display_field_count
};

std::array<std::string, display_field_count> display_texts(const DriveRegisters &drive);

} // namespace modbus
