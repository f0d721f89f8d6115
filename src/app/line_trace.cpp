#include "line_trace.h"

#include "file_names.h"
#include "line_format.h"

#include <QDateTime>

Q_LOGGING_CATEGORY(lcLine, "kestrune.line", QtWarningMsg)

LineTrace::LineTrace() { clock_.start(); }

LineTrace::~LineTrace() = default;

bool LineTrace::open(const QString &path, QString *error)
{
    if (path.isEmpty()) {
        out_ = &OutputSink::standard_error();
        destination_ = QStringLiteral("standard error");
        return true;
    }
    own_out_ = std::make_unique<OutputSink>();
    if (!own_out_->open(path, error)) {
        own_out_.reset();
        return false;
    }
    own_out_->set_lost_note([this](std::size_t lost) {
        return line_format::trace_line(clock_.elapsed(), std::to_string(lost)
                                                             + " trace lines given up here: the reader did not keep up");
    });
    // Several runs may share one file; their times count from their own start.
    // A file that takes not even this line (a full disk) is refused now.
    const std::string first = line_format::trace_line(
        clock_.elapsed(),
        QStringLiteral("trace started %1").arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)).toStdString());
    if (!own_out_->write_line(first)) {
        *error = QStringLiteral("cannot write %1: %2").arg(printable_file_name(path), own_out_->failure());
        own_out_.reset();
        return false;
    }
    out_ = own_out_.get();
    destination_ = printable_file_name(path);
    return true;
}

bool LineTrace::active() const { return out_ || lcLine().isDebugEnabled(); }

bool LineTrace::on_standard_error() const { return writes_standard_error() || lcLine().isDebugEnabled(); }

void LineTrace::sent(const char *kind, const QByteArray &frame, const char *not_sent)
{
    std::string line = std::string("tx ") + kind + ' '
                       + line_format::hex_bytes(reinterpret_cast<const std::uint8_t *>(frame.constData()),
                                           static_cast<std::size_t>(frame.size()));
    if (not_sent)
        line += std::string(" (not sent: ") + not_sent + ')';
    write_line(line);
}

void LineTrace::received(const QByteArray &bytes)
{
    write_line("rx " + line_format::hex_bytes(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));
}

void LineTrace::verdict(const modbus::FrameReport &report)
{
    write_line(modbus::describe(report));
    using V = modbus::FrameVerdict;
    switch (report.verdict) {
    case V::decoded:
    case V::too_short:
    case V::exception_reply:
    case V::write_acknowledged:
    case V::write_unmatched:
        count_answer(false);
        break;
    case V::crc_mismatch:
        count_answer(true);
        break;
    case V::request_echo:
        // An echo is neither an answer nor noise; the habit is said once, for
        // whoever looks for the cause of the extra frames.
        if (!echo_said_) {
            echo_said_ = true;
            write_line("line echoes: the adapter sends every request back before the answer (a two-wire "
                       "adapter without echo suppression); echoes are not counted as answers");
        }
        break;
    default:
        break;
    }
}

// Says once a span at most that the line is noisy, when at least
// noisy_percent of the drive's answers in the last span failed their CRC.
void LineTrace::count_answer(bool failed_crc)
{
    const qint64 now = clock_.elapsed() / 1000;
    Second &second = seconds_[now % noisy_span_s];
    if (second.at != now)
        second = {now, 0, 0};
    ++second.answers;
    second.failed += failed_crc;
    if (!failed_crc || (noisy_said_at_ >= 0 && now - noisy_said_at_ < noisy_span_s))
        return;
    int answers = 0;
    int failed = 0;
    for (const Second &s : seconds_) {
        if (s.at >= 0 && now - s.at < noisy_span_s) {
            answers += s.answers;
            failed += s.failed;
        }
    }
    if (answers < noisy_fewest_answers || failed * 100 < noisy_percent * answers)
        return;
    noisy_said_at_ = now;
    write_line("line noisy: " + std::to_string(failed) + " of " + std::to_string(answers)
               + " answers in the last " + std::to_string(noisy_span_s) + " s failed their CRC ("
               + std::to_string((failed * 100 + answers / 2) / answers) + " %)");
}

void LineTrace::note(const QString &text) { write_line(text.toStdString()); }

void LineTrace::write_line(const std::string &event)
{
    const std::string line = line_format::trace_line(clock_.elapsed(), event);
    // Each line is handed on at once: read live (tail -f) and kept up to the
    // last event if the tool dies.
    if (out_ && !out_->write_line(line)) {
        const QString reason = out_->failure();
        out_ = nullptr;
        if (stopped)
            stopped(reason);
    }
    if (out_) {
        const bool giving_up = out_->giving_up() > 0;
        if (giving_up && !lag_said_ && lagging)
            lagging();
        lag_said_ = giving_up;
    }
    qCDebug(lcLine, "%s", line.c_str());
}
