#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace modbus {

// What one stretch of a Modbus TCP reply stream turned out to be. Each byte
// that comes is in exactly one reply, dropped, late or given-up event, or
// still held (the last event of a take says so).
struct MbapEvent {
    enum class Kind {
        reply,     // a whole reply to the request in flight; `frame` is it as an RTU frame
        dropped,   // bytes that answer nothing, up to the next header that makes sense; `fault` says why
        late,      // a whole reply to an earlier request, whose answer has been given up
        awaited,   // a reply begun, its rest still to come
        given_up,  // a reply begun that will never be finished
    };
    enum class Fault {
        none,
        protocol_id,    // `found`: the protocol id, which is not 0
        length_range,   // `found`: the length field, outside least_length to most_length
        other_unit,     // `found`: the unit; `wanted`: the unit the request went to
        length_by_pdu,  // `found`: the length field; `wanted`: what the PDU (`function`, `byte_count`) makes it
    };

    Kind kind = Kind::awaited;
    // The bytes as they came: the reply, the bytes dropped, the bytes held.
    std::vector<std::uint8_t> wire;
    // A reply: unit, PDU and a CRC made to match, as the drive would have
    // sent it on its own line. The framing is judged here already, so its
    // CRC never fails.
    std::vector<std::uint8_t> frame;
    Fault fault = Fault::none;
    int found = 0;
    int wanted = 0;
    std::uint8_t function = 0;
    std::uint8_t byte_count = 0;  // only for a function that counts bytes
    // A late reply: its transaction, and the last one sent.
    std::uint16_t transaction = 0;
    std::uint16_t last_sent = 0;
    // Awaited or given up: the bytes of the whole reply as its header tells
    // them, or 0 while too little of the header is here to tell.
    int whole = 0;
};

// Modbus TCP's framing for one request in flight at a time: the MBAP header
// put on each request (transaction, protocol 0, length, unit), and the reply
// stream cut into replies, each judged by its own framing (protocol id,
// length, unit, the length its PDU makes it) against the request in flight.
// It holds no clock: the owner says when a reply begun is given up.
class MbapFramer
{
public:
    static constexpr std::size_t header_size = 7;
    // Unit and function at least; a PDU is at most 253 bytes.
    static constexpr int least_length = 2;
    static constexpr int most_length = 254;
    // An RTU frame of address, function and CRC at least.
    static constexpr std::size_t least_frame = 4;

    struct Sent {
        // Empty for a frame too short to be a request.
        std::vector<std::uint8_t> wire;
        // The reply begun before it, which now answers nothing.
        std::optional<MbapEvent> given_up;
    };

    // The RTU frame `frame` (CRC included) as the next request: its CRC
    // left behind, its address as the unit, a new transaction.
    Sent request(const std::uint8_t *frame, std::size_t size);
    // The replies and faults in what came, then whether a reply is begun.
    std::vector<MbapEvent> take(const std::uint8_t *bytes, std::size_t size);
    // The reply begun, given up; nothing when none is.
    std::optional<MbapEvent> give_up();
    // Forgets what is held, unheard: the connection it came on is gone.
    void clear() { held_.clear(); }

    bool holds() const { return !held_.empty(); }
    std::uint16_t transaction() const { return transaction_; }
    std::uint8_t unit() const { return unit_; }

private:
    std::optional<MbapEvent> header_fault(std::size_t at) const;
    int length_by_pdu(std::size_t at) const;
    std::size_t next_header(std::size_t from) const;
    int be16(std::size_t at) const;

    // Bytes of the stream not yet judged, from the start of a reply.
    std::vector<std::uint8_t> held_;
    std::uint16_t transaction_ = 0;
    // What the request in flight makes sense of in a reply.
    std::uint8_t unit_ = 0;
    std::uint8_t function_ = 0;
    int pdu_ = 0;
};

} // namespace modbus
