#pragma once

#include <QModbusRtuSerialServer>
#include <QModbusServer>

#include <QList>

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

    // A lone drive acts on requests to its own address only, broadcasts
    // included; one of several on a line obeys a broadcast too, unanswered.
    void setObeysBroadcast(bool obeys) { m_obeysBroadcast = obeys; }
    // Qt asks this of the request in hand: true makes it a broadcast, taken
    // whatever the address and never answered, false holds it to ours.
    bool processesBroadcast() const override
    {
        return m_obeysBroadcast && QModbusRtuSerialServer::processesBroadcast();
    }

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    QModbusResponse processRequest(const QModbusPdu &request) override;

private:
    bool m_obeysBroadcast = false;
};

// Another drive behind the same Modbus TCP server: its own registers, with
// no transport of its own; DriveTcpServer hands it the requests to its unit.
class DriveUnit : public QModbusServer
{
    Q_OBJECT

public:
    explicit DriveUnit(QObject *parent = nullptr);

    QModbusResponse answer(const QModbusPdu &request) { return processRequest(request); }

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    bool open() override;
    void close() override;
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

    // Drives that share the server's connection, each at its own unit: with
    // any, a broadcast (unit 0) is obeyed by every drive and answered by none.
    void addUnit(DriveUnit *unit) { m_units.append(unit); }

signals:
    void temperatureWritten(int celsius);
    void addressChanged(int address);

protected:
    bool open() override;
    void close() override;
    QModbusResponse processRequest(const QModbusPdu &request) override;

private:
    void serve(QTcpSocket *client);
    std::optional<QModbusResponse> answerUnit(int unit, const QModbusRequest &request);

    QTcpServer *m_listener = nullptr;
    QList<DriveUnit *> m_units;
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
