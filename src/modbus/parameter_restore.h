#pragma once

#include "silence.h"

#include "frame_verdict.h"
#include "parameter_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modbus {

// One write of a restore: a parameter and the value it gets.
struct ParameterWrite {
    int index;  // into `parameters`, or save_index
    std::uint16_t value;
    std::uint16_t before;  // what the drive held when compared
};

// A write that went to the line, and what the drive made of it.
struct SentWrite {
    enum class Answer {
        awaited,     // no answer yet
        unanswered,  // no echo within its read cycle
        not_echoed,  // a reply that does not echo it
        refused,     // an exception reply
        echoed,      // echoed, not yet read back
        read_back,   // echoed, then shown by a poll
        shown_other, // echoed, then a poll showed another value
    };
    ParameterWrite write;
    Answer answer = Answer::awaited;
    std::uint16_t shown = 0;  // for shown_other
    // The drive may hold the value although nothing said so.
    bool may_be_written() const
    {
        return answer == Answer::awaited || answer == Answer::unanswered || answer == Answer::not_echoed;
    }
};

// The writes that make the drive's values the file's: each that differs, in list order.
std::vector<ParameterWrite> restore_plan(const ParameterValues &drive, const ParameterValues &file);

// A restore, one write at a time, each checked twice: by the drive's echo,
// then by the value the next decoded poll reads back. The first write that is
// refused, unanswered or not read back stops it; nothing after it is written.
// A write left without its echo may still have been carried out, so the
// drive's values are read once more before the restore gives up.
//
// Step by step (the caller makes the write due() names at the next read-cycle
// tick, as Send does, and reports what the line brought):
//   write_due      -> write_sent()         -> awaiting_echo
//   awaiting_echo  -> write acknowledged   -> awaiting_read_back
//                  -> exception reply      -> stopped
//                  -> write unanswered, a reply that is no echo -> reading_again
//   awaiting_read_back -> answer with the value -> write_due, or done after the last
//                      -> answer with another value, or silent polls -> stopped
//   reading_again  -> a decoded answer, or silent polls -> stopped
// stop() ends any step but done at once.
class ParameterRestore
{
public:
    enum class Step { write_due, awaiting_echo, awaiting_read_back, reading_again, done, stopped };
    // Polls after an echo that may go unanswered before the value counts as not read back.
    static constexpr int read_back_polls = silence::read_back_polls;

    explicit ParameterRestore(std::vector<ParameterWrite> plan);

    Step step() const { return step_; }
    // The write to make next; only while write_due.
    const ParameterWrite &due() const { return plan_[next_]; }
    const std::vector<ParameterWrite> &plan() const { return plan_; }
    std::size_t planned() const { return plan_.size(); }
    // The writes that went through both checks, in order.
    const std::vector<ParameterWrite> &written() const { return written_; }
    // Every write that went to the line, in order, with its answer.
    const std::vector<SentWrite> &sent() const { return sent_; }
    // The write it stopped at (or is reading again after), when the drive may
    // hold its value although it never said so.
    std::optional<SentWrite> maybe_written() const;
    // Why it stopped, as it follows "stopped ": "at" the write under way, or
    // "before" the one due, and what went wrong.
    const std::string &why_stopped() const { return why_; }
    // The drive's values read once more after a write that may have been
    // made; else why they could not be.
    const std::optional<ParameterValues> &held() const { return held_; }
    const std::string &why_not_held() const { return why_not_held_; }
    // The value the last read-back showed (for "save", 1 saving or 2 saved).
    std::uint16_t shown() const { return shown_; }

    // A frame went to the line (`sent` false: it was skipped), as the window traces it.
    void frame_sent(const std::uint8_t *frame, std::size_t size, bool sent);
    // What the receiver made of the line.
    void verdict(const FrameReport &report);
    // Stops before the next write, or at once: `why` says what stopped it.
    void stop(const std::string &why);

private:
    std::string name() const;
    void fail(const std::string &what);
    void read_again(SentWrite::Answer answer, const std::string &what);

    std::vector<ParameterWrite> plan_;
    std::size_t next_ = 0;
    Step step_;
    std::vector<ParameterWrite> written_;
    std::vector<SentWrite> sent_;
    std::string why_;
    std::optional<ParameterValues> held_;
    std::string why_not_held_;
    int polls_ = 0;
    std::uint16_t shown_ = 0;
};

// "1 parameter", "2 parameters".
std::string parameters_text(std::size_t count);
// A write as the operator reads it: "\"speed\" (register 2): 1500 -> 1400".
std::string write_text(const ParameterWrite &write);
// A sent write and its answer: "... 1500 -> 1400, echoed and read back".
std::string sent_text(const SentWrite &sent);

// An interrupted restore: each write that went out, and what the drive made of it.
std::string interrupted_text(const ParameterRestore &restore);

// What a restore that stopped or ended has done to the drive, one line each:
// the writes made for certain (or "nothing written"), one that may have been
// made, and then what the drive holds for each parameter of the plan.
std::vector<std::string> outcome_lines(const ParameterRestore &restore);

} // namespace modbus
