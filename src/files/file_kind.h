#pragma once

#include <QString>

// What a name stands for on the system, as far as the tool's outputs and
// inputs care: a file of bytes, or something that only looks like one.
enum class FileKind {
    missing,
    regular,
    folder,
    fifo,
    socket,
    terminal,
    hardware_device, // a serial line or other device with hardware behind it
    device,          // /dev/null, /dev/zero and their like
    disk,
    other,
};

// Looked up without opening anything (opening a serial line raises its
// modem lines); a symbolic link is the kind of what it points to.
FileKind file_kind(const QString &path);

// "NAME is a KIND, not a file": the one wording for every name the tool will
// not take as a file; empty for a regular or missing one.
QString not_a_file(const QString &path, FileKind kind);
inline QString not_a_file(const QString &path) { return not_a_file(path, file_kind(path)); }
