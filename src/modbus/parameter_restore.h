#pragma once

#include "frame_verdict.h"
#include "parameter_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace modbus {

// One write of a restore: a parameter and the value it gets.
struct ParameterWrite {
    int index;  // into `parameters`, or save_index
    std::uint16_t value;
    std::uint16_t before;  // what the drive held when compared
};

// The writes that make the drive's values the file's: each that differs, in list order.
std::vector<ParameterWrite> restore_plan(const ParameterValues &drive, const ParameterValues &file);

// A restore, one write at a time, each checked twice: by the drive's echo,
// then by the value the next decoded poll reads back. The first write that is
// refused, unanswered or not read back stops it; nothing after it is written.
//
// Step by step (the caller makes the write due() names at the next read-cycle
// tick, as Send does, and reports what the line brought):
//   write_due      -> write_sent()         -> awaiting_echo
//   awaiting_echo  -> write acknowledged   -> awaiting_read_back
//                  -> exception reply, write unanswered -> stopped
//   awaiting_read_back -> answer with the value -> write_due, or done after the last
//                      -> answer with another value, or silent polls -> stopped
class ParameterRestore
{
public:
    enum class Step { write_due, awaiting_echo, awaiting_read_back, done, stopped };
    // Polls after an echo that may go unanswered before the value counts as not read back.
    static constexpr int read_back_polls = 3;

    explicit ParameterRestore(std::vector<ParameterWrite> plan);

    Step step() const { return step_; }
    // The write to make next; only while write_due.
    const ParameterWrite &due() const { return plan_[next_]; }
    std::size_t planned() const { return plan_.size(); }
    // The writes that went through both checks, in order.
    const std::vector<ParameterWrite> &written() const { return written_; }
    // Why it stopped: the parameter and what went wrong.
    const std::string &why_stopped() const { return why_; }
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

    std::vector<ParameterWrite> plan_;
    std::size_t next_ = 0;
    Step step_;
    std::vector<ParameterWrite> written_;
    std::string why_;
    int polls_since_echo_ = 0;
    std::uint16_t shown_ = 0;
};

// What a restore that stopped or ended has written, for the operator.
std::string written_summary(const std::vector<ParameterWrite> &written);

} // namespace modbus
