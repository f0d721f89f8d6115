#include "chart_channels.h"

#include "register_decoder.h"

std::array<ChartChannel, 4> chart_channels()
{
    // Through the labels' own conversion, so that the caption's numbers are
    // the ones the window would show for the same register values.
    const auto texts_of = [](std::int16_t counts) {
        modbus::DriveRegisters drive;
        drive.motor_current = drive.motor_pwm = drive.motor_speed = drive.motor_voltage = counts;
        return modbus::display_texts(drive);
    };
    const auto top = texts_of(32767);
    // Eight grid rows over 65536 counts.
    const auto row = texts_of(8192);
    const auto channel = [&](const char *name, const char *colour, const char *unit, modbus::DisplayField field) {
        return ChartChannel{QString::fromUtf8(name), QString::fromUtf8(colour), QString::fromUtf8(unit),
                            QString::fromStdString(top[field]), QString::fromStdString(row[field])};
    };
    // In the order of wave_1..wave_4 and of WaveformChart::channel_colour.
    return {channel("current", "olive", "A", modbus::show_motor_current),
            channel("PWM", "purple", "%", modbus::show_motor_pwm),
            channel("speed", "teal", "r/min", modbus::show_motor_speed),
            channel("voltage", "grey", "V", modbus::show_motor_voltage)};
}
