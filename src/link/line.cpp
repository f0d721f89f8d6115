#include "line.h"

#include "serial_line.h"

#ifdef KESTRUNE_NETWORK
#include "network_line.h"
#endif

namespace {
bool names_network(const QString &device)
{
#ifdef KESTRUNE_NETWORK
    return NetworkAddress::names_network(device);
#else
    return device.startsWith(QLatin1String("tcp://")) || device.startsWith(QLatin1String("rtu+tcp://"));
#endif
}
} // namespace

std::unique_ptr<Line> make_line(const QString &device, QString *why)
{
    if (!names_network(device))
        return std::make_unique<SerialLine>();
#ifdef KESTRUNE_NETWORK
    Q_UNUSED(why);
    return std::make_unique<NetworkLine>();
#else
    *why = QStringLiteral("this build has no network transports");
    return nullptr;
#endif
}

bool opens_alike(const Line &line, const QString &device) { return line.isNetwork() == names_network(device); }
