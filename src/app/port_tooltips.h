#pragma once

#include "serial_port_control.h"

#include <QString>

#include <array>

class QComboBox;

constexpr int port_count = SerialPortControl::last_port;

// Gives each entry of the port list a tooltip: the device the port number
// opens, what the system knows of it (description, manufacturer, serial
// number), and why its last open failed, if it did.
void update_port_tooltips(QComboBox *list, const std::array<QString, port_count> &open_failures);
