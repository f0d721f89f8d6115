#pragma once

#include <QModbusRtuSerialServer>
#include <QModbusServer>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

// The drive's Modbus side: Qt's RTU server serves the holding registers
// (03), function 06 and function 16 over the parameters; this adds the
// drive's own function codes 0x78..0x7B, which carry four data bytes each
// and are answered with an echo. Every other function is refused with
// exception 01, as the drive refuses what it does not implement.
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

    // Qt frames only the function codes it knows, and those by its own
    // rules; the request has already been framed by the line (or by its
    // MBAP length), so every code is taken with the data it came with.
    // Call once before the first request arrives.
    static void registerVendorFunctions();

    // The drive acts on requests to its own address only, broadcasts included.
    bool processesBroadcast() const override { return false; }

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    QModbusResponse processRequest(const QModbusPdu &request) override;
};

// The same drive behind Modbus TCP, for --listen tcp://: Qt's server model
// and request processing, under MBAP framing of its own, since Qt's TCP
// server answers a message whose protocol id is not Modbus's.
class DriveTcpServer : public QModbusServer
{
    Q_OBJECT

public:
    explicit DriveTcpServer(QObject *parent = nullptr);

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    bool open() override;
    void close() override;
    QModbusResponse processRequest(const QModbusPdu &request) override;

private:
    void serve(QTcpSocket *client);

    QTcpServer *m_listener = nullptr;
};

// What the drive answers on either server: `qtServes` answers a function Qt
// serves for the drive (03, 06, 16 within the parameters).
QModbusResponse driveResponse(QModbusServer &server, const QModbusPdu &request,
                              const std::function<QModbusResponse(const QModbusPdu &)> &qtServes,
                              const std::function<void(int)> &temperatureWritten,
                              const std::function<void(int)> &addressChanged);

// The drive's own function codes on either server: nothing for another code.
std::optional<QModbusResponse> processVendorRequest(QModbusServer &server, const QModbusPdu &request,
                                                    const std::function<void(int)> &temperatureWritten,
                                                    const std::function<void(int)> &addressChanged);
