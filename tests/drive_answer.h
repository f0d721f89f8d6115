#pragma once

#include "reference_crc.h"

#include <QByteArray>
#include <QVector>

// A read-holding-registers answer as the drive sends it, CRC included.
inline QByteArray drive_answer(const QVector<int> &registers, int address = 1, int byte_count = -1)
{
    QByteArray frame;
    frame.append(static_cast<char>(address));
    frame.append(char(0x03));
    frame.append(static_cast<char>(byte_count < 0 ? registers.size() * 2 : byte_count));
    for (int r : registers) {
        frame.append(static_cast<char>((r >> 8) & 0xFF));
        frame.append(static_cast<char>(r & 0xFF));
    }
    return with_reference_crc(frame);
}

// 26 registers, all 0 but those given as {register, value} pairs.
inline QVector<int> registers_with(std::initializer_list<std::pair<int, int>> values)
{
    QVector<int> registers(26, 0);
    for (auto [reg, value] : values)
        registers[reg] = value;
    return registers;
}
