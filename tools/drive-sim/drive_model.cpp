#include "drive_model.h"

#include "drive_registers.h"

#include <QModbusDataUnit>
#include <QModbusServer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

constexpr int kTickMs = 20;
constexpr double kPi = 3.14159265358979323846;

// The bench run reverses every few seconds so that every trace keeps moving.
constexpr double kHalfCycleSeconds = 5.0;
constexpr double kPulsesPerRev = 1000.0;
constexpr double kRatedSpeed = 3000.0; // r/min at full PWM
constexpr double kSupplyVolts = 24.0;

// Register scales.
constexpr double kSpeedScale = 10.0;     // per r/min
constexpr double kCurrentScale = 2000.0; // per A
constexpr double kVoltScale = 327.0;     // per V
constexpr double kPwmScale = 327.0;      // per %

quint16 toRegister(double value)
{
    const long v = std::lround(std::clamp(value, -32768.0, 32767.0));
    return quint16(qint16(v));
}

double wave(double hz, double t)
{
    return std::sin(2.0 * kPi * hz * t);
}

double approach(double from, double to, double maxStep)
{
    if (from < to)
        return std::min(to, from + maxStep);
    return std::max(to, from - maxStep);
}

} // namespace

DriveModel::DriveModel(QModbusServer *server, QObject *parent)
    : QObject(parent)
    , m_server(server)
{
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &DriveModel::step);
}

void DriveModel::loadDefaults()
{
    QList<quint16> regs(Reg::Count, 0);
    regs[Reg::ModbusEnable] = 1;
    regs[Reg::DriveFlags] = DriveFlag::Enable | DriveFlag::DriveEnable;
    regs[Reg::Speed] = 1500;
    regs[Reg::Acceleration] = 1000;
    regs[Reg::WeakMagneticAngle] = 0;
    regs[Reg::SpeedKp] = 300;
    regs[Reg::SpeedKi] = 20;
    regs[Reg::PositionKp] = 200;
    regs[Reg::SpeedFeedforward] = 327;
    regs[Reg::DirPolarity] = 1;
    regs[Reg::GearNumerator] = 1;
    regs[Reg::GearDenominator] = 1;
    regs[Reg::MotorVoltage] = toRegister(kSupplyVolts * kVoltScale);
    regs[Reg::MotorTemperature] = 35;
    regs[Reg::SpeedFilter] = 5;

    QModbusDataUnitMap map;
    map.insert(QModbusDataUnit::HoldingRegisters, QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, Reg::Count));
    m_server->setMap(map);
    m_server->setData(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, regs));
}

void DriveModel::start()
{
    m_clock.start();
    m_lastSeconds = 0.0;
    m_timer.start();
    // One of several shows its own values from the first answer on, not
    // the factory values they all share.
    if (m_varied)
        step();
}

void DriveModel::vary(int seed)
{
    std::mt19937 random{std::uint32_t(seed)};
    m_phaseSeconds = std::uniform_real_distribution<double>(0.0, 2.0 * kHalfCycleSeconds)(random);
    m_loadScale = std::uniform_real_distribution<double>(0.7, 1.3)(random);
    m_varied = true;
}

void DriveModel::holdTemperature(int celsius)
{
    m_heldTemperature = celsius;
    m_server->setData(QModbusDataUnit::HoldingRegisters, Reg::MotorTemperature, quint16(celsius));
}

quint16 DriveModel::reg(int address) const
{
    quint16 value = 0;
    m_server->data(QModbusDataUnit::HoldingRegisters, quint16(address), &value);
    return value;
}

void DriveModel::step()
{
    const double now = double(m_clock.nsecsElapsed()) / 1e9;
    // A stalled event loop must not turn into a jump of the motor.
    const double dt = std::clamp(now - m_lastSeconds, 0.0, 0.2);
    m_lastSeconds = now;
    const double t = now + m_phaseSeconds;

    const bool enabled = reg(Reg::DriveFlags) & DriveFlag::Enable;
    const double setSpeed = qint16(reg(Reg::Speed));
    const double acceleration = std::max<quint16>(reg(Reg::Acceleration), 1);
    const bool forward = std::fmod(t, 2.0 * kHalfCycleSeconds) < kHalfCycleSeconds;
    const double target = enabled ? (forward ? setSpeed : -setSpeed) : 0.0;

    const double before = m_speed;
    m_speed = approach(m_speed, target, acceleration * dt);
    const double ramp = dt > 0.0 ? (m_speed - before) / dt : 0.0;
    const bool moving = std::abs(m_speed) > 0.5;

    // Torque for the ramp, friction and load while turning, and some ripple.
    const double load
        = moving ? m_loadScale * std::copysign(0.3 + 0.6 * std::abs(m_speed) / kRatedSpeed, m_speed) : 0.0;
    const double amps = ramp / 1000.0 * 0.8 + load + 0.12 * wave(2.3, t);
    const double pwm = std::clamp(m_speed / kRatedSpeed * 85.0 + amps * 4.0 + 1.5 * wave(1.7, t), -100.0, 100.0);
    const double volts = kSupplyVolts - 0.25 * std::abs(amps) + 0.08 * wave(0.9, t);
    const double measuredSpeed = moving ? m_speed + 0.8 * wave(5.0, t) : 0.0;
    const int temperature = m_heldTemperature ? *m_heldTemperature : int(std::lround(35.0 + 5.0 * wave(1.0 / 90.0, t)));

    // The pulse count continues from whatever the registers hold, so a
    // written absolute position is where counting goes on.
    const double pulses = m_speed / 60.0 * kPulsesPerRev * dt + m_pulseCarry;
    const double wholePulses = std::trunc(pulses);
    m_pulseCarry = pulses - wholePulses;
    const quint32 count = (quint32(reg(Reg::PulseCountHigh)) << 16 | reg(Reg::PulseCountLow))
                          + quint32(qint32(wholePulses));

    const QList<quint16> live = {
        quint16(count & 0xFFFF),
        quint16(count >> 16),
        0, // status: running
        toRegister(amps * kCurrentScale),
        toRegister(measuredSpeed * kSpeedScale),
        toRegister(volts * kVoltScale),
        quint16(temperature),
        toRegister(pwm * kPwmScale),
    };
    m_server->setData(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, Reg::PulseCountLow, live));
}
