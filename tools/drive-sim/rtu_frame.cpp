#include "rtu_frame.h"

namespace rtu {

namespace {

constexpr quint8 kReadHoldingRegisters = 0x03;
constexpr quint8 kExceptionBit = 0x80;
constexpr int kEchoLength = 8;
constexpr int kExceptionLength = 5;
// Address, function, byte count before the data; CRC after it.
constexpr int kReadAnswerOverhead = 5;

quint16 crc16(const QByteArray &bytes)
{
    quint16 crc = 0xFFFF;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

} // namespace

int answerLength(const QByteArray &head)
{
    if (head.size() < 2)
        return 0;
    const quint8 function = quint8(head.at(1));
    if (function & kExceptionBit)
        return kExceptionLength;
    if (function == kReadHoldingRegisters)
        return head.size() < 3 ? 0 : kReadAnswerOverhead + quint8(head.at(2));
    return kEchoLength;
}

QByteArray withCrc(QByteArray frame)
{
    const quint16 crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

} // namespace rtu
