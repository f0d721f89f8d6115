#pragma once

#include <QByteArray>
#include <QString>

// Test bytes written as in a line trace: "01 03 00 00".
inline QByteArray from_hex(const QString &text) { return QByteArray::fromHex(text.toLatin1()); }
inline QString to_hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }
