#include "receiver.h"

#include "crc16.h"
#include "register_decoder.h"
#include "requests.h"
#include "text_number.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace modbus {
namespace {

// A server answers an exception with the request's function code plus this.
constexpr std::uint8_t exception_flag = 0x80;
constexpr std::size_t crc_length = 2;
constexpr std::size_t read_header_length = 3;  // address, function, byte count
// Byte count 0 still brings the one register the receiver always reads.
constexpr std::size_t shortest_read_answer = read_header_length + 2 + crc_length;
// Byte count 255: 128 registers.
constexpr std::size_t longest_frame = read_header_length + 2 * 128 + crc_length;

constexpr bool is_write_function(std::uint8_t function)
{
    return function == function_write_single_register
        || (function >= function_pulse_total && function <= function_absolute_position);
}

// The functions this tool sends: only their replies can be sized.
constexpr bool is_known_function(std::uint8_t function)
{
    return function == function_read_holding_registers || is_write_function(function);
}

constexpr std::size_t unframeable = static_cast<std::size_t>(-1);

// Which function codes give a frame a length.
constexpr std::array<bool, 256> sized_function_table()
{
    std::array<bool, 256> sized{};
    for (int f = 0; f < 256; ++f) {
        const auto function = static_cast<std::uint8_t>(f);
        sized[std::size_t(f)] = is_known_function(function)
                                || ((function & exception_flag) && is_known_function(function & ~exception_flag));
    }
    return sized;
}
constexpr std::array<bool, 256> sized_functions = sized_function_table();

// The length of the frame whose first `have` bytes are at `frame`: 0 while
// its header is not all there, unframeable for a function whose frames
// cannot be sized.
std::size_t length_of(const std::uint8_t *frame, std::size_t have)
{
    if (have < 2)
        return 0;
    const std::uint8_t function = frame[1];
    if (function == function_read_holding_registers)
        return have < 3 ? 0 : ModbusReceiver::read_answer_length(frame[2]);
    if (is_write_function(function))
        return ModbusReceiver::write_length;
    if ((function & exception_flag) && is_known_function(function & ~exception_flag))
        return ModbusReceiver::exception_length;
    return unframeable;
}

} // namespace

std::size_t ModbusReceiver::read_answer_length(int byte_count)
{
    // Whole registers, max(1, ceil(N / 2)) of them, as the length test reads them.
    const int registers = std::max(1, (byte_count + 1) / 2);
    return read_header_length + 2 * static_cast<std::size_t>(registers) + crc_length;
}

std::size_t ModbusReceiver::reply_length(const std::uint8_t *request, std::size_t size)
{
    if (size != request_size)
        return 0;
    if (request[1] == function_read_holding_registers) {
        const int byte_count = 2 * (request[4] * 256 + request[5]);
        return byte_count <= 255 ? read_answer_length(byte_count) : 0;
    }
    return is_write_function(request[1]) ? write_length : 0;
}

void ModbusReceiver::set_device_address(double number)
{
    address_byte_ = number >= 0 && number <= 255 && std::floor(number) == number ? static_cast<int>(number) : -1;
}

void ModbusReceiver::CRC16_calc() { crc16_step(crc_data, crc_hi, crc_lo); }

void ModbusReceiver::fold()
{
    crc_data = rx_byte;
    CRC16_calc();
}

const ModbusReceiver::Reports &ModbusReceiver::request_sent(const std::uint8_t *frame, std::size_t size)
{
    reports_.clear();
    const bool is_write = size == write_length && is_write_function(frame[1]);
    if (write_open_) {
        // A frame still open may be the reply: it is judged at its end.
        if (!write_due_ && !is_write && !held_.empty())
            write_due_ = true;
        else
            report_unanswered();
    }
    if (is_write) {
        std::copy(frame, frame + write_length, write_.begin());
        write_open_ = true;
        write_due_ = false;
    }
    return reports_;
}

const ModbusReceiver::Reports &ModbusReceiver::receive(const std::uint8_t *data, std::size_t size)
{
    reports_.clear();
    if (rx_state == rx_startup) {
        startup_bytes_ += size;
        return reports_;
    }
    held_.insert(held_.end(), data, data + size);
    judge(false);
    return reports_;
}

const ModbusReceiver::Reports &ModbusReceiver::line_quiet()
{
    reports_.clear();
    if (rx_state == rx_startup) {
        if (startup_bytes_ > 0) {
            FrameReport r;
            r.verdict = FrameVerdict::before_first_quiet;
            r.bytes = startup_bytes_;
            reports_.push_back(r);
        }
        startup_bytes_ = 0;
        rx_state = rx_wait_address;
        return reports_;
    }
    judge(true);
    return reports_;
}

std::size_t ModbusReceiver::bytes_due() const
{
    if (held_.empty())
        return 0;
    std::size_t due = unframeable;
    for (const Candidate &c : candidates_) {
        if (!c.dead)
            due = std::min(due, c.start + c.length - held_.size());
        // The drive's own frame, while it may still come whole, is waited for.
        if (c.start == 0 && !c.dead && c.ours)
            return due;
    }
    if (next_start_ < held_.size()) {
        const std::size_t have = held_.size() - next_start_;
        const std::size_t shortest = have < 2 ? exception_length : shortest_read_answer;
        due = std::min(due, shortest - have);
    }
    return std::max<std::size_t>(due, 1);
}

// Takes every frame the held bytes hold, and judges every run of bytes
// before them, until only a frame still open is left.
void ModbusReceiver::judge(bool line_is_quiet)
{
    for (;;) {
        examine_new_starts(line_is_quiet);
        Candidate *frame = nullptr;
        for (Candidate &c : candidates_) {
            if (!c.dead && c.start + c.length <= held_.size() && check(c)) {
                frame = &c;
                break;
            }
        }
        if (frame) {
            close_runs_before(frame->start, true);
            accept(candidates_.front());
            continue;
        }
        if (line_is_quiet) {
            // Nothing more comes: every frame still open stopped short, and
            // the bytes inside them may yet hold a whole one.
            bool cut = false;
            for (Candidate &c : candidates_) {
                if (c.dead)
                    continue;
                if (c.ours)
                    c.death = candidate_report(FrameVerdict::incomplete, c.start, c.length);
                c.dead = cut = true;
            }
            if (cut)
                continue;
        }
        // Bytes before every frame still open are judged once they are more
        // than a frame: until then the next bytes may belong to their run.
        std::size_t first_open = next_start_;
        for (const Candidate &c : candidates_) {
            if (!c.dead) {
                first_open = c.start;
                break;
            }
        }
        const std::size_t before = held_.size();
        if (first_open > 0 && (line_is_quiet || first_open > longest_frame))
            close_runs_before(first_open, false);
        if (held_.size() == before)
            break;
    }
    judge_due_write();
}

// Gives each held byte whose header is whole its place among the frames that
// may begin there. While the drive's own frame at the start is open, nothing
// inside it is looked at.
void ModbusReceiver::examine_new_starts(bool line_is_quiet)
{
    if (!candidates_.empty() && candidates_.front().start == 0 && !candidates_.front().dead
        && candidates_.front().ours)
        return;
    const std::uint8_t *bytes = held_.data();
    const std::size_t size = held_.size();
    while (next_start_ < size) {
        const std::size_t start = next_start_;
        const bool ours = bytes[start] == address_byte_;
        // In noise nearly every byte begins nothing: another address with a
        // function whose frames cannot be sized is passed over at once.
        if (!ours && size - start >= 2 && !sized_functions[bytes[start + 1]]) {
            ++next_start_;
            continue;
        }
        const std::size_t length = length_of(bytes + start, size - start);
        if (length == 0 && !line_is_quiet)
            return;
        ++next_start_;
        if (!ours && length == 0)
            continue;
        Candidate c;
        c.start = start;
        c.ours = ours;
        if (length == 0) {
            c.dead = true;  // cut before its header was whole
            c.death = candidate_report(FrameVerdict::incomplete, start, 0);
        } else if (length == unframeable) {
            c.dead = true;
            c.death = candidate_report(FrameVerdict::other_function, start, 0);
        } else {
            c.length = length;
        }
        candidates_.push_back(std::move(c));
        // The drive's own frame at the start of the run: nothing inside it is
        // looked at while it may still come whole.
        if (start == 0 && ours && length != 0 && length != unframeable)
            return;
    }
}

// Runs the state machine over a whole candidate: true when its CRC matches.
bool ModbusReceiver::check(Candidate &c)
{
    // The CRC first, in one pass over the bytes: in noise, most candidates
    // fail it, and only a frame that passes is stepped through by the
    // state machine.
    const std::uint8_t *frame = held_.data() + c.start;
    std::uint8_t hi = crc_start;
    std::uint8_t lo = crc_start;
    for (std::size_t i = 0; i + crc_length < c.length; ++i)
        crc16_step(frame[i], hi, lo);
    if (hi != frame[c.length - 2] || lo != frame[c.length - 1]) {
        c.dead = true;
        if (c.ours) {
            FrameReport r = candidate_report(FrameVerdict::crc_mismatch, c.start, c.length);
            r.expected_crc[0] = hi;
            r.expected_crc[1] = lo;
            r.got_crc[0] = frame[c.length - 2];
            r.got_crc[1] = frame[c.length - 1];
            c.death = std::move(r);
        }
        return false;
    }
    rx_state = rx_wait_address;
    crc_matched_ = false;
    rx_frame_bytes_ = 0;
    for (std::size_t i = 0; i < c.length; ++i) {
        rx_byte = frame[i];
        Modbus_receive_byte();
    }
    return crc_matched_;
}

void ModbusReceiver::Modbus_receive_byte()
{
    ++rx_frame_bytes_;
    switch (rx_state) {
    case rx_wait_address:
        rx_address = rx_byte;
        crc_hi = crc_start;
        crc_lo = crc_start;
        fold();
        rx_frame_length_ = 0;
        rx_state = rx_wait_function;
        break;
    case rx_wait_function:
        rx_function = rx_byte;
        fold();
        if (rx_byte == function_read_holding_registers) {
            rx_state = rx_wait_byte_count;
        } else {
            rx_frame_length_ = (rx_byte & exception_flag) ? exception_length : write_length;
            rx_state = rx_wait_frame_rest;
        }
        break;
    case rx_wait_byte_count:
        rx_byte_count = rx_byte;
        rx_reg_index = 0;
        fold();
        // Indices 0..R with R = N/2 rounded half to even: always room for the
        // max(1, ceil(N/2)) registers that the length test below lets in.
        rx_regs.assign(static_cast<std::size_t>(numbers::round_half_even(rx_byte_count / 2.0)) + 1, 0);
        rx_frame_length_ = read_answer_length(rx_byte_count);
        rx_state = rx_wait_register_high;
        break;
    case rx_wait_register_high:
        rx_regs[rx_reg_index] = rx_byte * 256;
        fold();
        rx_state = rx_wait_register_low;
        break;
    case rx_wait_register_low:
        rx_regs[rx_reg_index] += rx_byte;
        fold();
        ++rx_reg_index;
        rx_state = rx_reg_index >= rx_byte_count / 2.0 ? rx_wait_crc_first : rx_wait_register_high;
        break;
    case rx_wait_frame_rest:
        fold();
        if (rx_frame_bytes_ == rx_frame_length_ - crc_length)
            rx_state = rx_wait_crc_first;
        break;
    case rx_wait_crc_first:
        rx_crc_first = rx_byte;
        rx_state = rx_wait_crc_second;
        break;
    case rx_wait_crc_second:
        // Good or not, the frame ends here; the next byte begins the next one.
        crc_matched_ = rx_crc_first == crc_hi && rx_byte == crc_lo;
        rx_state = rx_wait_address;
        break;
    default:
        break;
    }
}

FrameReport ModbusReceiver::candidate_report(FrameVerdict verdict, std::size_t start, std::size_t length) const
{
    const std::size_t have = held_.size() - start;
    FrameReport r;
    r.verdict = verdict;
    r.address = held_[start];
    if (have >= 2)
        r.function = held_[start + 1];
    if (have >= 3 && r.function == function_read_holding_registers)
        r.byte_count = held_[start + 2];
    r.frame_length = length;
    return r;
}

// The frame at the start of the held bytes, checked just now.
void ModbusReceiver::accept(const Candidate &c)
{
    const std::uint8_t *frame = held_.data();
    FrameReport r = candidate_report(FrameVerdict::other_address, 0, c.length);
    r.bytes = c.length;
    if (rx_function == function_read_holding_registers) {
        if (c.ours) {
            r.verdict = rx_byte_count < 2 * register_count ? FrameVerdict::too_short : FrameVerdict::decoded;
            r.registers = rx_regs;
        }
    } else {
        // A reply from the written drive, by its address before any change.
        const bool from_write = write_open_ && frame[0] == write_[0] && (frame[1] & ~exception_flag) == write_[1];
        if (rx_function & exception_flag) {
            r.exception_code = frame[2];
            if (c.ours)
                r.verdict = FrameVerdict::exception_reply;
        } else if (from_write && std::equal(frame, frame + c.length, write_.begin())) {
            r.verdict = FrameVerdict::write_acknowledged;
        } else if (c.ours) {
            r.verdict = FrameVerdict::write_unmatched;
        }
        if (from_write)
            write_open_ = false;
    }
    reports_.push_back(std::move(r));
    drop(c.length);
}

// Judges the runs of bytes before `limit`. A run is named by the failed frame
// of the drive's it begins with, and runs to the next whole frame of the
// drive's that failed its CRC: that one names its own bytes. Other bytes are
// noise. A whole failed frame waits while a frame that began inside it may
// still come, which would prove it cut (`frame_follows`: one has).
void ModbusReceiver::close_runs_before(std::size_t limit, bool frame_follows)
{
    while (limit > 0 && !held_.empty()) {
        static const Candidate none;
        const Candidate &first = !candidates_.empty() && candidates_.front().start == 0 ? candidates_.front() : none;
        std::size_t end = limit;
        for (const Candidate &c : candidates_) {
            if (c.start > 0 && c.start < limit && c.ours && c.death
                && c.death->verdict == FrameVerdict::crc_mismatch) {
                end = c.start;
                break;
            }
        }
        FrameReport r;
        if (first.ours && first.death) {
            r = *first.death;
            if (r.verdict == FrameVerdict::crc_mismatch) {
                if (limit < r.frame_length) {
                    if (!frame_follows)
                        return;
                    r.verdict = FrameVerdict::incomplete;
                    end = limit;
                } else {
                    end = r.frame_length;
                }
            } else if (r.verdict == FrameVerdict::incomplete) {
                end = limit;  // cut by the quiet line, it runs to the last byte
            }
        } else {
            r.verdict = FrameVerdict::noise;
        }
        r.bytes = end;
        reports_.push_back(std::move(r));
        drop(end);
        limit -= end;
    }
}

void ModbusReceiver::drop(std::size_t bytes)
{
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(bytes));
    std::size_t gone = 0;
    while (gone < candidates_.size() && candidates_[gone].start < bytes)
        ++gone;
    candidates_.erase(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(gone));
    for (Candidate &c : candidates_)
        c.start -= bytes;
    next_start_ = next_start_ > bytes ? next_start_ - bytes : 0;
}

void ModbusReceiver::judge_due_write()
{
    if (write_due_ && write_open_ && held_.empty())
        report_unanswered();
    if (!write_open_)
        write_due_ = false;
}

void ModbusReceiver::report_unanswered()
{
    FrameReport r;
    r.verdict = FrameVerdict::write_unanswered;
    r.address = write_[0];
    r.function = write_[1];
    reports_.push_back(r);
    write_open_ = false;
    write_due_ = false;
}

} // namespace modbus
