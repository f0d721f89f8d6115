#include "port_tooltips.h"

#ifdef KESTRUNE_NETWORK
#include "network_line.h"
#endif

#include <QComboBox>
#include <QFileInfo>
#include <QObject>
#include <QStringList>

#include <algorithm>

namespace {
// Windows' port names are the same in any case; Linux's device names are not.
#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity names_case = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity names_case = Qt::CaseSensitive;
#endif
} // namespace

void update_port_tooltips(QComboBox *list, const std::array<QString, port_count> &open_failures)
{
    // One look at the system's ports for all entries: each look walks sysfs.
    const QList<SerialPortInfo> system_ports = SerialPortControl::systemPorts();
    for (int i = 0; i < list->count(); ++i) {
        const QString path = SerialPortControl::devicePathFor(i + 1, system_ports);
        if (path.isEmpty()) {
            list->setItemData(i, QObject::tr("no device"), Qt::ToolTipRole);
            continue;
        }
        QStringList lines{path};
#ifdef KESTRUNE_NETWORK
        if (NetworkAddress::names_network(path)) {
            QString why;
            const auto address = NetworkAddress::parse(path, &why);
            lines << (address ? address->describe() : why);
            if (!open_failures[std::size_t(i)].isEmpty())
                lines << QObject::tr("last open failed: %1").arg(open_failures[std::size_t(i)]);
            list->setItemData(i, lines.join(QLatin1Char('\n')), Qt::ToolTipRole);
            continue;
        }
#endif
        // A by-id link or a name from the command line is matched by where it leads.
        const QString target = QFileInfo(path).canonicalFilePath();
        const auto known = std::find_if(system_ports.begin(), system_ports.end(), [&](const SerialPortInfo &info) {
            return info.systemLocation.compare(path, names_case) == 0 || info.portName.compare(path, names_case) == 0
                || (!target.isEmpty() && QFileInfo(info.systemLocation).canonicalFilePath() == target);
        });
        if (known != system_ports.end()) {
            if (!known->description.isEmpty())
                lines << QObject::tr("description: %1").arg(known->description);
            if (!known->manufacturer.isEmpty())
                lines << QObject::tr("manufacturer: %1").arg(known->manufacturer);
            if (!known->serialNumber.isEmpty())
                lines << QObject::tr("serial number: %1").arg(known->serialNumber);
        }
        if (!open_failures[std::size_t(i)].isEmpty())
            lines << QObject::tr("last open failed: %1").arg(open_failures[std::size_t(i)]);
        list->setItemData(i, lines.join(QLatin1Char('\n')), Qt::ToolTipRole);
    }
}
