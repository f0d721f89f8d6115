#pragma once

#include "frame_verdict.h"
#include "pdu.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace modbus {

// Cuts the drive's answers out of the bytes of the line by their length and
// CRC, whatever pauses the adapter puts between the bytes: a frame ends at its
// last CRC byte, whose place the function code and byte count tell, and the
// next byte may begin the next frame at once. Like a buffered RTU framer it
// holds the bytes of a frame until it is whole; the state machine then checks
// it byte by byte. After a frame that fails, every later byte may begin the
// next one: the frame that begins earliest and comes whole with a good CRC is
// taken, so neither a bad frame nor a false start inside it holds up the
// answers after it. A frame of the drive's that is not what the request just
// sent asks for (a byte count hit by noise) holds up nothing either. Only a
// line that stays quiet longer than any adapter holds bytes back
// (line_quiet()) gives up a frame that stopped short.
//
// Until the first request after an open (or the first quiet line), bytes are
// left over from before and answer nothing of this run. The tool's own
// request coming back first (an adapter without echo suppression) is an echo,
// not an answer.
//
// Every byte taken belongs to exactly one verdict, reported as a value the
// caller owns. Only function-3 answers from the box's address that carry
// every register of the map are decoded.
class ModbusReceiver
{
public:
    enum RxState : std::int16_t {
        rx_startup = 0,          // bytes from before the first request are ignored
        rx_wait_address = 1,
        rx_wait_function = 2,
        rx_wait_byte_count = 3,
        rx_wait_register_high = 4,
        rx_wait_register_low = 5,
        rx_wait_crc_first = 6,
        rx_wait_crc_second = 7,
        rx_wait_frame_rest = 8,  // data bytes of a frame whose function fixes its length
    };
    using Reports = std::vector<FrameReport>;

    static constexpr std::size_t write_length = modbus::write_length;
    // Whether an answer with this byte count carries every register the decoder shows.
    static bool carries_every_register(int byte_count);

    // The number in the address box, handed on whenever the box changes; frames
    // whose first byte equals it are the drive's.
    void set_device_address(double number);
    // As at construction, but for the address: a port opened anew (perhaps
    // on another device) starts as the first one did.
    void reset();
    // A frame went to the line. A write's echo is then its acknowledgement; a
    // write that has brought no reply by the next request is unanswered.
    Reports request_sent(const std::uint8_t *frame, std::size_t size);
    // Takes a run of bytes as the line delivered them.
    Reports receive(const std::uint8_t *data, std::size_t size);
    // The line has been quiet for longer than any adapter holds bytes back: a
    // frame still open is given up, and the first quiet line ends the startup.
    Reports line_quiet();
    // The port closed: nothing more comes, and a write still open went unanswered.
    Reports line_closed();

    // Bytes still to come before the open frame can be judged; 0 when none is open.
    std::size_t bytes_due() const;
    // Bytes wait to be judged: a frame is open, or bytes came before the first request.
    bool holds_bytes() const { return held_.size() > head_ || startup_bytes_ > 0; }
    // A frame of the drive's that is what the request just sent asks for is
    // still coming in: the drive is talking. Noise, however much, is not.
    bool answer_on_its_way() const;
    // The bytes still awaited in reply to the request just sent, counted from
    // the request (its echo too, where the adapter echoes); 0 once its reply
    // has begun, or for a request the receiver cannot size.
    std::size_t reply_awaited() const;

    void CRC16_calc();

    std::int16_t rx_state = rx_startup;
    std::uint8_t rx_byte = 0;
    std::uint8_t rx_address = 0;
    std::uint8_t rx_function = 0;
    std::int32_t rx_byte_count = 0;
    std::vector<std::int32_t> rx_regs;
    std::int32_t rx_reg_index = 0;
    std::uint8_t rx_crc_first = 0;  // first CRC byte as received, compared with the second
    std::uint8_t crc_data = 0;
    std::uint8_t crc_hi = 0;
    std::uint8_t crc_lo = 0;

private:
    // A place in the held bytes where a frame may begin.
    struct Candidate {
        std::size_t start = 0;   // index into held_, counted from its first byte ever kept
        std::size_t length = 0;  // from its header
        bool ours = false;       // its first byte is the box's address
        bool dead = false;       // failed, or cut by a quiet line
        std::optional<FrameVerdict> death;  // why, for a frame of the drive's
        std::uint8_t expected_crc[2] = {0, 0};  // for a CRC mismatch
    };
    enum class Echo { unknown, echoes, none };

    // The step for rx_byte, one byte of the frame being checked.
    void Modbus_receive_byte();
    void fold();
    void judge(bool line_is_quiet);
    enum class EchoStep { none, taken, waiting };
    EchoStep take_echo();
    void examine_new_starts(bool line_is_quiet);
    bool holds_up(const Candidate &c) const;
    bool answers_request(std::size_t start, std::size_t length) const;
    bool check(Candidate &candidate);
    void accept(const Candidate &frame);
    void cut_open_before(std::size_t start);
    void close_runs_before(std::size_t limit, bool frame_follows);
    void drop(std::size_t bytes);
    void judge_due_write();
    void report_unanswered();
    void report_startup();
    FrameReport candidate_report(FrameVerdict verdict, std::size_t start, std::size_t length) const;
    FrameReport death_report(const Candidate &c) const;

    std::size_t held_size() const { return held_.size() - head_; }
    const std::uint8_t *held_front() const { return held_.data() + head_; }

    // The byte that equals the number in the box, or -1 when no byte can:
    // a fraction, or a number outside 0..255.
    int address_byte_ = 0;
    Reports reports_;  // gathered by one call, then handed over
    std::size_t startup_bytes_ = 0;

    // Held bytes: held_[head_..] is the run being judged, a frame or the
    // bytes up to the next frame (those of a frame of the drive's that
    // failed, or noise). Bytes judged are passed over by head_ and erased
    // only once they are most of the vector, so a flood of short runs costs
    // no more than its bytes.
    std::vector<std::uint8_t> held_;
    std::size_t head_ = 0;
    // The starts examined so far that may begin a frame or name a run:
    // candidates_[cand_head_..], in order of start, one per start, none
    // before head_. next_start_ is the first start whose header is not all
    // there yet.
    std::vector<Candidate> candidates_;
    std::size_t cand_head_ = 0;
    std::size_t next_start_ = 0;
    // Bytes of the line erased from the front of held_ so far: held_[i] is
    // byte stream_base_ + i of all this receiver took.
    std::size_t stream_base_ = 0;
    // The last long candidates whose CRC failed, while their bytes are held.
    struct FailedFrame {
        std::size_t start = 0;
        std::size_t length = 0;  // 0: none
        std::uint16_t crc = 0;
    };
    std::array<FailedFrame, 4> last_failed_{};
    std::size_t next_failed_ = 0;
    // Set by the state machine at the end of a frame.
    bool crc_matched_ = false;
    std::size_t rx_frame_bytes_ = 0;  // bytes of the frame stepped so far
    std::size_t rx_frame_length_ = 0; // its length, once its header told

    std::optional<Request> request_;      // the last one since the port opened
    std::size_t request_at_ = 0;          // bytes taken before it went
    bool reply_taken_ = false;  // a frame that answers it was taken
    // The request's own bytes may come back first: the adapter's echo.
    bool echo_possible_ = false;
    Echo adapter_echo_ = Echo::unknown;

    std::array<std::uint8_t, write_length> write_{};
    bool write_open_ = false;  // sent, no reply yet
    bool write_due_ = false;   // its read cycle is over: unanswered unless the open frame replies
};

} // namespace modbus
