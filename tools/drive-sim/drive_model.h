#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>

class QModbusServer;

// The motor behind the registers: keeps the live values (status, current,
// speed, voltage, temperature, PWM, pulse count) moving from the parameters
// the tool has written, so that its window and chart have something to show.
class DriveModel : public QObject
{
    Q_OBJECT

public:
    explicit DriveModel(QModbusServer *server, QObject *parent = nullptr);

    // Loads the register map with a drive's factory settings.
    void loadDefaults();
    void start();

    // One of several drives on a line: its motion is drawn from `seed` (its
    // address), so that no two drives show the same values at once. A lone
    // drive moves as it always has.
    void vary(int seed);

    // The tool has set the temperature: report it from now on.
    void holdTemperature(int celsius);

private:
    void step();
    quint16 reg(int address) const;

    QModbusServer *m_server;
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_lastSeconds = 0.0;
    double m_speed = 0.0;      // r/min, the ramped speed
    double m_pulseCarry = 0.0; // fraction of a pulse not yet counted
    double m_phaseSeconds = 0.0; // where in its run this drive starts
    double m_loadScale = 1.0;    // how hard its motor works
    bool m_varied = false;
    std::optional<int> m_heldTemperature;
};
