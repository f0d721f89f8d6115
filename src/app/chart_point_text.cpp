#include "chart_point_text.h"

#include "chart_look_back.h"
#include "register_decoder.h"

#include <QDateTime>

namespace {

struct Channel {
    const char *name;
    const char *unit;
    const char *colour_name;
    modbus::DisplayField field;
};

// In the order of wave_1..wave_4.
const Channel channels[4] = {
    {"current", "A", "olive", modbus::show_motor_current},
    {"PWM", "%", "purple", modbus::show_motor_pwm},
    {"speed", "r/min", "teal", modbus::show_motor_speed},
    {"voltage", "V", "grey, solid", modbus::show_motor_voltage},
};

} // namespace

QString chart_point_text(const ChartSample &sample)
{
    modbus::DriveRegisters drive;
    drive.motor_current = sample.wave[0];
    drive.motor_pwm = sample.wave[1];
    drive.motor_speed = sample.wave[2];
    drive.motor_voltage = sample.wave[3];
    const auto texts = modbus::display_texts(drive);
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(sample.time_ms, Qt::OffsetFromUTC, sample.utc_offset_s);
    QString html = QStringLiteral("<b>%1</b><table cellspacing=\"2\">")
                       .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    for (int k = 0; k < 4; ++k) {
        const Rgb c = WaveformChart::channel_colour[k];
        html += QStringLiteral("<tr><td bgcolor=\"#%1\">&nbsp;&nbsp;&nbsp;&nbsp;</td><td>%2</td><td>%3</td>"
                               "<td align=\"right\">%4</td><td>%5</td></tr>")
                    .arg(QString::asprintf("%02x%02x%02x", c.r, c.g, c.b), QLatin1String(channels[k].colour_name),
                         QLatin1String(channels[k].name),
                         QString::fromStdString(texts[channels[k].field]).toHtmlEscaped(),
                         QString::fromUtf8(channels[k].unit));
    }
    return html + QStringLiteral("</table>");
}
