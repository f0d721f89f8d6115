#pragma once

#include <QByteArray>
#include <QString>

// File names as the operator typed them. On Linux a name is bytes, and bytes
// that are not UTF-8 would turn into U+FFFD on the way into a QString, naming
// another file. Each such byte is kept as U+DC80 plus its value instead (the
// "surrogate escape" Python uses for the same purpose), which
// file_name_bytes() turns back into the byte.
QString argument_text(const char *argument);
QByteArray file_name_bytes(const QString &name);
// The name for a message: kept bytes as \xFF.
QString printable_file_name(const QString &name);
