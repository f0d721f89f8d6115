#pragma once

#include <QByteArray>

// Bitwise CRC-16/MODBUS, written independently of the table method under test.
inline quint16 reference_crc(const QByteArray &bytes)
{
    quint16 crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

// The frame body followed by its CRC, low byte first as on the wire.
inline QByteArray with_reference_crc(const QByteArray &body)
{
    const quint16 crc = reference_crc(body);
    return body + QByteArray{1, char(crc & 0xFF)} + QByteArray{1, char(crc >> 8)};
}
