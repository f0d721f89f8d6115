#pragma once

#include <QList>
#include <QString>

// The drives that share the simulated line, by address: "--address 1,2,5-8".
// A lone number keeps the range it always had (1..255); in a list each item
// is a number or a range a-b of the addresses a line gives its drives
// (1..247), each address once. False with a one-line reason naming the item.
bool parseDriveAddresses(const QString &text, QList<int> *addresses, QString *error);

// The addresses as a list says them again, runs of three or more as ranges:
// "1,2,5-8".
QString describeDriveAddresses(const QList<int> &addresses);
