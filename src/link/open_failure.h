#pragma once

#include <QString>

// Why a serial device could not be opened, in the operator's words, found by
// asking the system after the open failed: "permission denied" (with the
// group to join, where a group may use it), "busy" (with the holder's process
// id where its lock file names one, or the lock file itself), "no such
// device" or "not a serial line". Empty when the system
// shows nothing wrong with the device.
QString open_failure_reason(const QString &path);

// "not a serial line: ... is a terminal" for a terminal that a serial line's
// name could stand for (/dev/tty, a console, the tool's own terminal): polls
// written there would land on the operator's screen. Empty otherwise.
QString terminal_not_line(const QString &path);

// The UUCP lock file that serial programs, Qt's among them, create for `path`.
QString lock_file_for(const QString &path);
