#include "answer_message.h"

#include "local_clock.h"
#include "register_map.h"
#include "value_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

QString state_topic(const QString &prefix, int address) { return QStringLiteral("%1/%2/state").arg(prefix).arg(address); }

QString drive_online_topic(const QString &prefix, int address)
{
    return QStringLiteral("%1/%2/online").arg(prefix).arg(address);
}

QString tool_online_topic(const QString &prefix) { return prefix + QStringLiteral("/online"); }

QByteArray state_topic_utf8(const QString &prefix, int address) { return state_topic(prefix, address).toUtf8(); }

namespace {

// JSON written straight into one buffer: QJsonObject's tree of CBOR values
// cost more than the rest of an answer's path together. The buffer is sized
// once for the longest the message can be (every text escaped at six bytes
// a byte), so that no piece of the some 2 kB checks for room.
class Out {
public:
    explicit Out(std::size_t bound) : bytes_(qsizetype(bound), Qt::Uninitialized), end_(bytes_.data()) {}
    void append(const char *text, std::size_t size)
    {
        Q_ASSERT(end_ + size <= bytes_.constData() + bytes_.size());
        std::memcpy(end_, text, size);
        end_ += size;
    }
    Out &operator+=(char c)
    {
        Q_ASSERT(end_ < bytes_.constData() + bytes_.size());
        *end_++ = c;
        return *this;
    }
    template <std::size_t N> Out &operator+=(const char (&literal)[N])
    {
        append(literal, N - 1);
        return *this;
    }
    Out &operator+=(const QByteArray &text)
    {
        append(text.constData(), std::size_t(text.size()));
        return *this;
    }
    QByteArray take()
    {
        bytes_.truncate(end_ - bytes_.constData());
        return std::move(bytes_);
    }

private:
    QByteArray bytes_;
    char *end_;
};

// The longest a string of `size` bytes becomes, quotes and escapes included.
constexpr std::size_t quoted_bound(std::size_t size) { return 6 * size + 2; }
// Digits and sign of an int, or of a double in its shortest form.
constexpr std::size_t number_bound = 32;

void put(Out &out, const char *text, std::size_t size) { out.append(text, size); }

void put(Out &out, const std::string &text) { put(out, text.data(), text.size()); }

void put_string(Out &out, const char *utf8, std::size_t size)
{
    out += '"';
    const char *run = utf8;
    const char *const end = utf8 + size;
    for (const char *c = utf8; c != end; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        if (u >= 0x20 && *c != '"' && *c != '\\')
            continue;
        put(out, run, std::size_t(c - run));
        run = c + 1;
        if (u >= 0x20) {
            out += '\\';
            out += *c;
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        static const char short_form[] = "btn\0fr";
        if (u >= '\b' && u <= '\r' && short_form[u - '\b']) {
            out += '\\';
            out += short_form[u - '\b'];
            continue;
        }
        const char escape[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 15]};
        put(out, escape, sizeof escape);
    }
    put(out, run, std::size_t(end - run));
    out += '"';
}

void put_string(Out &out, const QByteArray &utf8) { put_string(out, utf8.constData(), std::size_t(utf8.size())); }

std::string quoted(const char *utf8)
{
    const std::size_t size = std::strlen(utf8);
    Out out(quoted_bound(size));
    put_string(out, utf8, size);
    return out.take().toStdString();
}

template <typename Integer> void put_integer(Out &out, Integer value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(out, digits, std::size_t(end - digits));
}

// The shortest text that reads back as the same double, as Qt's
// QByteArray::number(value, 'g', QLocale::FloatingPointShortest) writes it,
// which is std::to_chars' choice between fixed and exponent form but for -0,
// which Qt writes as 0.
void put_number(Out &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += '0';
        return;
    }
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(out, digits, std::size_t(end - digits));
}

// A value's number is its text read back as QByteArray::toDouble reads it;
// the texts are plain decimals, which std::from_chars reads alike, and
// anything else goes to Qt itself.
double text_value(const std::string &text)
{
    double value = 0;
    const char *const end = text.data() + text.size();
    const bool decimal = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0]))
                                           || (text[0] == '-' && text.size() > 1
                                               && std::isdigit(static_cast<unsigned char>(text[1]))));
    if (decimal) {
        const auto read = std::from_chars(text.data(), end, value);
        if (read.ec == std::errc() && read.ptr == end)
            return value;
    }
    return QByteArray::fromRawData(text.data(), qsizetype(text.size())).toDouble();
}

void put_padded(Out &out, int value, int width)
{
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    put(out, digits, std::size_t(width));
}

// ISO 8601 with milliseconds and a fixed offset, "yyyy-MM-ddTHH:mm:ss.zzz+hh:mm",
// quoted: the quotes, the date and time as time_text writes them, the offset.
constexpr std::size_t time_bound = 2 + time_text_size + 6;

void put_time(Out &out, const QDateTime &at, int offset_s)
{
    out += '"';
    char text[time_text_size];
    put(out, text, time_text(at, 'T', text));
    const int offset_min = std::abs(offset_s) / 60;
    out += offset_s < 0 ? '-' : '+';
    put_padded(out, offset_min / 60, 2);
    out += ':';
    put_padded(out, offset_min % 60, 2);
    out += '"';
}

// The values' keys in the order a reader sorting them would list them, as
// every object's keys here are; with each value's fixed parts quoted once.
struct ValuePart {
    std::size_t field;
    // ,"key":{"name":"caption","text":   (without the comma for the first)
    std::string head;
    // ,"unit":"unit","value":
    std::string middle;
};

const std::array<ValuePart, modbus::display_field_count> &value_parts()
{
    static const auto parts = [] {
        std::array<std::size_t, modbus::display_field_count> order{};
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
            return std::strcmp(value_names[a].key, value_names[b].key) < 0;
        });
        std::array<ValuePart, modbus::display_field_count> p{};
        for (std::size_t k = 0; k < order.size(); ++k) {
            const ValueName &n = value_names[order[k]];
            p[k].field = order[k];
            p[k].head = (k > 0 ? "," : "") + quoted(n.key) + ":{\"name\":" + quoted(n.caption) + ",\"text\":";
            p[k].middle = ",\"unit\":" + quoted(n.unit) + ",\"value\":";
        }
        return p;
    }();
    return parts;
}

// All of a message but its texts and numbers.
std::size_t fixed_bound()
{
    static const std::size_t bound = [] {
        std::size_t n = 256 + modbus::register_count * (number_bound + 1) + time_bound;
        for (const ValuePart &part : value_parts())
            n += part.head.size() + part.middle.size() + number_bound + 1;
        return n;
    }();
    return bound;
}

} // namespace

QByteArray answer_message(const Answer &answer, const QString &status_text, const QString &warning_text)
{
    return answer_message(answer, status_text.toUtf8(), warning_text.toUtf8());
}

QByteArray answer_message(const Answer &answer, const QByteArray &status_utf8, const QByteArray &warning_utf8)
{
    // A fixed offset rather than a zone name: what a reader elsewhere can
    // parse; written out for UTC too, where Qt would write Z, so that every
    // message has the same form.
    const int offset_s = answer.at.offsetFromUtc();
    const QDateTime at = answer.at.toOffsetFromUtc(offset_s);
    const auto texts = modbus::display_texts(answer.drive);
    std::size_t bound = fixed_bound() + quoted_bound(std::size_t(status_utf8.size()))
                        + quoted_bound(std::size_t(warning_utf8.size()));
    for (const std::string &text : texts)
        bound += quoted_bound(text.size());
    Out out(bound);
    out += "{\"address\":";
    put_integer(out, answer.address);
    out += ",\"epoch_s\":";
    put_number(out, static_cast<double>(at.toMSecsSinceEpoch()) / 1000.0);
    out += ",\"registers\":[";
    for (int k = 0; k < modbus::register_count; ++k) {
        const auto index = static_cast<std::size_t>(k);
        if (k > 0)
            out += ',';
        put_integer(out, index < answer.registers.size() ? answer.registers[index] : 0);
    }
    out += "],\"status\":";
    put_string(out, status_utf8);
    out += ",\"status_code\":";
    put_integer(out, int(answer.status_code));
    out += ",\"time\":";
    put_time(out, at, offset_s);
    out += ",\"values\":{";
    for (const ValuePart &part : value_parts()) {
        const std::string &text = texts[part.field];
        put(out, part.head);
        put_string(out, text.data(), text.size());
        put(out, part.middle);
        put_number(out, text_value(text));
        out += '}';
    }
    out += "},\"warning\":";
    put_string(out, warning_utf8);
    out += '}';
    return out.take();
}
