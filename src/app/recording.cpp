#include "recording.h"

#include "input_file.h"
#include "register_map.h"
#include "visible_text.h"

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>

namespace {

// A field quoted in a refusal, which reaches the terminal.
QString shown(QByteArrayView field)
{
    return QString::fromStdString(modbus::visible_text(std::string_view(field.data(), std::size_t(field.size()))));
}

constexpr char utf8_bom[] = "\xEF\xBB\xBF";

// No row of a recording comes near this; a file without line ends is not
// held in memory whole to find that out.
constexpr qsizetype longest_line = 64 * 1024;

std::optional<std::int32_t> whole_number(QByteArrayView text, std::int32_t low, std::int32_t high)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// "2026-03-01 10:00:00.000" as the recorder writes it (time_format), in
// milliseconds since the epoch as if it were UTC. Taken apart by position:
// QDateTime::fromString with a format took most of the time of reading a
// long recording.
std::optional<std::int64_t> recorded_time(QByteArrayView text)
{
    if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':'
        || text[16] != ':' || text[19] != '.')
        return std::nullopt;
    const auto digits = [&](int from, int count, int low, int high) -> std::optional<int> {
        int value = 0;
        for (int k = from; k < from + count; ++k) {
            if (text[k] < '0' || text[k] > '9')
                return std::nullopt;
            value = value * 10 + (text[k] - '0');
        }
        if (value < low || value > high)
            return std::nullopt;
        return value;
    };
    const auto year = digits(0, 4, 0, 9999), month = digits(5, 2, 1, 12), day = digits(8, 2, 1, 31);
    const auto hour = digits(11, 2, 0, 23), minute = digits(14, 2, 0, 59), second = digits(17, 2, 0, 59);
    const auto ms = digits(20, 3, 0, 999);
    if (!year || !month || !day || !hour || !minute || !second || !ms)
        return std::nullopt;
    const QDate date(*year, *month, *day);
    if (!date.isValid())
        return std::nullopt;
    constexpr qint64 epoch_day = 2440588; // the Julian day of 1970-01-01
    return ((date.toJulianDay() - epoch_day) * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + *ms;
}

// Lines from a file or a pipe, each without its line end.
class LineReader
{
public:
    explicit LineReader(InputFile &in) : in_(in) {}
    // False at the end, or with `error` set.
    bool next(QByteArray *line, QString *error)
    {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n', from_);
            if (end >= 0 || ended_) {
                if (end < 0 && from_ >= buffer_.size())
                    return false;
                const qsizetype stop = end >= 0 ? end : buffer_.size();
                *line = buffer_.mid(from_, stop - from_);
                from_ = stop + 1;
                ++lines_;
                return true;
            }
            if (buffer_.size() - from_ > longest_line) {
                *error = QStringLiteral("line %1: longer than %2 bytes, no row of a recording")
                             .arg(lines_ + 1)
                             .arg(longest_line);
                return false;
            }
            buffer_.remove(0, from_);
            from_ = 0;
            const qsizetype had = buffer_.size();
            buffer_.resize(had + chunk);
            const qint64 got = in_.read(buffer_.data() + had, chunk, error);
            buffer_.resize(had + std::max<qint64>(got, 0));
            if (got < 0)
                return false;
            read_ += got;
            ended_ = got == 0;
        }
    }
    qint64 bytes_read() const { return read_; }

private:
    static constexpr qsizetype chunk = 256 * 1024;
    InputFile &in_;
    QByteArray buffer_;
    qsizetype from_ = 0;
    qint64 read_ = 0;
    int lines_ = 0;
    bool ended_ = false;
};

// "UTC+01:00" as the recorder writes it.
std::optional<int> zone_offset(QByteArrayView text)
{
    if (text.size() != 9 || !text.startsWith("UTC") || (text[3] != '+' && text[3] != '-') || text[6] != ':')
        return std::nullopt;
    const auto hours = whole_number(text.sliced(4, 2), 0, 23);
    const auto minutes = whole_number(text.sliced(7, 2), 0, 59);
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
    InputFile in;
    if (!in.open(file, error))
        return false;
    LineReader lines(in);
    QByteArray header;
    QString failure;
    if (!lines.next(&header, &failure) && !failure.isEmpty()) {
        *error = failure;
        return false;
    }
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
        *error = header.isEmpty() ? QStringLiteral("%1 is empty, not a recording").arg(in.name())
                                  : QStringLiteral("line 1: not the header of a recording made with --record");
        return false;
    }
    const qsizetype field_count = header.trimmed().count(',') + 1;
    const bool current = columns == AnswerRecorder::Columns::current;
    const int address_field = current ? 3 : 1;

    int line_number = 1;
    QElapsedTimer clock;
    clock.start();
    qint64 told_at = 0;
    QByteArray line;
    std::vector<QByteArrayView> fields;
    for (;;) {
        if (!lines.next(&line, &failure)) {
            if (failure.isEmpty())
                break;
            *error = failure;
            return false;
        }
        ++line_number;
        if (progress && clock.elapsed() - told_at >= progress_ms) {
            told_at = clock.elapsed();
            progress(lines.bytes_read(), in.size(), line_number - 1);
        }
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        fields.clear();
        for (qsizetype from = 0;;) {
            const qsizetype comma = line.indexOf(',', from);
            fields.emplace_back(line.constData() + from, (comma < 0 ? line.size() : comma) - from);
            if (comma < 0)
                break;
            from = comma + 1;
        }
        if (qsizetype(fields.size()) != field_count) {
            *error = QStringLiteral("line %1: %2 fields where a recording's rows have %3")
                         .arg(line_number)
                         .arg(fields.size())
                         .arg(field_count);
            return false;
        }
        RecordedAnswer answer;
        answer.line = line_number;
        if (current) {
            const auto offset = zone_offset(fields[1]);
            const auto local_ms = recorded_time(fields[0]);
            if (!offset || !local_ms) {
                *error = QStringLiteral("line %1: '%2,%3' is not a time and time zone as the recorder writes them")
                             .arg(line_number)
                             .arg(shown(fields[0]), shown(fields[1]));
                return false;
            }
            answer.time_ms = *local_ms - std::int64_t(*offset) * 1000;
            answer.utc_offset_s = *offset;
            bool ok = false;
            const double seconds = fields[2].toDouble(&ok);
            if (!ok || seconds < 0) {
                *error = QStringLiteral("line %1: '%2' is not a number of seconds")
                             .arg(line_number)
                             .arg(shown(fields[2]));
                return false;
            }
            answer.seconds = seconds;
        } else {
            const QDateTime when = QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs);
            if (!when.isValid()) {
                *error = QStringLiteral("line %1: '%2' is not a time as the recorder writes it")
                             .arg(line_number)
                             .arg(shown(fields[0]));
                return false;
            }
            answer.time_ms = when.toMSecsSinceEpoch();
            answer.utc_offset_s = when.offsetFromUtc();
        }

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
    if (progress && told_at > 0)
        progress(lines.bytes_read(), in.size(), line_number - 1);
    if (answers.empty()) {
        *error = skipped > 0 ? QStringLiteral("%1 holds no answer to replay: the registers of all its %2 rows do not "
                                              "parse (the first on line %3)")
                                   .arg(in.name())
                                   .arg(skipped)
                                   .arg(first_skipped_line)
                             : QStringLiteral("%1 holds no answer to replay: no row after its header").arg(in.name());
        return false;
    }
    return true;
}
