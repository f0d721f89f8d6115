#pragma once

#include <QByteArray>

// Modbus RTU framing as the drive puts answers on the wire. The simulator
// keeps its own, apart from the tool's src/modbus, so that it stays an
// independent peer that cannot share the tool's mistakes.
namespace rtu {

// Length of the answer whose first bytes are `head`, or 0 while too few
// bytes are there to tell: function 3 carries a byte count, an exception
// is 5 bytes, and every echo the drive sends is 8.
int answerLength(const QByteArray &head);

// The frame with its CRC-16 appended, low byte first as on the wire.
QByteArray withCrc(QByteArray frame);

} // namespace rtu
