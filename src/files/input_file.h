#pragma once

#include <QString>
#include <QtGlobal>

#ifndef Q_OS_UNIX
#include <QFile>
#endif

// A file the tool reads from start to end: a regular file, or a FIFO or pipe
// (`<(zcat run.csv.gz)`). Devices are refused before they are opened (a
// serial line raises its modem lines on open, /dev/zero never ends). A pipe
// is read only while it delivers: one that brings nothing for silence_ms,
// with or without a writer, is given up with that reason, so no read hangs.
class InputFile
{
public:
    static constexpr int silence_ms = 3000;

    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // False with the reason, naming the file.
    bool open(const QString &path, QString *error);
    // Up to `size` bytes into `into`: how many, 0 at the end, -1 with the
    // reason in `error`.
    qint64 read(char *into, qint64 size, QString *error);
    // A regular file's size when opened, else -1 (a pipe's is not known).
    qint64 size() const { return size_; }
    bool is_pipe() const { return pipe_; }
    QString name() const { return name_; }

private:
    QString name_;
    qint64 size_ = -1;
    bool pipe_ = false;
#ifdef Q_OS_UNIX
    int fd_ = -1;
#else
    QFile file_;
#endif
};
