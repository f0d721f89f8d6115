#include "mbap_framer.h"

#include "crc16.h"
#include "pdu.h"

#include <algorithm>

namespace modbus {

namespace {

constexpr std::size_t protocol_at = 2;
constexpr std::size_t length_at = 4;
constexpr std::size_t unit_at = 6;
// The length field counts the unit and the PDU: the six bytes before the
// unit are not in it.
constexpr int before_unit = int(unit_at);

void append_be16(std::vector<std::uint8_t> &bytes, unsigned value)
{
    bytes.push_back(std::uint8_t(value >> 8));
    bytes.push_back(std::uint8_t(value & 0xFF));
}

std::vector<std::uint8_t> with_crc(const std::uint8_t *frame, std::size_t size)
{
    std::vector<std::uint8_t> out(frame, frame + size);
    std::uint8_t hi = crc_start;
    std::uint8_t lo = crc_start;
    for (std::uint8_t byte : out)
        crc16_step(byte, hi, lo);
    out.push_back(hi);
    out.push_back(lo);
    return out;
}

} // namespace

int MbapFramer::be16(std::size_t at) const { return held_[at] << 8 | held_[at + 1]; }

MbapFramer::Sent MbapFramer::request(const std::uint8_t *frame, std::size_t size)
{
    Sent out;
    if (size < least_frame)
        return out;
    // Bytes of a reply still incomplete now answer nothing: the next one is
    // this request's.
    out.given_up = give_up();
    const std::size_t pdu = size - 1 - crc_length;
    unit_ = frame[0];
    function_ = frame[1];
    pdu_ = int(pdu);
    ++transaction_;
    out.wire.reserve(unit_at + 1 + pdu);
    append_be16(out.wire, transaction_);
    append_be16(out.wire, 0);
    append_be16(out.wire, unsigned(1 + pdu));
    out.wire.insert(out.wire.end(), frame, frame + 1 + pdu);
    return out;
}

// What the header at `at` says that makes no sense for a reply to the
// request in flight; judged on the bytes there so far, so that a header cut
// short is judged on its first bytes.
std::optional<MbapEvent> MbapFramer::header_fault(std::size_t at) const
{
    const std::size_t held = held_.size() - at;
    MbapEvent out;
    out.kind = MbapEvent::Kind::dropped;
    if (held >= protocol_at + 2 && be16(at + protocol_at) != 0) {
        out.fault = MbapEvent::Fault::protocol_id;
        out.found = be16(at + protocol_at);
        return out;
    }
    if (held >= length_at + 2) {
        const int length = be16(at + length_at);
        if (length < least_length || length > most_length) {
            out.fault = MbapEvent::Fault::length_range;
            out.found = length;
            return out;
        }
    }
    if (held >= header_size && held_[at + unit_at] != unit_) {
        out.fault = MbapEvent::Fault::other_unit;
        out.found = held_[at + unit_at];
        out.wanted = unit_;
        return out;
    }
    return std::nullopt;
}

// The length field the reply at `at` must carry by its own PDU (function,
// byte count), or 0 while that is not known: a function no rule sizes, or
// bytes not here yet.
int MbapFramer::length_by_pdu(std::size_t at) const
{
    const std::size_t held = held_.size() - at;
    if (held < header_size + 1)
        return 0;
    const std::uint8_t function = held_[at + header_size];
    const bool counted = counts_bytes(function);
    if (counted && held < header_size + 2)
        return 0;
    if (const std::size_t pdu = pdu_length(function, counted ? held_[at + header_size + 1] : 0))
        return 1 + int(pdu);
    // A write of the drive's own: its reply echoes the request.
    if (function == function_)
        return 1 + pdu_;
    return 0;
}

// Where the next header that makes sense begins at or after `from`: a whole
// one, under the last transaction sent, so that a stray byte pattern is not
// taken for one. With one request in flight the next reply comes after the
// next request, which gives up whatever is held first.
std::size_t MbapFramer::next_header(std::size_t from) const
{
    for (std::size_t at = from; at + header_size <= held_.size(); ++at)
        if (be16(at) == transaction_ && !header_fault(at))
            return at;
    return held_.size();
}

std::vector<MbapEvent> MbapFramer::take(const std::uint8_t *bytes, std::size_t size)
{
    std::vector<MbapEvent> events;
    if (size == 0)
        return events;
    held_.insert(held_.end(), bytes, bytes + size);
    // Where the bytes not yet judged begin; those before it are cut off once,
    // at the end, so that a long read costs no more than its length.
    std::size_t at = 0;
    const auto cut = [&](std::size_t end) {
        std::vector<std::uint8_t> wire(held_.begin() + std::ptrdiff_t(at), held_.begin() + std::ptrdiff_t(end));
        at = end;
        return wire;
    };
    while (at < held_.size()) {
        if (std::optional<MbapEvent> fault = header_fault(at)) {
            // Only the bytes up to the next header that makes sense: one bad
            // reply costs nothing after it.
            fault->wire = cut(next_header(at + 1));
            events.push_back(std::move(*fault));
            continue;
        }
        if (held_.size() - at < header_size)
            break;
        const int length = be16(at + length_at);
        const int by_pdu = length_by_pdu(at);
        if (by_pdu > 0 && by_pdu != length) {
            const std::size_t next = next_header(at + header_size);
            // The bytes of the reply as either length tells it, when the next
            // header has not come yet.
            const std::size_t shorter = std::size_t(before_unit + std::min(length, by_pdu));
            if (next == held_.size() && held_.size() - at < shorter)
                break;
            MbapEvent out;
            out.kind = MbapEvent::Kind::dropped;
            out.fault = MbapEvent::Fault::length_by_pdu;
            out.found = length;
            out.wanted = by_pdu;
            out.function = held_[at + header_size];
            if (counts_bytes(out.function))
                out.byte_count = held_[at + header_size + 1];
            out.wire = cut(next);
            events.push_back(std::move(out));
            continue;
        }
        const std::size_t whole = std::size_t(before_unit + length);
        if (held_.size() - at < whole)
            break;
        MbapEvent out;
        out.transaction = std::uint16_t(be16(at));
        out.wire = cut(at + whole);
        if (out.transaction != transaction_) {
            out.kind = MbapEvent::Kind::late;
            out.last_sent = transaction_;
        } else {
            out.kind = MbapEvent::Kind::reply;
            out.frame = with_crc(out.wire.data() + unit_at, out.wire.size() - unit_at);
        }
        events.push_back(std::move(out));
    }
    held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(at));
    if (!held_.empty()) {
        MbapEvent out;
        out.kind = MbapEvent::Kind::awaited;
        out.wire = held_;
        out.whole = held_.size() >= length_at + 2 ? before_unit + be16(length_at) : 0;
        events.push_back(std::move(out));
    }
    return events;
}

std::optional<MbapEvent> MbapFramer::give_up()
{
    if (held_.empty())
        return std::nullopt;
    MbapEvent out;
    out.kind = MbapEvent::Kind::given_up;
    out.whole = held_.size() >= length_at + 2 ? before_unit + be16(length_at) : 0;
    out.wire = std::move(held_);
    held_.clear();
    return out;
}

} // namespace modbus
