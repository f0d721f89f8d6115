#include "port_line.h"

#ifdef KESTRUNE_NETWORK
#include "network_line.h"
#endif

PortLine::PortLine(QObject *parent) : QObject(parent) {}

PortLine::~PortLine() { close(); }

bool PortLine::open(const QString &device, const LineSettings &settings, QString *why)
{
#ifdef KESTRUNE_NETWORK
    if (NetworkAddress::names_network(device)) {
        const auto address = NetworkAddress::parse(device, why);
        if (!address)
            return false;
        if (!network_) {
            network_ = new NetworkLine(this);
            connect(network_, &NetworkLine::arrived, this, &PortLine::arrived);
            connect(network_, &NetworkLine::failed, this, &PortLine::failed);
            connect(network_, &NetworkLine::note, this, &PortLine::note);
            connect(network_, &NetworkLine::connectionLost, this, &PortLine::connectionLost);
        }
        network_->setTraced(traced_);
        network_open_ = true;
        kind_ = address->kind == NetworkAddress::Kind::modbus_tcp ? Kind::modbus_tcp : Kind::rtu_over_tcp;
        network_->open(*address);
        return true;
    }
#else
    if (device.startsWith(QLatin1String("tcp://")) || device.startsWith(QLatin1String("rtu+tcp://"))) {
        *why = QStringLiteral("this build has no network transports");
        return false;
    }
#endif
    network_open_ = false;
    kind_ = Kind::serial;
    return serial_.open(device, settings, why);
}

bool PortLine::isOpen() const
{
#ifdef KESTRUNE_NETWORK
    if (network_open_)
        return network_->isOpen();
#endif
    return serial_.isOpen();
}

// The gateway's own serial side is set on the gateway.
bool PortLine::apply(const LineSettings &settings) { return network_open_ || serial_.apply(settings); }

void PortLine::close()
{
#ifdef KESTRUNE_NETWORK
    if (network_)
        network_->close();
#endif
    network_open_ = false;
    kind_ = Kind::serial;
    serial_.close();
}

PortLine::Sent PortLine::write(const char *bytes, int size, int *taken)
{
#ifdef KESTRUNE_NETWORK
    if (network_open_)
        return network_->write(bytes, size, taken);
#endif
    return serial_.write(bytes, size, taken);
}

int PortLine::read(char *into, int max)
{
#ifdef KESTRUNE_NETWORK
    if (network_open_)
        return network_->read(into, max);
#endif
    return serial_.read(into, max);
}

int PortLine::adapterLatencyMs() const { return network_open_ ? 0 : serial_.adapterLatencyMs(); }

qintptr PortLine::readableHandle() const { return network_open_ ? -1 : serial_.readableHandle(); }

const char *PortLine::notSent() const
{
#ifdef KESTRUNE_NETWORK
    if (network_open_)
        return network_->notSent();
#endif
    return nullptr;
}

QString PortLine::networkFailure() const
{
#ifdef KESTRUNE_NETWORK
    if (network_open_)
        return network_->lastFailure();
#endif
    return {};
}

void PortLine::setTraced(bool traced)
{
    traced_ = traced;
#ifdef KESTRUNE_NETWORK
    if (network_)
        network_->setTraced(traced);
#endif
}
