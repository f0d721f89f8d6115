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
    if (auto response = processVendorRequest(*this, request, [this](int c) { emit temperatureWritten(c); },
                                             [this](int a) { emit addressChanged(a); }))
        return *response;
    return QModbusRtuSerialServer::processPrivateRequest(request);
}

DriveTcpServer::DriveTcpServer(QObject *parent)
    : QModbusTcpServer(parent)
{
}

QModbusResponse DriveTcpServer::processPrivateRequest(const QModbusPdu &request)
{
    if (auto response = processVendorRequest(*this, request, [this](int c) { emit temperatureWritten(c); },
                                             [this](int a) { emit addressChanged(a); }))
        return *response;
    return QModbusTcpServer::processPrivateRequest(request);
}

std::optional<QModbusResponse> processVendorRequest(QModbusServer &server, const QModbusPdu &request,
                                                    const std::function<void(int)> &temperatureWritten,
                                                    const std::function<void(int)> &addressChanged)
{
    const int code = request.functionCode();
    if (!isVendorFunction(code))
        return std::nullopt;

    const QByteArray payload = request.data();
    if (payload.size() != kVendorDataSize)
        return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);

    const auto byte = [&payload](int i) { return quint16(quint8(payload.at(i))); };
    const quint16 highWord = quint16(byte(0) << 8 | byte(1));
    const quint16 lowWord = quint16(byte(2) << 8 | byte(3));

    switch (code) {
    case DriveServer::SetPulseTotal:
        server.setData(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::PulseTotalLow, {lowWord, highWord}));
        break;
    case DriveServer::SetAbsolutePosition:
        server.setData(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::PulseCountLow, {lowWord, highWord}));
        break;
    case DriveServer::SetTemperature:
        temperatureWritten(lowWord);
        break;
    case DriveServer::SetAddress: {
        const int address = byte(3);
        if (address == 0)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        // The echo still goes out from the old address: switch once the
        // answer to this request has been written.
        QMetaObject::invokeMethod(&server, [&server, address, addressChanged] {
            server.setServerAddress(address);
            addressChanged(address);
        }, Qt::QueuedConnection);
        break;
    }
    }
    return QModbusResponse(request.functionCode(), payload);
}
