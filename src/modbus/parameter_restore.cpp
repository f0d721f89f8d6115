#include "parameter_restore.h"

namespace modbus {
namespace {

constexpr std::uint8_t exception_flag = 0x80;

std::string exception_name(std::uint8_t code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    default: return "exception";
    }
}

} // namespace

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

std::string ParameterRestore::name() const
{
    const Parameter &p = parameter_at(plan_[next_].index);
    return std::string("\"") + p.list_text + "\" (register " + std::to_string(p.register_number) + ", value "
        + std::to_string(plan_[next_].value) + ")";
}

void ParameterRestore::fail(const std::string &what)
{
    why_ = name() + ": " + what;
    step_ = Step::stopped;
}

void ParameterRestore::stop(const std::string &why)
{
    if (step_ == Step::done || step_ == Step::stopped)
        return;
    why_ = step_ == Step::write_due ? why : name() + ": " + why;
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
        step_ = Step::awaiting_echo;
        return;
    }
    if (step_ == Step::awaiting_read_back && is_poll && sent && ++polls_since_echo_ > read_back_polls)
        fail("not read back: the drive echoed the write, then answered none of "
             + std::to_string(read_back_polls) + " polls");
}

void ParameterRestore::verdict(const FrameReport &report)
{
    switch (step_) {
    case Step::awaiting_echo:
        if (report.verdict == FrameVerdict::write_acknowledged) {
            step_ = Step::awaiting_read_back;
            polls_since_echo_ = 0;
        } else if (report.verdict == FrameVerdict::exception_reply
                   && report.function == (function_write_single_register | exception_flag)) {
            fail("refused by the drive: exception code " + std::to_string(report.exception_code) + " ("
                 + exception_name(report.exception_code) + ")");
        } else if (report.verdict == FrameVerdict::write_unanswered) {
            fail("write unanswered: no echo within its read cycle");
        } else if (report.verdict == FrameVerdict::write_unmatched
                   && report.function == function_write_single_register) {
            fail("the drive's reply does not echo the write");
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
                fail("not read back: the drive echoed the write, then showed " + std::to_string(shown));
                return;
            }
            shown_ = shown;
            written_.push_back(w);
            ++next_;
            step_ = next_ < plan_.size() ? Step::write_due : Step::done;
        }
        return;
    default:
        return;
    }
}

std::string written_summary(const std::vector<ParameterWrite> &written)
{
    if (written.empty())
        return "nothing written";
    std::string out;
    for (const ParameterWrite &w : written) {
        const Parameter &p = parameter_at(w.index);
        out += std::string(out.empty() ? "" : ", ") + "\"" + p.list_text + "\" " + std::to_string(w.before) + " -> "
            + std::to_string(w.value);
    }
    return "written: " + out;
}

} // namespace modbus
