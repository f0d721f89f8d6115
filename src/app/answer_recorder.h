#pragma once

#include "register_decoder.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Appends one CSV row per decoded answer. Each row goes to the file in one
// unbuffered write, so a crash or an unplugged adapter loses at most that row;
// a worker thread syncs the file to the disk behind it, so the receive side
// never waits for the disk.
class AnswerRecorder
{
public:
    AnswerRecorder() = default;
    ~AnswerRecorder();
    AnswerRecorder(const AnswerRecorder &) = delete;
    AnswerRecorder &operator=(const AnswerRecorder &) = delete;

    // Opens `path` for appending and writes the header to a new or empty file.
    // On failure returns false with the reason in `error`.
    bool open(const QString &path, QString *error);

    // One row; after the first failed write recording stops for good and
    // `stopped` hears why, once.
    void record(const QDateTime &when, int address, const std::vector<std::int32_t> &regs,
                const modbus::DriveRegisters &drive, std::int16_t status_code);

    bool recording() const { return file_.isOpen(); }
    std::function<void(const QString &why)> stopped;
    // The system's reason alone, once recording has stopped.
    QString stop_reason() const { return stop_reason_; }

    static QByteArray header();
    static QByteArray row(const QDateTime &when, int address, const std::vector<std::int32_t> &regs,
                          const modbus::DriveRegisters &drive, std::int16_t status_code);

private:
    bool write_all(const QByteArray &bytes, QString *error);
    void sync_loop();
    void stop_syncing();

    QFile file_;
    QString path_;
    QString stop_reason_;
    // A pipe or FIFO cannot take a half row back.
    bool regular_ = true;
    std::thread syncer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool dirty_ = false;
    bool quitting_ = false;
};
