#pragma once

#include "chart_look_back.h"
#include "register_decoder.h"

#include <array>

// The chart's four channels in the order of wave_1..wave_4 and of
// WaveformChart::channel_colour: what each is called, its unit and colour,
// and the value label it shows.
struct ChartChannelName {
    const char *name;
    const char *unit;
    const char *colour;
    // How the point under the mouse names the colour (the voltage's line is solid).
    const char *point_colour;
    modbus::DisplayField field;
};
constexpr std::array<ChartChannelName, 4> chart_channel_names = {{
    {"current", "A", "olive", "olive", modbus::show_motor_current},
    {"PWM", "%", "purple", "purple", modbus::show_motor_pwm},
    {"speed", "r/min", "teal", "teal", modbus::show_motor_speed},
    {"voltage", "V", "grey", "grey, solid", modbus::show_motor_voltage},
}};

// The chart's four channels for the caption of its pictures, each axis in
// the unit the value labels show: the whole int16 range of a register spans
// the chart's height.
std::array<ChartChannel, 4> chart_channels();
