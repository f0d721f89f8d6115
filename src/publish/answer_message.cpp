#include "answer_message.h"

#include "register_map.h"
#include "value_names.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

QString state_topic(const QString &prefix, int address) { return QStringLiteral("%1/%2/state").arg(prefix).arg(address); }

QString drive_online_topic(const QString &prefix, int address)
{
    return QStringLiteral("%1/%2/online").arg(prefix).arg(address);
}

QString tool_online_topic(const QString &prefix) { return prefix + QStringLiteral("/online"); }

namespace {

// JSON written straight into one buffer: QJsonObject's tree of CBOR values
// cost more than the rest of an answer's path together.
void put_string(QByteArray &out, const QByteArray &utf8)
{
    out += '"';
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            static const char short_form[] = "btn\0fr";
            if (u >= '\b' && u <= '\r' && short_form[u - '\b']) {
                out += '\\';
                out += short_form[u - '\b'];
                continue;
            }
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

void put_string(QByteArray &out, const char *utf8) { put_string(out, QByteArray::fromRawData(utf8, int(std::strlen(utf8)))); }

void put_number(QByteArray &out, double value)
{
    if (std::isfinite(value))
        out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    else
        out += "null";
}

// The values' keys in the order a reader sorting them would list them, as
// every object's keys here are.
const std::array<std::size_t, modbus::display_field_count> &sorted_fields()
{
    static const auto order = [] {
        std::array<std::size_t, modbus::display_field_count> o{};
        for (std::size_t i = 0; i < o.size(); ++i)
            o[i] = i;
        std::sort(o.begin(), o.end(),
                  [](std::size_t a, std::size_t b) { return std::strcmp(value_names[a].key, value_names[b].key) < 0; });
        return o;
    }();
    return order;
}

} // namespace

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
    QByteArray out;
    out.reserve(2048);
    out += "{\"address\":";
    out += QByteArray::number(answer.address);
    out += ",\"epoch_s\":";
    put_number(out, static_cast<double>(at.toMSecsSinceEpoch()) / 1000.0);
    out += ",\"registers\":[";
    for (int k = 0; k < modbus::register_count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        if (k > 0)
            out += ',';
        out += QByteArray::number(index < answer.registers.size() ? answer.registers[index] : 0);
    }
    out += "],\"status\":";
    put_string(out, status_text.toUtf8());
    out += ",\"status_code\":";
    out += QByteArray::number(answer.status_code);
    out += ",\"time\":";
    put_string(out, time.toUtf8());
    out += ",\"values\":{";
    const auto texts = modbus::display_texts(answer.drive);
    bool first = true;
    for (const std::size_t i : sorted_fields()) {
        const ValueName &n = value_names[i];
        const QByteArray text = QByteArray::fromStdString(texts[i]);
        if (!first)
            out += ',';
        first = false;
        put_string(out, n.key);
        out += ":{\"name\":";
        put_string(out, n.caption);
        out += ",\"text\":";
        put_string(out, text);
        out += ",\"unit\":";
        put_string(out, n.unit);
        out += ",\"value\":";
        put_number(out, text.toDouble());
        out += '}';
    }
    out += "},\"warning\":";
    put_string(out, warning_text.toUtf8());
    out += '}';
    return out;
}
