#pragma once

#include "register_decoder.h"
#include "text_tables.h"

// The window's own variables: the values shown and the words for them. The
// protocol's (the status, the pending write, the polls since an answer) live
// in the drive session, the axis ranges and samples in the chart.
struct StateRecord {
    modbus::DriveRegisters drive;
    TextTables tables;
};
