#pragma once

#include "answer_wait.h"
#include "frame_verdict.h"
#include "silence.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <optional>

// The request in flight and what the answers mean for it: whether a request
// may go now (a gateway keeps one on its way; a write waits for its own
// answer), whether an answer is still its request's (AnswerWait's pairing,
// for each kind of line), a write's echo or refusal, and when the drive
// counts as silent. The session sends and receives; this decides.
class Transaction
{
public:
    enum class Line { serial, modbus_tcp, rtu_over_tcp };
    void start(Line line);
    bool network() const { return line_ != Line::serial; }

    // ---- before a request ----
    struct MaySend {
        bool send = true;
        // For the trace: why nothing goes, or that a request was given up;
        // then, for a write that keeps the line, that it does.
        QString note;
        QString write_note;
    };
    MaySend may_send(int read_cycle_ms);
    // A poll is due: whether the drive has been silent for the polls before it.
    enum class Poll { answering, turned_silent, silent };
    Poll poll_due();
    // No drive is asked any more (the address polls nobody): what comes is
    // nobody's answer, and the drive counts as silent.
    void nobody_asked() { silent_polls_ = silent_limit + 1; }

    // ---- a request went out ----
    void sent(int read_cycle_ms);
    // A write went out, after what its frame ended was judged.
    void sent_write(std::uint8_t function)
    {
        write_in_flight_ = function;
        write_sent_.start();
    }
    // A new write is asked for: the outcome of the one before is history.
    void forget_write() { write_in_flight_.reset(); }

    // ---- what came ----
    // Whether a frame of this verdict is its request's answer, and news for
    // the trace; a serial line pairs nothing.
    AnswerWait::Answer paired(const modbus::FrameReport &report);
    // A decoded answer was shown: the drive answers.
    void decoded() { silent_polls_ = 0; }
    // What a verdict says of the write in flight, for the data box: nothing
    // when it says nothing of it; `late`: paired after its fresh time.
    struct WriteOutcome {
        QString mark;
        bool refused = true;
        // The trace's line for a late answer that was the write's.
        QString note;
    };
    std::optional<WriteOutcome> write_outcome(const modbus::FrameReport &report, bool late);
    // Behind a gateway nothing else goes out while a write waits, so no next
    // frame tells that its answer is overdue: the write's own clock does.
    bool write_overdue(int read_cycle_ms) const;
    void connection_lost() { answer_wait_.connection_lost(); }
    // How long the request just sent is waited for, behind a gateway.
    qint64 give_up_after_ms() const { return answer_wait_.give_up_after_ms(); }

    static const QString &write_unanswered_text();

private:
    static constexpr int silent_limit = modbus::silence::silent_polls;

    Line line_ = Line::serial;
    AnswerWait answer_wait_;
    // Polls sent since the last decoded answer.
    int silent_polls_ = 0;
    // The function of the write sent last, until its reply or its read cycle ends.
    std::optional<std::uint8_t> write_in_flight_;
    QElapsedTimer write_sent_;
};
