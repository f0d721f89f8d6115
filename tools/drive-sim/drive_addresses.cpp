#include "drive_addresses.h"

#include <QStringList>

#include <algorithm>

namespace {

constexpr int kLowestAddress = 1;
constexpr int kHighestLoneAddress = 255;
// 248..255 are reserved on a Modbus line: no drive of several answers there.
constexpr int kHighestLineAddress = 247;

bool parseAddress(const QString &text, int highest, int *address)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < kLowestAddress || value > highest)
        return false;
    *address = value;
    return true;
}

} // namespace

bool parseDriveAddresses(const QString &text, QList<int> *addresses, QString *error)
{
    addresses->clear();
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('-'))) {
        int address = 0;
        if (!parseAddress(text, kHighestLoneAddress, &address)) {
            *error = QStringLiteral("--address must be a number from 1 to 255");
            return false;
        }
        addresses->append(address);
        return true;
    }
    for (const QString &item : text.split(QLatin1Char(','))) {
        const QStringList ends = item.split(QLatin1Char('-'));
        int first = 0;
        int last = 0;
        if (ends.size() > 2 || !parseAddress(ends.first(), kHighestLineAddress, &first)
            || !parseAddress(ends.last(), kHighestLineAddress, &last) || last < first) {
            *error = QStringLiteral("--address: '%1' is neither an address from 1 to 247 nor a range a-b of them")
                         .arg(item);
            return false;
        }
        for (int address = first; address <= last; ++address) {
            if (addresses->contains(address)) {
                *error = QStringLiteral("--address: '%1' names address %2 again").arg(item).arg(address);
                return false;
            }
            addresses->append(address);
        }
    }
    return true;
}

QString describeDriveAddresses(const QList<int> &addresses)
{
    QList<int> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    QStringList items;
    for (qsizetype i = 0; i < sorted.size();) {
        qsizetype j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1)
            ++j;
        if (j - i >= 2) {
            items.append(QStringLiteral("%1-%2").arg(sorted[i]).arg(sorted[j]));
        } else {
            for (qsizetype k = i; k <= j; ++k)
                items.append(QString::number(sorted[k]));
        }
        i = j + 1;
    }
    return items.join(QLatin1Char(','));
}
