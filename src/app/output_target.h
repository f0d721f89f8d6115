#pragma once

#include "output_sink.h"

#include <QString>
#include <QStringList>

// Why `path` must not take the trace (`recording` false) or the recording,
// or empty when it may. Neither goes to a serial device the port list can
// open (`serial_devices`): the lines would go out onto the bus. A recording
// goes to a file or a pipe only, never to a terminal or another device, and
// never to the file `other` (the trace) already writes. Looked up without
// opening anything, since opening a serial line raises its modem lines.
QString output_refusal(const QString &path, bool recording, const QStringList &serial_devices,
                       const FileIdentity &other = {});
