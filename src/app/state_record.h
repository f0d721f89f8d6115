#pragma once

#include "register_decoder.h"
#include "text_tables.h"

#include <cstdint>

// The window's own variables. The CRC accumulators and receiver state live in
// the transmitter and receiver, the axis ranges and samples in the chart.
struct StateRecord {
    modbus::DriveRegisters drive;
    std::int16_t status_code = 0;
    bool send_request = false;
    std::uint8_t read_reg_count = 0;
    std::uint8_t scan_tick = 0;
    // Polls sent since the last decoded answer.
    std::uint8_t silent_polls = 0;
    TextTables tables;
};
