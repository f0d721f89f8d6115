#pragma once

#include "register_decoder.h"

#include <QDateTime>
#include <QMetaType>

#include <cstdint>
#include <vector>

// One decoded answer of a drive, as every front end and output takes it:
// from the line, or played back from a recording.
struct Answer {
    // When it came (for a recording, when it came then), with its zone.
    QDateTime at;
    int address = 0;
    // Registers 0..25 as the drive sent them.
    std::vector<std::int32_t> registers;
    // The registers decoded, and the status the drive's state register
    // stands for (an index of the status texts).
    modbus::DriveRegisters drive;
    std::int16_t status_code = 0;
    // The answer's byte count field, as the chart's look back keeps it.
    int byte_count = 0;
};
Q_DECLARE_METATYPE(Answer)
