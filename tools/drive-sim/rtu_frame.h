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

// A request's length says its function: returned when `head` holds enough
// to tell it, 0 while it does not, kLengthUnknown for a function with no
// length rule (the line's silence ends such a frame).
constexpr int kLengthUnknown = -1;
int requestLength(const QByteArray &head);

// Whether `frame` ends in the CRC of the bytes before it.
bool crcMatches(const QByteArray &frame);

// The frame with its CRC-16 appended, low byte first as on the wire.
QByteArray withCrc(QByteArray frame);

} // namespace rtu
