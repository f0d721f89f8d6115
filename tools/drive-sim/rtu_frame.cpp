#include "rtu_frame.h"

#include "drive_server.h"

#include <QModbusPdu>

namespace rtu {

namespace {

constexpr quint8 kReadHoldingRegisters = 0x03;
constexpr quint8 kExceptionBit = 0x80;
constexpr int kEchoLength = 8;
constexpr int kExceptionLength = 5;
// Address, function, byte count before the data; CRC after it.
constexpr int kReadAnswerOverhead = 5;

// Request lengths, address and CRC included, by each public function's own
// layout: a master that sends one waits for the answer, so a slave that
// waits for silence instead would only be slower.
constexpr int kNoDataRequest = 4;
constexpr int kFixedRequest = 8;
constexpr int kFifoRequest = 6;
constexpr int kMaskWriteRequest = 10;
constexpr int kReadDeviceIdRequest = 7;
// Where the byte count stands: after address and quantity for the multiple
// writes, after a read and a write range for read/write, first in a file
// record request.
constexpr int kWriteMultipleCountAt = 6;
constexpr int kReadWriteCountAt = 10;
constexpr int kFileRecordCountAt = 2;
constexpr quint8 kReadDeviceIdentification = 0x0E;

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

int requestLength(const QByteArray &head)
{
    if (head.size() < 2)
        return 0;
    const auto counted = [&head](int countAt) {
        return head.size() <= countAt ? 0 : countAt + 1 + quint8(head.at(countAt)) + 2;
    };
    using F = QModbusPdu;
    switch (quint8(head.at(1))) {
    case F::ReadCoils: case F::ReadDiscreteInputs: case F::ReadHoldingRegisters: case F::ReadInputRegisters:
    case F::WriteSingleCoil: case F::WriteSingleRegister: case F::Diagnostics:
    case DriveServer::SetPulseTotal: case DriveServer::SetTemperature: case DriveServer::SetAddress:
    case DriveServer::SetAbsolutePosition:
        return kFixedRequest;
    case F::ReadExceptionStatus: case F::GetCommEventCounter: case F::GetCommEventLog: case F::ReportServerId:
        return kNoDataRequest;
    case F::WriteMultipleCoils: case F::WriteMultipleRegisters:
        return counted(kWriteMultipleCountAt);
    case F::ReadFileRecord: case F::WriteFileRecord:
        return counted(kFileRecordCountAt);
    case F::MaskWriteRegister:
        return kMaskWriteRequest;
    case F::ReadWriteMultipleRegisters:
        return counted(kReadWriteCountAt);
    case F::ReadFifoQueue:
        return kFifoRequest;
    case F::EncapsulatedInterfaceTransport:
        if (head.size() < 3)
            return 0;
        return quint8(head.at(2)) == kReadDeviceIdentification ? kReadDeviceIdRequest : kLengthUnknown;
    default:
        return kLengthUnknown;
    }
}

bool crcMatches(const QByteArray &frame)
{
    return frame.size() >= 4 && withCrc(frame.left(frame.size() - 2)) == frame;
}

QByteArray withCrc(QByteArray frame)
{
    const quint16 crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

} // namespace rtu
