#pragma once

#include <QModbusRtuSerialServer>
#include <QModbusTcpServer>

#include <functional>
#include <optional>

// The drive's Modbus side: Qt's RTU server serves the holding registers and
// function 06; this adds the drive's own function codes 0x78..0x7B, which
// carry four data bytes each and are answered with an echo.
class DriveServer : public QModbusRtuSerialServer
{
    Q_OBJECT

public:
    enum VendorFunction : quint8 {
        SetPulseTotal = 0x78,
        SetTemperature = 0x79,
        SetAddress = 0x7A,
        SetAbsolutePosition = 0x7B
    };

    explicit DriveServer(QObject *parent = nullptr);

    // Qt cannot frame a function code it does not know; call once before
    // the first request arrives.
    static void registerVendorFunctions();

    // The drive acts on requests to its own address only, broadcasts included.
    bool processesBroadcast() const override { return false; }

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    QModbusResponse processPrivateRequest(const QModbusPdu &request) override;
};

// The same drive behind Modbus TCP (Qt's TCP server), for --listen tcp://.
class DriveTcpServer : public QModbusTcpServer
{
    Q_OBJECT

public:
    explicit DriveTcpServer(QObject *parent = nullptr);

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    QModbusResponse processPrivateRequest(const QModbusPdu &request) override;
};

// The drive's own function codes on either server: nothing for another code.
std::optional<QModbusResponse> processVendorRequest(QModbusServer &server, const QModbusPdu &request,
                                                    const std::function<void(int)> &temperatureWritten,
                                                    const std::function<void(int)> &addressChanged);
