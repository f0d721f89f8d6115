#pragma once

#include "frame_verdict.h"
#include "output_sink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QString>

#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcLine)

// The line trace: every frame sent, every run of bytes read from the line,
// and the receiver's verdict on each, one timestamped line each. It goes to a
// file or standard error when asked for on the command line, and to the
// kestrune.line logging category when that is enabled. Writing it never
// holds the window up (see OutputSink); a trace that cannot be written any
// more stops, and `stopped` hears why, once.
class LineTrace
{
public:
    // A noisy line is said at most this often, with the share of answers
    // from the drive that failed their CRC over the last such span.
    static constexpr int noisy_span_s = 60;
    // The share of failed answers from which on a line counts as noisy, and
    // the fewest answers that tell.
    static constexpr int noisy_percent = 5;
    static constexpr int noisy_fewest_answers = 20;

    LineTrace();
    ~LineTrace();
    LineTrace(const LineTrace &) = delete;
    LineTrace &operator=(const LineTrace &) = delete;

    // Empty path: standard error. Appends to an existing file.
    bool open(const QString &path, QString *error);
    // Whether anybody reads the trace; nothing needs to be traced otherwise.
    bool active() const;
    // Whether its lines reach standard error, themselves or through Qt's logging.
    bool on_standard_error() const;
    // Whether the trace itself goes to standard error, and which file it writes.
    bool writes_standard_error() const { return out_ == &OutputSink::standard_error(); }
    FileIdentity identity() const { return out_ ? out_->identity() : FileIdentity{}; }
    // Where the trace goes, for a note: "standard error" or the file's name.
    QString destination() const { return destination_; }

    // The system's reason, once writing has failed; the trace is off then.
    std::function<void(const QString &reason)> stopped;
    // Once each time the reader falls so far behind that lines are given up.
    std::function<void()> lagging;

    // `not_sent`: why the frame did not go out, or null when it did.
    void sent(const char *kind, const QByteArray &frame, const char *not_sent = nullptr);
    void received(const QByteArray &bytes);
    void verdict(const modbus::FrameReport &report);
    void note(const QString &text);

private:
    void write_line(const std::string &event);
    void count_answer(bool failed_crc);

    // Answers from the drive and those that failed their CRC, per second of
    // the last noisy_span_s.
    struct Second {
        qint64 at = -1;
        int answers = 0;
        int failed = 0;
    };
    Second seconds_[noisy_span_s];
    qint64 noisy_said_at_ = -1;
    bool echo_said_ = false;

    QElapsedTimer clock_;
    std::unique_ptr<OutputSink> own_out_;
    OutputSink *out_ = nullptr;
    QString destination_;
    bool lag_said_ = false;
};
