#include "answer_message.h"

#include "register_map.h"
#include "value_names.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

QString state_topic(const QString &prefix, int address) { return QStringLiteral("%1/%2/state").arg(prefix).arg(address); }

QString drive_online_topic(const QString &prefix, int address)
{
    return QStringLiteral("%1/%2/online").arg(prefix).arg(address);
}

QString tool_online_topic(const QString &prefix) { return prefix + QStringLiteral("/online"); }

QByteArray answer_message(const Answer &answer, const QString &status_text, const QString &warning_text)
{
    // A fixed offset rather than a zone name: what a reader elsewhere can
    // parse; written out for UTC too, where Qt would write Z, so that every
    // message has the same form.
    const int offset_s = answer.at.offsetFromUtc();
    const QDateTime at = answer.at.toOffsetFromUtc(offset_s);
    const int offset_min = std::abs(offset_s) / 60;
    const QString time = at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                         + QStringLiteral("%1%2:%3")
                               .arg(offset_s < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                               .arg(offset_min / 60, 2, 10, QLatin1Char('0'))
                               .arg(offset_min % 60, 2, 10, QLatin1Char('0'));
    QJsonObject values;
    const auto texts = modbus::display_texts(answer.drive);
    for (int i = 0; i < modbus::display_field_count; ++i) {
        const ValueName &n = value_names[static_cast<std::size_t>(i)];
        const QByteArray text = QByteArray::fromStdString(texts[static_cast<std::size_t>(i)]);
        values.insert(QLatin1String(n.key), QJsonObject{{QStringLiteral("name"), QString::fromUtf8(n.caption)},
                                                        {QStringLiteral("unit"), QString::fromUtf8(n.unit)},
                                                        {QStringLiteral("text"), QString::fromLatin1(text)},
                                                        {QStringLiteral("value"), text.toDouble()}});
    }
    QJsonArray registers;
    for (int k = 0; k < modbus::register_count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        registers.append(index < answer.registers.size() ? answer.registers[index] : 0);
    }
    const QJsonObject message{
        {QStringLiteral("time"), time},
        {QStringLiteral("epoch_s"), static_cast<double>(at.toMSecsSinceEpoch()) / 1000.0},
        {QStringLiteral("address"), answer.address},
        {QStringLiteral("values"), values},
        {QStringLiteral("status_code"), answer.status_code},
        {QStringLiteral("status"), status_text},
        {QStringLiteral("warning"), warning_text},
        {QStringLiteral("registers"), registers},
    };
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}
