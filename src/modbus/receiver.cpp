#include "receiver.h"

#include "crc16.h"
#include "register_decoder.h"
#include "text_number.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace modbus {
namespace {

// Byte count 0 still brings the one register the receiver always reads.
constexpr std::size_t shortest_read_answer = reply_frame_length(function_read_holding_registers, 0);
// Byte count 255: 128 registers.
constexpr std::size_t longest_frame = reply_frame_length(function_read_holding_registers, 255);

// Judged bytes are erased from the held ones no sooner than this many.
constexpr std::size_t compact_from = 4096;

// Which function codes give a frame a length.
constexpr std::array<bool, 256> sized_function_table()
{
    std::array<bool, 256> sized{};
    for (int f = 0; f < 256; ++f) {
        const auto function = static_cast<std::uint8_t>(f);
        sized[std::size_t(f)] = reply_frame_length(function, 0) != unsized;
    }
    return sized;
}
constexpr std::array<bool, 256> sized_functions = sized_function_table();

// The CRC of a candidate, eight bytes at a step (slicing by eight): in a
// flood of one pattern repeated, a long frame may begin at every other byte,
// and checking them is most of what the receiver does. The same CRC as
// crc16_step's, as a 16-bit value whose low byte comes first on the line.
struct CrcSlices {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
};
constexpr CrcSlices make_crc_slices()
{
    CrcSlices s;
    for (int b = 0; b < 256; ++b) {
        std::uint16_t crc = static_cast<std::uint16_t>(b);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        s.t[0][std::size_t(b)] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t b = 0; b < 256; ++b)
            s.t[k][b] = static_cast<std::uint16_t>((s.t[k - 1][b] >> 8) ^ s.t[0][s.t[k - 1][b] & 0xFF]);
    return s;
}
constexpr CrcSlices crc_slices = make_crc_slices();

std::uint16_t frame_crc(const std::uint8_t *p, std::size_t n)
{
    const auto &t = crc_slices.t;
    std::uint16_t crc = 0xFFFF;
    for (; n >= 8; n -= 8, p += 8) {
        crc ^= static_cast<std::uint16_t>(p[0] | p[1] << 8);
        crc = static_cast<std::uint16_t>(t[7][crc & 0xFF] ^ t[6][crc >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]]
                                         ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n, ++p)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
    return crc;
}

} // namespace

// A shorter answer would leave registers at the end of the map to the
// spare entries of the array, which hold no value the drive sent.
bool ModbusReceiver::carries_every_register(int byte_count) { return byte_count >= 2 * register_count; }

void ModbusReceiver::set_device_address(double number)
{
    address_byte_ = number >= 0 && number <= 255 && std::floor(number) == number ? static_cast<int>(number) : -1;
}

void ModbusReceiver::reset()
{
    const int address = address_byte_;
    *this = ModbusReceiver();
    address_byte_ = address;
}

void ModbusReceiver::CRC16_calc() { crc16_step(crc_data, crc_hi, crc_lo); }

void ModbusReceiver::fold()
{
    crc_data = rx_byte;
    CRC16_calc();
}

ModbusReceiver::Reports ModbusReceiver::request_sent(const std::uint8_t *frame, std::size_t size)
{
    reports_.clear();
    // What came before the tool's own first request answers nothing it asked.
    if (rx_state == rx_startup) {
        report_startup();
        rx_state = rx_wait_address;
    }
    const Request request = Request::of(frame, size);
    const bool is_write = request.is_write();
    if (write_open_) {
        // A frame still open may be the reply: it is judged at its end.
        if (!write_due_ && !is_write && held_size() > 0)
            write_due_ = true;
        else
            report_unanswered();
    }
    if (is_write) {
        std::copy(frame, frame + write_length, write_.begin());
        write_open_ = true;
        write_due_ = false;
    }
    request_ = request;
    request_at_ = stream_base_ + held_.size();
    reply_taken_ = false;
    // An echo comes back before anything else; behind bytes still held it
    // cannot be told from them. Only a whole request can be recognised.
    echo_possible_ = size == request_size && held_size() == 0;
    return std::exchange(reports_, {});
}

ModbusReceiver::Reports ModbusReceiver::receive(const std::uint8_t *data, std::size_t size)
{
    reports_.clear();
    if (rx_state == rx_startup) {
        startup_bytes_ += size;
        return {};
    }
    held_.insert(held_.end(), data, data + size);
    judge(false);
    return std::exchange(reports_, {});
}

ModbusReceiver::Reports ModbusReceiver::line_quiet()
{
    reports_.clear();
    if (rx_state == rx_startup) {
        report_startup();
        rx_state = rx_wait_address;
    } else {
        judge(true);
    }
    return std::exchange(reports_, {});
}

ModbusReceiver::Reports ModbusReceiver::line_closed()
{
    Reports reports = holds_bytes() ? line_quiet() : Reports{};
    if (write_open_)
        report_unanswered();
    reports.insert(reports.end(), reports_.begin(), reports_.end());
    reports_.clear();
    return reports;
}

void ModbusReceiver::report_startup()
{
    if (startup_bytes_ == 0)
        return;
    FrameReport r;
    r.verdict = FrameVerdict::before_first_request;
    r.bytes = startup_bytes_;
    reports_.push_back(r);
    startup_bytes_ = 0;
}

std::size_t ModbusReceiver::bytes_due() const
{
    const std::size_t have = held_size();
    if (have == 0)
        return 0;
    // judge() leaves the request's echo waiting only while the bytes held begin it.
    if (echo_possible_ && request_ && have < request_->size())
        return request_->size() - have;
    std::size_t due = unsized;
    for (std::size_t i = cand_head_; i < candidates_.size(); ++i) {
        const Candidate &c = candidates_[i];
        if (!c.dead)
            due = std::min(due, c.start + c.length - held_.size());
        // The drive's own frame, while it may still come whole, is waited for.
        if (c.start == head_ && !c.dead && holds_up(c))
            return due;
    }
    if (next_start_ < held_.size()) {
        const std::size_t open = held_.size() - next_start_;
        const std::size_t shortest = open < 2 ? exception_length : shortest_read_answer;
        due = std::min(due, shortest - open);
    }
    return std::max<std::size_t>(due, 1);
}

bool ModbusReceiver::answer_on_its_way() const
{
    // Before the first request nothing can be answering one.
    if (!request_)
        return false;
    for (std::size_t i = cand_head_; i < candidates_.size(); ++i) {
        const Candidate &c = candidates_[i];
        if (!c.dead && c.ours && request_->answered_by(held_[c.start], held_[c.start + 1], c.length))
            return true;
    }
    return false;
}

std::size_t ModbusReceiver::reply_awaited() const
{
    if (!request_ || request_->reply_length() == 0 || reply_taken_)
        return 0;
    for (std::size_t i = cand_head_; i < candidates_.size(); ++i) {
        const Candidate &c = candidates_[i];
        if (!c.dead && answers_request(c.start, c.length))
            return 0;  // begun: bytes_due() tells the rest
    }
    std::size_t awaited = request_->reply_length();
    if (echo_possible_ && adapter_echo_ == Echo::echoes)
        awaited += request_->size();
    return awaited;
}

// A frame that begins at `start`, as long as its header says, is the reply
// to the request just sent: what it asks for, begun after it went.
bool ModbusReceiver::answers_request(std::size_t start, std::size_t length) const
{
    return request_ && stream_base_ + start >= request_at_
           && request_->answered_by(held_[start], held_[start + 1], length);
}

// A frame of the drive's at the head of the held bytes is waited for whole,
// and nothing inside it is looked at, only while it is what the request
// asked for (or nothing was asked): one whose header noise has changed
// must not hold up the answers behind it.
bool ModbusReceiver::holds_up(const Candidate &c) const
{
    if (!c.ours)
        return false;
    if (!request_ || request_->reply_length() == 0)
        return true;
    return request_->answered_by(held_[c.start], held_[c.start + 1], c.length);
}

// The tool's own request, byte for byte, first on the line after it went:
// an adapter that hears its own transmission. A write's copy is also what
// the drive acknowledges with: unless this adapter is known to echo, the
// first copy is taken as the drive's, and a second one right behind it
// shows that the first was the adapter's.
ModbusReceiver::EchoStep ModbusReceiver::take_echo()
{
    if (!echo_possible_ || !request_)
        return EchoStep::none;
    const std::size_t have = held_size();
    const std::size_t size = request_->size();
    if (!std::equal(held_front(), held_front() + std::min(have, size), request_->data())) {
        echo_possible_ = false;
        if (!request_->is_write() && adapter_echo_ == Echo::unknown)
            adapter_echo_ = Echo::none;
        return EchoStep::none;
    }
    if (have < size)
        return EchoStep::waiting;
    echo_possible_ = false;
    if (request_->is_write() && write_open_ && adapter_echo_ != Echo::echoes)
        return EchoStep::none;
    adapter_echo_ = Echo::echoes;
    FrameReport r = candidate_report(FrameVerdict::request_echo, head_, size);
    r.bytes = size;
    reports_.push_back(std::move(r));
    drop(size);
    return EchoStep::taken;
}

// Takes every frame the held bytes hold, and judges every run of bytes
// before them, until only a frame still open is left.
void ModbusReceiver::judge(bool line_is_quiet)
{
    for (;;) {
        const EchoStep echo = take_echo();
        if (echo == EchoStep::taken)
            continue;
        if (echo == EchoStep::waiting) {
            if (!line_is_quiet)
                break;
            echo_possible_ = false;  // cut short: its bytes are judged as any others
        }
        examine_new_starts(line_is_quiet);
        std::size_t frame_start = unsized;
        for (std::size_t i = cand_head_; i < candidates_.size(); ++i) {
            Candidate &c = candidates_[i];
            if (!c.dead && c.start + c.length <= held_.size() && check(c)) {
                frame_start = c.start;
                break;
            }
        }
        if (frame_start != unsized) {
            cut_open_before(frame_start);
            close_runs_before(frame_start - head_, true);
            accept(candidates_[cand_head_]);
            continue;
        }
        if (line_is_quiet) {
            // Nothing more comes: every frame still open stopped short, and
            // the bytes inside them may yet hold a whole one.
            bool cut = false;
            for (std::size_t i = cand_head_; i < candidates_.size(); ++i) {
                Candidate &c = candidates_[i];
                if (c.dead)
                    continue;
                if (c.ours)
                    c.death = FrameVerdict::incomplete;
                c.dead = cut = true;
            }
            if (cut)
                continue;
        }
        // Bytes before every frame still open are judged once they are more
        // than a frame: until then the next bytes may belong to their run.
        std::size_t first_open = next_start_;
        for (std::size_t i = cand_head_; i < candidates_.size(); ++i) {
            if (!candidates_[i].dead) {
                first_open = candidates_[i].start;
                break;
            }
        }
        const std::size_t before = held_size();
        if (first_open > head_ && (line_is_quiet || first_open - head_ > longest_frame))
            close_runs_before(first_open - head_, false);
        if (held_size() == before)
            break;
    }
    judge_due_write();
}

// Gives each held byte whose header is whole its place among the frames that
// may begin there. While the drive's own frame at the start is open, nothing
// inside it is looked at.
void ModbusReceiver::examine_new_starts(bool line_is_quiet)
{
    if (cand_head_ < candidates_.size()) {
        const Candidate &front = candidates_[cand_head_];
        if (front.start == head_ && !front.dead && holds_up(front))
            return;
    }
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
        const std::size_t length = reply_frame_length(bytes + start, size - start);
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
            c.death = FrameVerdict::incomplete;
        } else if (length == unsized) {
            c.dead = true;
            c.death = FrameVerdict::other_function;
        } else {
            c.length = length;
        }
        const bool held_whole = start == head_ && !c.dead && holds_up(c);
        candidates_.push_back(std::move(c));
        // The drive's own frame at the start of the run: nothing inside it is
        // looked at while it may still come whole.
        if (held_whole)
            return;
    }
}

// A frame that begins at `start` came whole: every frame begun before it and
// still open was cut by it.
void ModbusReceiver::cut_open_before(std::size_t start)
{
    for (std::size_t i = cand_head_; i < candidates_.size() && candidates_[i].start < start; ++i) {
        Candidate &c = candidates_[i];
        if (c.dead)
            continue;
        c.dead = true;
        if (c.ours)
            c.death = FrameVerdict::incomplete;
    }
}

// Runs the state machine over a whole candidate: true when its CRC matches.
bool ModbusReceiver::check(Candidate &c)
{
    // The CRC first, in one pass over the bytes: in noise, most candidates
    // fail it, and only a frame that passes is stepped through by the
    // state machine.
    const std::uint8_t *frame = held_.data() + c.start;
    // A flood of one pattern repeated brings the same failed frames again
    // and again: comparing a long one with one of the last failed costs a
    // fraction of its CRC.
    const bool long_frame = c.length >= 16;
    const FailedFrame *same = nullptr;
    if (long_frame) {
        for (const FailedFrame &f : last_failed_) {
            if (f.length == c.length && f.start >= head_ && f.start != c.start
                && std::equal(frame, frame + c.length, held_.data() + f.start)) {
                same = &f;
                break;
            }
        }
    }
    const std::uint16_t crc = same ? same->crc : frame_crc(frame, c.length - crc_length);
    const auto hi = static_cast<std::uint8_t>(crc & 0xFF);
    const auto lo = static_cast<std::uint8_t>(crc >> 8);
    if (hi != frame[c.length - 2] || lo != frame[c.length - 1]) {
        if (long_frame && !same)
            last_failed_[next_failed_++ % last_failed_.size()] = {c.start, c.length, crc};
        c.dead = true;
        if (c.ours) {
            c.death = FrameVerdict::crc_mismatch;
            c.expected_crc[0] = hi;
            c.expected_crc[1] = lo;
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
            rx_frame_length_ = reply_frame_length(rx_byte, 0);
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
        rx_frame_length_ = reply_frame_length(rx_function, rx_byte_count);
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

// Why a frame of the drive's failed, in full, from what its candidate keeps.
FrameReport ModbusReceiver::death_report(const Candidate &c) const
{
    FrameReport r = candidate_report(*c.death, c.start, c.length);
    if (*c.death == FrameVerdict::crc_mismatch) {
        r.expected_crc[0] = c.expected_crc[0];
        r.expected_crc[1] = c.expected_crc[1];
        r.got_crc[0] = held_[c.start + c.length - 2];
        r.got_crc[1] = held_[c.start + c.length - 1];
    }
    return r;
}

// The frame at the head of the held bytes, checked just now.
void ModbusReceiver::accept(const Candidate &c)
{
    const std::uint8_t *frame = held_front();
    const std::size_t length = c.length;
    FrameReport r = candidate_report(FrameVerdict::other_address, head_, length);
    r.bytes = length;
    if (answers_request(head_, length))
        reply_taken_ = true;
    if (rx_function == function_read_holding_registers) {
        if (c.ours) {
            r.verdict = carries_every_register(rx_byte_count) ? FrameVerdict::decoded : FrameVerdict::too_short;
            // Only the registers the frame carried, not the array's spare entries.
            r.registers.assign(rx_regs.begin(), rx_regs.begin() + rx_reg_index);
        }
    } else {
        // A reply from the written drive, by its address before any change.
        const bool from_write = write_open_ && frame[0] == write_[0] && refused_function(frame[1]) == write_[1];
        if (is_exception(rx_function)) {
            r.exception_code = frame[2];
            if (c.ours)
                r.verdict = FrameVerdict::exception_reply;
        } else if (from_write && std::equal(frame, frame + length, write_.begin())) {
            r.verdict = FrameVerdict::write_acknowledged;
            // Taken for the drive's with this adapter's habit unknown: a
            // copy right behind it would be the drive's, the first the adapter's.
            if (adapter_echo_ == Echo::unknown && request_ && request_->is_write())
                echo_possible_ = true;
        } else if (c.ours) {
            r.verdict = FrameVerdict::write_unmatched;
        }
        if (from_write)
            write_open_ = false;
    }
    reports_.push_back(std::move(r));
    drop(length);
}

// Judges the runs of bytes before `limit` (counted from the head of the held
// bytes). A run is named by the failed frame of the drive's it begins with,
// and runs to the next whole frame of the drive's that failed its CRC: that
// one names its own bytes. Other bytes are noise. A whole failed frame waits
// while a frame that began inside it may still come, which would prove it
// cut (`frame_follows`: one has).
void ModbusReceiver::close_runs_before(std::size_t limit, bool frame_follows)
{
    static const Candidate none;
    while (limit > 0 && held_size() > 0) {
        const Candidate &first =
            cand_head_ < candidates_.size() && candidates_[cand_head_].start == head_ ? candidates_[cand_head_] : none;
        std::size_t end = limit;
        for (std::size_t i = cand_head_; i < candidates_.size() && candidates_[i].start < head_ + limit; ++i) {
            const Candidate &c = candidates_[i];
            if (c.start > head_ && c.ours && c.death == FrameVerdict::crc_mismatch) {
                end = c.start - head_;
                break;
            }
        }
        FrameReport r;
        if (first.ours && first.death) {
            r = death_report(first);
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
                end = limit;  // cut by the quiet line or the next frame, it runs to the last byte before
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
    head_ += bytes;
    while (cand_head_ < candidates_.size() && candidates_[cand_head_].start < head_)
        ++cand_head_;
    next_start_ = std::max(next_start_, head_);
    if (head_ == held_.size()) {
        last_failed_.fill({});
        stream_base_ += held_.size();
        held_.clear();
        candidates_.clear();
        head_ = cand_head_ = next_start_ = 0;
        return;
    }
    // Erased only once they are most of what is held: each byte moves at
    // most once for every byte that came after it.
    if (head_ < compact_from || 2 * head_ < held_.size())
        return;
    last_failed_.fill({});
    stream_base_ += head_;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
    candidates_.erase(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(cand_head_));
    for (Candidate &c : candidates_)
        c.start -= head_;
    next_start_ -= head_;
    head_ = cand_head_ = 0;
}

void ModbusReceiver::judge_due_write()
{
    if (write_due_ && write_open_ && held_size() == 0)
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
