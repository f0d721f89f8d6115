#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Writes `bytes` to `path` whole or not at all: into a new file beside it,
// every byte written, flushed to the disk and closed, and only then renamed
// over the old one. On any failure the new file is removed, the old one is
// left exactly as it was, and the system's reason comes back, naming the
// file; empty when written. A name that exists and is not a regular file (a
// folder, a FIFO, a device, a socket) is refused, and nothing is replaced. A
// file that is replaced keeps its permissions (and, where allowed, its owner),
// as an editor keeps them; a symbolic link stays a link, and its target is
// what is replaced.
QString write_whole_file(const QString &path, const QByteArray &bytes);

// The whole of a file that the tool reads in one piece, of at most `limit`
// bytes: at most limit + 1 are read from whatever it is, and more is refused,
// as is a device; a FIFO or pipe is read while it delivers (InputFile).
// `what` names what the file should be, for the refusal ("a parameter file").
struct WholeFile {
    std::optional<QByteArray> bytes;
    QString error; // names the file
};
WholeFile read_whole_file(const QString &path, qint64 limit, const QString &what);
