#pragma once

// Holding registers of the drive, as the tool polls them (0..25).
namespace Reg {
enum : int {
    ModbusEnable = 0,
    DriveFlags = 1,
    Speed = 2,
    Acceleration = 3,
    WeakMagneticAngle = 4,
    SpeedKp = 5,
    SpeedKi = 6,
    PositionKp = 7,
    SpeedFeedforward = 8,
    DirPolarity = 9,
    GearNumerator = 10,
    GearDenominator = 11,
    PulseCountLow = 12,
    PulseCountHigh = 13,
    Status = 14,
    MotorCurrent = 15,
    MotorSpeed = 16,
    MotorVoltage = 17,
    MotorTemperature = 18,
    MotorPwm = 19,
    SaveFlag = 20,
    Reserved21 = 21,
    PulseTotalLow = 22,
    PulseTotalHigh = 23,
    SpeedFilter = 24,
    SpecificFunction = 25,
    Count = 26
};
}

// Bits of the drive flags register.
namespace DriveFlag {
enum : int {
    Enable = 0x1,
    RunMode = 0x2,
    DriveEnable = 0x4,
    Direction = 0x8
};
}
