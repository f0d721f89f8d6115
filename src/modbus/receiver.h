#pragma once

#include "frame_verdict.h"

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
// answers after it. Only a line that stays quiet longer than any adapter holds
// bytes back (line_quiet()) gives up a frame that stopped short.
//
// Every byte taken belongs to exactly one verdict, reported as a value. Only
// function-3 answers from the box's address are decoded.
class ModbusReceiver
{
public:
    enum RxState : std::int16_t {
        rx_startup = 0,          // bytes before the line was first quiet are ignored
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

    static constexpr std::size_t exception_length = 5;  // address, function | 0x80, code, CRC
    static constexpr std::size_t write_length = 8;      // every write request, and its echo
    // Address, function, byte count, the registers the receiver reads, CRC.
    static std::size_t read_answer_length(int byte_count);
    // The length of the reply that a request asks for; 0 for none the receiver knows.
    static std::size_t reply_length(const std::uint8_t *request, std::size_t size);

    // The number in the address box, handed on whenever the box changes; frames
    // whose first byte equals it are the drive's.
    void set_device_address(double number);
    // A frame went to the line. A write's echo is then its acknowledgement; a
    // write that has brought no reply by the next request is unanswered.
    const Reports &request_sent(const std::uint8_t *frame, std::size_t size);
    // Takes a run of bytes as the line delivered them.
    const Reports &receive(const std::uint8_t *data, std::size_t size);
    // The line has been quiet for longer than any adapter holds bytes back: a
    // frame still open is given up, and the first quiet line ends the startup.
    const Reports &line_quiet();

    // Bytes still to come before the open frame can be judged; 0 when none is open.
    std::size_t bytes_due() const;
    // Bytes wait to be judged: a frame is open, or bytes came before the first quiet line.
    bool holds_bytes() const { return !held_.empty() || startup_bytes_ > 0; }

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
        std::size_t start = 0;
        std::size_t length = 0;  // from its header
        bool ours = false;       // its first byte is the box's address
        bool dead = false;       // failed, or cut by a quiet line
        std::optional<FrameReport> death;  // why, for a frame of the drive's
    };

    // The step for rx_byte, one byte of the frame being checked.
    void Modbus_receive_byte();
    void fold();
    void judge(bool line_is_quiet);
    void examine_new_starts(bool line_is_quiet);
    bool check(Candidate &candidate);
    void accept(const Candidate &frame);
    void close_runs_before(std::size_t limit, bool frame_follows);
    void drop(std::size_t bytes);
    void judge_due_write();
    void report_unanswered();
    FrameReport candidate_report(FrameVerdict verdict, std::size_t start, std::size_t length) const;

    // The byte that equals the number in the box, or -1 when no byte can:
    // a fraction, or a number outside 0..255.
    int address_byte_ = 0;
    Reports reports_;
    std::size_t startup_bytes_ = 0;

    // The bytes of the run being judged: a frame, or the bytes up to the next
    // frame (those of a frame of the drive's that failed, or noise).
    std::vector<std::uint8_t> held_;
    // The starts examined so far that may begin a frame or name a run, in
    // order; next_start_ is the first start whose header is not all there yet.
    std::vector<Candidate> candidates_;
    std::size_t next_start_ = 0;
    // Set by the state machine at the end of a frame.
    bool crc_matched_ = false;
    std::size_t rx_frame_bytes_ = 0;  // bytes of the frame stepped so far
    std::size_t rx_frame_length_ = 0; // its length, once its header told

    std::array<std::uint8_t, write_length> write_{};
    bool write_open_ = false;  // sent, no reply yet
    bool write_due_ = false;   // its read cycle is over: unanswered unless the open frame replies
};

} // namespace modbus
