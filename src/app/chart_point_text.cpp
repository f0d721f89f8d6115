#include "chart_point_text.h"

#include "chart_channels.h"
#include "chart_look_back.h"
#include "register_decoder.h"

#include <QDateTime>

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
                    .arg(QString::asprintf("%02x%02x%02x", c.r, c.g, c.b),
                         QLatin1String(chart_channel_names[k].point_colour), QLatin1String(chart_channel_names[k].name),
                         QString::fromStdString(texts[chart_channel_names[k].field]).toHtmlEscaped(),
                         QString::fromUtf8(chart_channel_names[k].unit));
    }
    return html + QStringLiteral("</table>");
}
