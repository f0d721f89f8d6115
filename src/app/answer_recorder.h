#pragma once

#include "register_decoder.h"

#include <QDateTime>
#include <QElapsedTimer>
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
// a worker thread syncs the file to the disk behind it once a second, so the receive side
// never waits for the disk.
class AnswerRecorder
{
public:
    // The columns of a recording. A file begun by an earlier version has its
    // time in ISO 8601 with the offset and no seconds column; rows appended to
    // it keep those columns, so that no file mixes two column sets.
    enum class Columns { current, before_seconds };

    AnswerRecorder() = default;
    ~AnswerRecorder();
    AnswerRecorder(const AnswerRecorder &) = delete;
    AnswerRecorder &operator=(const AnswerRecorder &) = delete;

    // Opens `path` for appending and writes the header to a new or empty file.
    // On failure returns false with the reason in `error`; a file whose first
    // line is not a recording's header is not appended to.
    bool open(const QString &path, QString *error);

    // One row; after the first failed write recording stops for good and
    // `stopped` hears why, once.
    void record(const QDateTime &when, int address, const std::vector<std::int32_t> &regs,
                const modbus::DriveRegisters &drive, std::int16_t status_code);

    bool recording() const { return file_.isOpen(); }
    Columns columns() const { return columns_; }
    std::function<void(const QString &why)> stopped;
    // The system's reason alone, once recording has stopped.
    QString stop_reason() const { return stop_reason_; }

    static QByteArray header(Columns columns = Columns::current);
    // `seconds` since the recording began; not written in the older columns.
    static QByteArray row(Columns columns, const QDateTime &when, double seconds, int address,
                          const std::vector<std::int32_t> &regs, const modbus::DriveRegisters &drive,
                          std::int16_t status_code);
    // The time column's text as it is written now: local time, a blank, to the
    // millisecond, which spreadsheets read as a date and time.
    static constexpr const char *time_format = "yyyy-MM-dd HH:mm:ss.zzz";
    // "UTC+01:00"; a bare "+01:00" would be read as a time of day.
    static QByteArray time_zone_text(int offset_s);

private:
    bool write_all(const QByteArray &bytes, QString *error);
    void sync_loop();
    void stop_syncing();

    QFile file_;
    QString path_;
    QString stop_reason_;
    // A pipe or FIFO cannot take a half row back.
    bool regular_ = true;
    Columns columns_ = Columns::current;
    // Seconds since open come from a steady clock, so a clock set back or
    // forward (NTP, a DST change) does not bend them.
    QElapsedTimer started_;
    std::thread syncer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool dirty_ = false;
    bool quitting_ = false;
};
