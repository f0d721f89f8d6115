#pragma once

#include "pdu.h"

#include <cstdint>
#include <functional>

namespace modbus {

// Sends a request one byte at a time, each byte written to the line before it
// is folded into the transmit CRC, then the two CRC bytes.
class ModbusTransmitter
{
public:
    using ByteSink = std::function<void(std::uint8_t)>;

    explicit ModbusTransmitter(ByteSink output) : output_(std::move(output)) {}

    void begin_frame();
    void send_byte(std::uint8_t byte);
    void send_crc();
    // A whole request, its CRC made again byte by byte as it goes.
    void send_request(const Request &request);

    void CRC16_send_calc();

    std::uint8_t crc_send_data = 0;
    std::uint8_t crc_send_hi = 0;
    std::uint8_t crc_send_lo = 0;

private:
    ByteSink output_;
};

} // namespace modbus
