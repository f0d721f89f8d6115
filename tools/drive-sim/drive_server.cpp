#include "drive_server.h"

#include "drive_registers.h"

#include <QMetaObject>
#include <QModbusDataUnit>

namespace {

constexpr int kVendorDataSize = 4;

int vendorRequestSize(const QModbusRequest &)
{
    return kVendorDataSize;
}

bool isVendorFunction(int code)
{
    return code >= DriveServer::SetPulseTotal && code <= DriveServer::SetAbsolutePosition;
}

} // namespace

DriveServer::DriveServer(QObject *parent)
    : QModbusRtuSerialServer(parent)
{
}

void DriveServer::registerVendorFunctions()
{
    for (int code = SetPulseTotal; code <= SetAbsolutePosition; ++code)
        QModbusRequest::registerDataSizeCalculator(static_cast<QModbusPdu::FunctionCode>(code), vendorRequestSize);
}

QModbusResponse DriveServer::processPrivateRequest(const QModbusPdu &request)
{
    const int code = request.functionCode();
    if (!isVendorFunction(code))
        return QModbusRtuSerialServer::processPrivateRequest(request);

    const QByteArray payload = request.data();
    if (payload.size() != kVendorDataSize)
        return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);

    const auto byte = [&payload](int i) { return quint16(quint8(payload.at(i))); };
    const quint16 highWord = quint16(byte(0) << 8 | byte(1));
    const quint16 lowWord = quint16(byte(2) << 8 | byte(3));

    switch (code) {
    case SetPulseTotal:
        setData(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::PulseTotalLow, {lowWord, highWord}));
        break;
    case SetAbsolutePosition:
        setData(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::PulseCountLow, {lowWord, highWord}));
        break;
    case SetTemperature:
        emit temperatureWritten(lowWord);
        break;
    case SetAddress: {
        const int address = byte(3);
        if (address == 0)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        // The echo still goes out from the old address: switch once the
        // answer to this request has been written.
        QMetaObject::invokeMethod(this, [this, address] {
            setServerAddress(address);
            emit addressChanged(address);
        }, Qt::QueuedConnection);
        break;
    }
    }
    return QModbusResponse(request.functionCode(), payload);
}
