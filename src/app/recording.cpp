#include "recording.h"

#include "register_map.h"

#include <QFile>

namespace {

constexpr char utf8_bom[] = "\xEF\xBB\xBF";

std::optional<std::int32_t> whole_number(const QByteArray &text, std::int32_t low, std::int32_t high)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// "UTC+01:00" as the recorder writes it.
std::optional<int> zone_offset(const QByteArray &text)
{
    if (text.size() != 9 || !text.startsWith("UTC") || (text[3] != '+' && text[3] != '-') || text[6] != ':')
        return std::nullopt;
    const auto hours = whole_number(text.mid(4, 2), 0, 23);
    const auto minutes = whole_number(text.mid(7, 2), 0, 59);
    if (!hours || !minutes)
        return std::nullopt;
    return (text[3] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
}

} // namespace

bool Recording::read(const QString &file, QString *error)
{
    path = file;
    answers.clear();
    skipped = 0;
    first_skipped_line = 0;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return false;
    }
    QByteArray header = in.readLine(64 * 1024);
    if (header.startsWith(utf8_bom))
        header.remove(0, 3);
    // A copy that lost its CRs on the way (a script, a mail) is still the recording.
    const auto same_line = [](const QByteArray &a, const QByteArray &b) {
        return a.trimmed() == b.trimmed() && !a.trimmed().isEmpty();
    };
    if (same_line(header, AnswerRecorder::header()))
        columns = AnswerRecorder::Columns::current;
    else if (same_line(header, AnswerRecorder::header(AnswerRecorder::Columns::before_seconds)))
        columns = AnswerRecorder::Columns::before_seconds;
    else {
        *error = header.isEmpty() ? QStringLiteral("%1 is empty, not a recording").arg(file)
                                  : QStringLiteral("line 1: not the header of a recording made with --record");
        return false;
    }
    const qsizetype field_count = header.trimmed().count(',') + 1;
    const bool current = columns == AnswerRecorder::Columns::current;
    const int address_field = current ? 3 : 1;

    int line_number = 1;
    while (!in.atEnd()) {
        QByteArray line = in.readLine();
        ++line_number;
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() != field_count) {
            *error = QStringLiteral("line %1: %2 fields where a recording's rows have %3")
                         .arg(line_number)
                         .arg(fields.size())
                         .arg(field_count);
            return false;
        }
        RecordedAnswer answer;
        answer.line = line_number;
        QDateTime when;
        if (current) {
            const auto offset = zone_offset(fields[1]);
            when = QDateTime::fromString(QString::fromLatin1(fields[0]), QLatin1String(AnswerRecorder::time_format));
            if (!offset || !when.isValid()) {
                *error = QStringLiteral("line %1: '%2,%3' is not a time and time zone as the recorder writes them")
                             .arg(line_number)
                             .arg(QString::fromUtf8(fields[0]), QString::fromUtf8(fields[1]));
                return false;
            }
            when.setOffsetFromUtc(*offset);
            bool ok = false;
            const double seconds = fields[2].toDouble(&ok);
            if (!ok || seconds < 0) {
                *error = QStringLiteral("line %1: '%2' is not a number of seconds")
                             .arg(line_number)
                             .arg(QString::fromUtf8(fields[2]));
                return false;
            }
            answer.seconds = seconds;
        } else {
            when = QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs);
            if (!when.isValid()) {
                *error = QStringLiteral("line %1: '%2' is not a time as the recorder writes it")
                             .arg(line_number)
                             .arg(QString::fromUtf8(fields[0]));
                return false;
            }
        }
        answer.time_ms = when.toMSecsSinceEpoch();
        answer.utc_offset_s = when.offsetFromUtc();

        const auto address = whole_number(fields[address_field], 0, 255);
        bool registers_whole = bool(address);
        for (int k = 0; registers_whole && k < modbus::register_count; ++k) {
            const auto reg = whole_number(fields[address_field + 1 + k], 0, 0xFFFF);
            registers_whole = bool(reg);
            if (reg)
                answer.registers.push_back(*reg);
        }
        if (!registers_whole) {
            if (skipped++ == 0)
                first_skipped_line = line_number;
            continue;
        }
        answer.address = static_cast<std::uint8_t>(*address);
        answers.push_back(std::move(answer));
    }
    return true;
}
