#pragma once

#include "receiver_observer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace modbus {

// Assembles read-holding-registers answers byte by byte. Frames are delimited
// by idle receive ticks (idle_tick()); nothing is buffered beyond the registers.
// The two bytes after the last register are the CRC; whatever follows them, or
// a frame whose CRC does not match, is ignored until the next idle tick.
class ModbusReceiver
{
public:
    enum RxState : std::int16_t {
        rx_startup = 0,          // bytes before the first idle tick are ignored
        rx_wait_address = 1,
        rx_wait_function = 2,
        rx_wait_byte_count = 3,
        rx_wait_register_high = 4,
        rx_wait_register_low = 5,
        rx_wait_crc_first = 6,
        rx_wait_crc_second = 7,
        rx_wait_idle = 8,        // frame over, good or not: only an idle tick starts the next
    };

    // The number in the address box, read afresh for every candidate address byte.
    std::function<double()> device_address;
    // Runs after the second CRC byte of a good frame.
    std::function<void()> frame_received;

    // Told of every verdict when set; the line trace sets it.
    ReceiverObserver *observer = nullptr;

    void idle_tick();
    // Consumes rx_byte.
    void Modbus_receive_byte();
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
    void fold();
    void report(FrameVerdict verdict, std::uint8_t exception_code = 0);

    // For the observer: bytes since the last idle tick and since the candidate
    // address, and an exception reply whose code is the next byte.
    std::size_t bytes_since_idle_ = 0;
    std::size_t candidate_start_ = 0;
    bool exception_pending_ = false;
};

} // namespace modbus
