#include "drive_server.h"

#include "drive_registers.h"

#include <QMetaObject>
#include <QModbusDataUnit>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

constexpr int kVendorDataSize = 4;

int sizeAsFramed(const QModbusRequest &request)
{
    return request.dataSize();
}

// The parameters, which function 06 writes one at a time; function 16 may
// write a run of them, and nothing else: the live values are the drive's.
bool isParameter(int reg)
{
    return (reg >= Reg::ModbusEnable && reg <= Reg::GearDenominator) || reg == Reg::SaveFlag
           || reg == Reg::SpeedFilter || reg == Reg::SpecificFunction;
}

// Transaction, protocol and length, then the unit identifier; the length
// counts the unit and a PDU of 1 to 253 bytes.
constexpr int kMbapSize = 7;
constexpr int kMbapLengthAt = 4;
constexpr int kMinMbapLength = 2;
constexpr int kMaxMbapLength = 254;
constexpr quint8 kExceptionBit = 0x80;

// Address, quantity, byte count: the head of a function-16 request.
constexpr int kWriteMultipleHead = 5;
constexpr int kMaxWriteRegisters = 123;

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
    // Exception responses carry the top bit; requests never do.
    for (int code = 1; code < QModbusPdu::ExceptionByte; ++code)
        QModbusRequest::registerDataSizeCalculator(static_cast<QModbusPdu::FunctionCode>(code), sizeAsFramed);
}

QModbusResponse DriveServer::processRequest(const QModbusPdu &request)
{
    return driveResponse(
        *this, request, [this](const QModbusPdu &r) { return QModbusRtuSerialServer::processRequest(r); },
        [this](int c) { emit temperatureWritten(c); }, [this](int a) { emit addressChanged(a); });
}

DriveUnit::DriveUnit(QObject *parent)
    : QModbusServer(parent)
{
}

bool DriveUnit::open()
{
    setState(ConnectedState);
    return true;
}

void DriveUnit::close()
{
    setState(UnconnectedState);
}

QModbusResponse DriveUnit::processRequest(const QModbusPdu &request)
{
    return driveResponse(
        *this, request, [this](const QModbusPdu &r) { return QModbusServer::processRequest(r); },
        [this](int c) { emit temperatureWritten(c); }, [this](int a) { emit addressChanged(a); });
}

DriveTcpServer::DriveTcpServer(QObject *parent)
    : QModbusServer(parent)
{
}

bool DriveTcpServer::open()
{
    delete m_listener;
    m_listener = new QTcpServer(this);
    const QHostAddress host(connectionParameter(NetworkAddressParameter).toString());
    if (!m_listener->listen(host, quint16(connectionParameter(NetworkPortParameter).toInt()))) {
        setError(m_listener->errorString(), ConnectionError);
        return false;
    }
    connect(m_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = m_listener->nextPendingConnection())
            serve(client);
    });
    setState(ConnectedState);
    return true;
}

void DriveTcpServer::close()
{
    // Connections go with their listener: an unplugged drive drops them.
    delete m_listener;
    m_listener = nullptr;
    setState(UnconnectedState);
}

void DriveTcpServer::serve(QTcpSocket *client)
{
    client->setParent(m_listener);
    client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    auto in = std::make_shared<QByteArray>();
    connect(client, &QTcpSocket::readyRead, this, [this, client, in] {
        *in += client->readAll();
        while (in->size() >= kMbapSize) {
            const int length = quint8(in->at(kMbapLengthAt)) << 8 | quint8(in->at(kMbapLengthAt + 1));
            if (length < kMinMbapLength || length > kMaxMbapLength) {
                // No length to find the next message by.
                client->abort();
                return;
            }
            if (in->size() < kMbapLengthAt + 2 + length)
                return;
            const QByteArray message = in->left(kMbapLengthAt + 2 + length);
            in->remove(0, message.size());
            const bool modbus = message.at(2) == 0 && message.at(3) == 0;
            const int unit = quint8(message.at(kMbapSize - 1));
            if (!modbus)
                continue;
            const QModbusRequest request(QModbusPdu::FunctionCode(quint8(message.at(kMbapSize))),
                                         message.mid(kMbapSize + 1));
            const std::optional<QModbusResponse> response = answerUnit(unit, request);
            if (!response || !response->isValid())
                continue;
            const quint8 function = quint8(response->functionCode()) | (response->isException() ? kExceptionBit : 0);
            const QByteArray pdu = char(function) + response->data();
            QByteArray reply = message.left(kMbapLengthAt);
            reply += char((pdu.size() + 1) >> 8);
            reply += char((pdu.size() + 1) & 0xFF);
            reply += char(unit);
            reply += pdu;
            client->write(reply);
        }
    });
}

std::optional<QModbusResponse> DriveTcpServer::answerUnit(int unit, const QModbusRequest &request)
{
    if (unit == 0 && !m_units.isEmpty()) {
        processRequest(request);
        for (DriveUnit *drive : std::as_const(m_units))
            drive->answer(request);
        return std::nullopt;
    }
    if (unit == serverAddress())
        return processRequest(request);
    for (DriveUnit *drive : std::as_const(m_units)) {
        if (unit == drive->serverAddress())
            return drive->answer(request);
    }
    return std::nullopt;
}

QModbusResponse DriveTcpServer::processRequest(const QModbusPdu &request)
{
    return driveResponse(
        *this, request, [this](const QModbusPdu &r) { return QModbusServer::processRequest(r); },
        [this](int c) { emit temperatureWritten(c); }, [this](int a) { emit addressChanged(a); });
}

QModbusResponse driveResponse(QModbusServer &server, const QModbusPdu &request,
                              const std::function<QModbusResponse(const QModbusPdu &)> &qtServes,
                              const std::function<void(int)> &temperatureWritten,
                              const std::function<void(int)> &addressChanged)
{
    switch (request.functionCode()) {
    case QModbusPdu::ReadHoldingRegisters:
    case QModbusPdu::WriteSingleRegister:
        return qtServes(request);
    case QModbusPdu::WriteMultipleRegisters: {
        const QByteArray data = request.data();
        // A malformed request is a bad value (03) before it is a bad address.
        if (data.size() < kWriteMultipleHead)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        const int first = quint8(data.at(0)) << 8 | quint8(data.at(1));
        const int count = quint8(data.at(2)) << 8 | quint8(data.at(3));
        const int bytes = quint8(data.at(4));
        if (count < 1 || count > kMaxWriteRegisters || bytes != 2 * count || data.size() != kWriteMultipleHead + bytes)
            return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataValue);
        for (int reg = first; reg < first + count; ++reg) {
            if (!isParameter(reg))
                return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalDataAddress);
        }
        return qtServes(request);
    }
    default:
        if (auto response = processVendorRequest(server, request, temperatureWritten, addressChanged))
            return *response;
        return QModbusExceptionResponse(request.functionCode(), QModbusExceptionResponse::IllegalFunction);
    }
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
