#include "file_names.h"

#include <QFile>

namespace {

constexpr char16_t escape_base = 0xDC00;

bool is_escape(char16_t unit) { return unit >= escape_base + 0x80 && unit <= escape_base + 0xFF; }

#ifdef Q_OS_UNIX
// The length of the well-formed UTF-8 sequence at `s`, or 0.
int utf8_sequence(const unsigned char *s, int left)
{
    const unsigned char b = s[0];
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        length = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0;
        if (b == 0xED)
            high = 0x9F; // UTF-16 surrogates are no characters
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (left < length || s[1] < low || s[1] > high)
        return 0;
    for (int k = 2; k < length; ++k)
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    return length;
}
#endif

} // namespace

QString argument_text(const char *argument)
{
#ifdef Q_OS_UNIX
    const QByteArray bytes(argument);
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.constData());
    QString text;
    int i = 0;
    while (i < bytes.size()) {
        const int length = utf8_sequence(s + i, int(bytes.size()) - i);
        if (length == 0) {
            text += QChar(char16_t(escape_base + s[i]));
            ++i;
        } else {
            text += QString::fromUtf8(bytes.constData() + i, length);
            i += length;
        }
    }
    return text;
#else
    return QString::fromLocal8Bit(argument);
#endif
}

QByteArray file_name_bytes(const QString &name)
{
#ifdef Q_OS_UNIX
    QByteArray bytes;
    int from = 0;
    for (int i = 0; i < name.size(); ++i) {
        const char16_t unit = name.at(i).unicode();
        if (!is_escape(unit) || (i > 0 && name.at(i - 1).isHighSurrogate()))
            continue;
        bytes += name.mid(from, i - from).toUtf8();
        bytes += char(unit - escape_base);
        from = i + 1;
    }
    return bytes + name.mid(from).toUtf8();
#else
    return QFile::encodeName(name);
#endif
}

QString printable_file_name(const QString &name)
{
    QString text;
    for (int i = 0; i < name.size(); ++i) {
        const char16_t unit = name.at(i).unicode();
        if (is_escape(unit) && !(i > 0 && name.at(i - 1).isHighSurrogate()))
            text += QStringLiteral("\\x") + QString::number(unit - escape_base, 16).toUpper();
        else
            text += name.at(i);
    }
    return text;
}
