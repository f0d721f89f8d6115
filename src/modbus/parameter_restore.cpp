#include "parameter_restore.h"

#include "pdu.h"

namespace modbus {

std::vector<ParameterWrite> restore_plan(const ParameterValues &drive, const ParameterValues &file)
{
    std::vector<ParameterWrite> plan;
    for (int i = 0; i < parameter_count; ++i)
        if (drive[i] != file[i])
            plan.push_back({i, file[i], drive[i]});
    return plan;
}

ParameterRestore::ParameterRestore(std::vector<ParameterWrite> plan)
    : plan_(std::move(plan)), step_(plan_.empty() ? Step::done : Step::write_due)
{
}

std::optional<SentWrite> ParameterRestore::maybe_written() const
{
    if ((step_ != Step::stopped && step_ != Step::reading_again) || sent_.empty() || !sent_.back().may_be_written())
        return std::nullopt;
    return sent_.back();
}

std::string ParameterRestore::name() const
{
    const Parameter &p = parameter_at(plan_[next_].index);
    return std::string("\"") + p.list_text + "\" (register " + std::to_string(p.register_number) + ", value "
        + std::to_string(plan_[next_].value) + ")";
}

void ParameterRestore::fail(const std::string &what)
{
    why_ = "at " + name() + ": " + what;
    step_ = Step::stopped;
}

void ParameterRestore::read_again(SentWrite::Answer answer, const std::string &what)
{
    sent_.back().answer = answer;
    why_ = "at " + name() + ": " + what;
    step_ = Step::reading_again;
    polls_ = 0;
}

void ParameterRestore::stop(const std::string &why)
{
    switch (step_) {
    case Step::done:
    case Step::stopped:
        return;
    case Step::write_due:
        why_ = "before " + name() + ": " + why;
        break;
    case Step::reading_again:
        why_not_held_ = why;
        break;
    default:
        why_ = "at " + name() + ": " + why;
        break;
    }
    step_ = Step::stopped;
}

void ParameterRestore::frame_sent(const std::uint8_t *frame, std::size_t size, bool sent)
{
    const bool is_poll = size >= 2 && frame[1] == function_read_holding_registers;
    if (step_ == Step::write_due && size == request_size && frame[1] == function_write_single_register) {
        const ParameterWrite &w = plan_[next_];
        const int reg = frame[2] * 256 + frame[3];
        const int value = frame[4] * 256 + frame[5];
        if (reg != parameter_at(w.index).register_number || value != w.value) {
            // Someone else's write in the middle of a restore: the drive no
            // longer holds what was compared.
            stop("another write went out in the middle of the restore (register " + std::to_string(reg) + ")");
            return;
        }
        if (!sent) {
            fail("the write did not go out (the port is closed or its queue is full)");
            return;
        }
        sent_.push_back({w});
        step_ = Step::awaiting_echo;
        return;
    }
    if (!is_poll || !sent || ++polls_ <= read_back_polls)
        return;
    if (step_ == Step::awaiting_read_back) {
        fail("not read back: the drive echoed the write, then answered none of " + std::to_string(read_back_polls)
             + " polls");
    } else if (step_ == Step::reading_again) {
        why_not_held_ = "the drive answered none of " + std::to_string(read_back_polls) + " polls after it";
        step_ = Step::stopped;
    }
}

void ParameterRestore::verdict(const FrameReport &report)
{
    switch (step_) {
    case Step::awaiting_echo:
        if (report.verdict == FrameVerdict::write_acknowledged) {
            sent_.back().answer = SentWrite::Answer::echoed;
            step_ = Step::awaiting_read_back;
            polls_ = 0;
        } else if (report.verdict == FrameVerdict::exception_reply
                   && report.function == exception_of(function_write_single_register)) {
            sent_.back().answer = SentWrite::Answer::refused;
            const char *meaning = exception_meaning(report.exception_code);
            fail("refused by the drive: exception code " + std::to_string(report.exception_code) + " ("
                 + (meaning ? meaning : "a code Modbus does not define") + ")");
        } else if (report.verdict == FrameVerdict::write_unanswered) {
            read_again(SentWrite::Answer::unanswered, "write unanswered: no echo within its read cycle");
        } else if (report.verdict == FrameVerdict::write_unmatched
                   && report.function == function_write_single_register) {
            read_again(SentWrite::Answer::not_echoed, "the drive's reply does not echo the write");
        }
        // Answers to polls sent before the write may still come in first.
        return;
    case Step::awaiting_read_back:
        if (report.verdict != FrameVerdict::decoded)
            return;
        {
            const ParameterWrite &w = plan_[next_];
            const int reg = parameter_at(w.index).register_number;
            if (report.registers.size() <= static_cast<std::size_t>(reg))
                return;
            const auto shown = static_cast<std::uint16_t>(report.registers[reg] & 0xFFFF);
            // The save flag reads 1 while the drive saves and 2 once it has.
            const bool read_back = w.index == save_index ? shown == 1 || shown == 2 : shown == w.value;
            if (!read_back) {
                sent_.back().answer = SentWrite::Answer::shown_other;
                sent_.back().shown = shown;
                fail("not read back: the drive echoed the write, then showed " + std::to_string(shown));
                return;
            }
            sent_.back().answer = SentWrite::Answer::read_back;
            shown_ = shown;
            written_.push_back(w);
            ++next_;
            step_ = next_ < plan_.size() ? Step::write_due : Step::done;
        }
        return;
    case Step::reading_again:
        // The write went out before the poll this answers, so the drive had it by then.
        if (report.verdict == FrameVerdict::decoded)
            if (const auto values = parameter_values(report.registers)) {
                held_ = values;
                step_ = Step::stopped;
            }
        return;
    default:
        return;
    }
}

std::string parameters_text(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " parameter" : " parameters");
}

std::string write_text(const ParameterWrite &write)
{
    const Parameter &p = parameter_at(write.index);
    return std::string("\"") + p.list_text + "\" (register " + std::to_string(p.register_number)
        + "): " + std::to_string(write.before) + " -> " + std::to_string(write.value);
}

std::string sent_text(const SentWrite &sent)
{
    using Answer = SentWrite::Answer;
    std::string answer;
    switch (sent.answer) {
    case Answer::awaited: answer = "went out, no answer yet: may have been written"; break;
    case Answer::unanswered: answer = "no echo within its read cycle: may have been written"; break;
    case Answer::not_echoed: answer = "answered by a reply that does not echo it: may have been written"; break;
    case Answer::refused: answer = "refused by the drive"; break;
    case Answer::echoed: answer = "echoed, not yet read back"; break;
    case Answer::read_back: answer = "echoed and read back"; break;
    case Answer::shown_other: answer = "echoed, then read back as " + std::to_string(sent.shown); break;
    }
    return write_text(sent.write) + ", " + answer;
}

namespace {

std::string short_write(const ParameterWrite &w)
{
    return std::string("\"") + parameter_at(w.index).list_text + "\" " + std::to_string(w.before) + " -> "
        + std::to_string(w.value);
}

} // namespace

std::string interrupted_text(const ParameterRestore &restore)
{
    if (restore.sent().empty())
        return "restore interrupted before any write went out; nothing written";
    std::string text = "restore interrupted; the writes that went out:";
    for (const SentWrite &w : restore.sent())
        text += "\n  " + sent_text(w);
    return text + "\nnothing after them was written";
}

std::vector<std::string> outcome_lines(const ParameterRestore &restore)
{
    std::vector<std::string> lines;
    std::string written;
    for (const ParameterWrite &w : restore.written())
        written += (written.empty() ? "" : ", ") + short_write(w);
    const auto maybe = restore.maybe_written();
    if (!written.empty())
        lines.push_back("written: " + written);
    if (maybe)
        lines.push_back("may have been written: " + short_write(maybe->write));
    if (written.empty() && !maybe)
        lines.push_back("nothing written");
    if (!maybe || restore.step() == ParameterRestore::Step::reading_again)
        return lines;
    if (const auto &held = restore.held()) {
        std::string values;
        for (const ParameterWrite &w : restore.plan())
            if (w.index < parameter_count)
                values += std::string(values.empty() ? "" : ", ") + "\"" + parameter_at(w.index).list_text + "\" "
                    + std::to_string((*held)[w.index]);
        lines.push_back("the drive now holds: " + values);
    } else {
        lines.push_back("the drive's values could not be read again: " + restore.why_not_held());
    }
    return lines;
}

} // namespace modbus
