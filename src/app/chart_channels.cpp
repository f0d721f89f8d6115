#include "chart_channels.h"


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
    std::array<ChartChannel, 4> channels;
    for (std::size_t k = 0; k < channels.size(); ++k) {
        const ChartChannelName &c = chart_channel_names[k];
        channels[k] = ChartChannel{QString::fromUtf8(c.name), QString::fromUtf8(c.colour), QString::fromUtf8(c.unit),
                                   QString::fromStdString(top[c.field]), QString::fromStdString(row[c.field])};
    }
    return channels;
}
