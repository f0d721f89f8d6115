#pragma once

#include <cstdint>

namespace modbus {

// Table-driven Modbus CRC-16. The two bytes are kept in wire order: `hi` goes
// first on the line, `lo` second.
std::uint8_t CRC16_table_hi(int index);
std::uint8_t CRC16_table_lo(int index);

constexpr std::uint8_t crc_start = 0xFF;

void crc16_step(std::uint8_t data, std::uint8_t &hi, std::uint8_t &lo);

} // namespace modbus
