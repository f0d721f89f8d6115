#include "answer_recorder.h"

#include "file_names.h"
#include "local_clock.h"
#include "number_format.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif

namespace {

// Decoded columns, in the order of the value labels, with their units.
const char *const decoded_columns[modbus::display_field_count] = {
    "current (A)",        "temperature (℃)",         "voltage (V)",
    "PWM (%)",            "speed (r/min)",            "run mode",
    "drive enable",       "direction",                "modbus enable",
    "EN",                 "pulse count",              "set speed (r/min)",
    "acceleration ((r/min)/s)", "weak magnetic angle (0.1°)", "speed loop Kp",
    "speed loop Ki",      "position Kp",              "save flag",
    "speed feedforward (V/krpm)", "DIR polarity",     "gear numerator",
    "gear denominator",   "pulse total",              "speed filter",
    "specific function",
};

constexpr std::chrono::milliseconds sync_every{1000};

// Excel reads a CSV without a byte-order mark in the ANSI code page, which
// would garble the ℃ of the header.
constexpr char utf8_bom[] = "\xEF\xBB\xBF";

} // namespace

AnswerRecorder::~AnswerRecorder() { stop_syncing(); }

QByteArray AnswerRecorder::time_zone_text(int offset_s)
{
    const int minutes = std::abs(offset_s) / 60;
    char text[] = "UTC+00:00";
    text[3] = offset_s < 0 ? '-' : '+';
    text[4] = char('0' + minutes / 60 / 10 % 10);
    text[5] = char('0' + minutes / 60 % 10);
    text[7] = char('0' + minutes % 60 / 10);
    text[8] = char('0' + minutes % 10);
    return QByteArray(text, sizeof text - 1);
}

QByteArray AnswerRecorder::header(Columns columns)
{
    QByteArray line = columns == Columns::current ? "time,time zone,seconds,address" : "time,address";
    for (int k = 0; k < modbus::register_count; ++k)
        line += ",reg " + QByteArray::number(k);
    for (const char *column : decoded_columns)
        line += QByteArray(",") + column;
    line += ",status code\r\n";
    return line;
}

namespace {

// A row is made for every answer: it is put together in a buffer of its
// own, whose appends are a few instructions where QByteArray's are a
// hundred, and becomes a QByteArray once. No row comes near its size; one
// that did would be cut, never overrun it.
struct RowText {
    char bytes[2048];
    std::size_t size = 0;

    void put(char c)
    {
        if (size < sizeof bytes)
            bytes[size++] = c;
    }
    void put(const char *text, std::size_t n)
    {
        n = std::min(n, sizeof bytes - size);
        std::memcpy(bytes + size, text, n);
        size += n;
    }
    void put(const std::string &text) { put(text.data(), text.size()); }
    void put(const QByteArray &text) { put(text.constData(), std::size_t(text.size())); }
    void put_number(long long n)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        put(digits, std::size_t(end - digits));
    }
};

} // namespace

QByteArray AnswerRecorder::row(Columns columns, const QDateTime &when, double seconds, int address,
                               const std::vector<std::int32_t> &regs, const modbus::DriveRegisters &drive,
                               std::int16_t status_code)
{
    // The offset makes rows from different time zones or a DST change comparable.
    const QDateTime fixed = when.toOffsetFromUtc(when.offsetFromUtc());
    RowText line;
    if (columns == Columns::current) {
        // Spreadsheets take a date and time only without the "T" and the
        // offset of ISO 8601, so the offset has a column of its own.
        char time[time_text_size];
        line.put(time, time_text(fixed, ' ', time));
        line.put(',');
        line.put(time_zone_text(fixed.offsetFromUtc()));
        line.put(',');
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 3).ptr;
        line.put(digits, std::size_t(end - digits));
    } else {
        line.put(fixed.toString(Qt::ISODateWithMs).toLatin1());
    }
    line.put(',');
    line.put_number(address);
    for (int k = 0; k < modbus::register_count; ++k) {
        line.put(',');
        line.put_number(k < static_cast<int>(regs.size()) ? regs[static_cast<std::size_t>(k)] : 0);
    }
    // The label texts: the values exactly as the window shows them.
    for (const std::string &text : modbus::display_texts(drive)) {
        line.put(',');
        line.put(text);
    }
    line.put(',');
    line.put_number(status_code);
    line.put("\r\n", 2);
    return QByteArray(line.bytes, qsizetype(line.size));
}

bool AnswerRecorder::open(const QString &path, QString *error)
{
    const QString name = printable_file_name(path);
    path_ = path;
#ifdef Q_OS_UNIX
    const QByteArray native = file_name_bytes(path);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is a folder").arg(name);
        return false;
    }
    const int slash = native.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
    if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("folder %1 does not exist").arg(printable_file_name(QFileInfo(path).absolutePath()));
        return false;
    }
    // Non-blocking, so that a FIFO nobody reads is refused (ENXIO) rather
    // than waited for, and one whose reader stops is found out (EAGAIN)
    // rather than holding the window up.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno == ENXIO ? QStringLiteral("no program reads the FIFO %1").arg(name)
                                : QStringLiteral("cannot write %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Unbuffered: every row reaches the kernel in the write that records it.
    // The descriptor appends; QFile's own Append would seek, which a FIFO
    // cannot.
    if (!file_.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = QStringLiteral("cannot write %1: %2").arg(name, file_.errorString());
        return false;
    }
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool empty = !regular_ || st.st_size == 0;
#else
    const QFileInfo info(path);
    if (info.isDir()) {
        *error = QStringLiteral("%1 is a folder").arg(path);
        return false;
    }
    if (!info.absoluteDir().exists()) {
        *error = QStringLiteral("folder %1 does not exist").arg(info.absolutePath());
        return false;
    }
    file_.setFileName(path);
    // Unbuffered: every row reaches the kernel in the write that records it.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file_.errorString());
        return false;
    }
    const bool empty = file_.size() == 0;
#endif
    columns_ = Columns::current;
    if (empty) {
        if (!write_all(QByteArray(utf8_bom) + header(), error)) {
            *error = QStringLiteral("cannot write %1: %2").arg(name, *error);
            file_.close();
            return false;
        }
    } else {
        QFile existing(path);
        QByteArray first;
        if (existing.open(QIODevice::ReadOnly))
            first = existing.readLine(64 * 1024);
        if (first.startsWith(utf8_bom))
            first.remove(0, 3);
        // Line ends aside, as the replay reads it.
        first = first.trimmed();
        if (first == header().trimmed())
            columns_ = Columns::current;
        else if (first == header(Columns::before_seconds).trimmed())
            columns_ = Columns::before_seconds;
        else {
            *error = QStringLiteral("%1 is not a recording: its first line is not the header of one; not appended to")
                         .arg(name);
            file_.close();
            return false;
        }
        // Appending to a file on a full disk would only fail at the first row.
#ifdef Q_OS_UNIX
        struct statvfs fs {};
        const bool full = ::fstatvfs(file_.handle(), &fs) == 0 && fs.f_bavail == 0;
#elif defined(Q_OS_WIN)
        ULARGE_INTEGER free_to_caller{};
        const bool full = ::GetDiskFreeSpaceExW(reinterpret_cast<LPCWSTR>(QFileInfo(path).absolutePath().utf16()),
                                                &free_to_caller, nullptr, nullptr)
                          && free_to_caller.QuadPart == 0;
#else
        const bool full = false;
#endif
        if (full) {
            *error = QStringLiteral("cannot write %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(ENOSPC)));
            file_.close();
            return false;
        }
    }
    started_.start();
    // A pipe or a FIFO has no disk to reach.
    if (regular_)
        syncer_ = std::thread([this] { sync_loop(); });
    return true;
}

bool AnswerRecorder::write_all(const QByteArray &bytes, QString *error)
{
#ifdef Q_OS_UNIX
    // Written here rather than through QFile, which reports a disk that
    // fills up in the middle of a row as "Unknown error".
    const int fd = file_.handle();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            *error = QStringLiteral("the program reading it did not keep up");
        else if (n < 0 && errno == EPIPE)
            *error = QStringLiteral("the program reading it has ended");
        else
            *error = QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO));
        // A half row would spoil the last line for a CSV reader; take it back.
        // The file appends, so its end is this row's end. (A row is shorter
        // than what a pipe takes in one piece, so none is ever cut there.)
        struct stat st {};
        if (done > 0 && regular_ && ::fstat(fd, &st) == 0 && st.st_size >= done)
            [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size - done);
        return false;
    }
    return true;
#else
    const qint64 before = file_.size();
    const qint64 written = file_.write(bytes);
    if (written == bytes.size())
        return true;
    *error = file_.errorString();
    if (error->isEmpty())
        *error = QStringLiteral("short write");
    // A half row would spoil the last line for a CSV reader; take it back.
    if (written > 0)
        file_.resize(before);
    return false;
#endif
}

void AnswerRecorder::record(const QDateTime &when, int address, const std::vector<std::int32_t> &regs,
                            const modbus::DriveRegisters &drive, std::int16_t status_code)
{
    if (!file_.isOpen())
        return;
    QString error;
    const double seconds = started_.nsecsElapsed() / 1e9;
    if (write_all(row(columns_, when, seconds, address, regs, drive, status_code), &error)) {
        bool was_dirty;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            was_dirty = dirty_;
            dirty_ = true;
        }
        // The syncer, once woken, takes every row written within its second.
        if (!was_dirty && syncer_.joinable())
            wake_.notify_one();
        return;
    }
    stop_syncing();
    file_.close();
    stop_reason_ = error;
    if (stopped)
        stopped(QStringLiteral("recording to %1 stopped: %2").arg(printable_file_name(path_), error));
}

void AnswerRecorder::sync_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return dirty_ || quitting_; });
        if (!dirty_)
            return;
        // One sync a second rather than one a row: each costs the disk a
        // journal commit, and at a fast read cycle the syncs were most of
        // what recording cost. A power cut loses at most that second's rows.
        wake_.wait_for(lock, sync_every, [this] { return quitting_; });
        dirty_ = false;
        lock.unlock();
#ifdef Q_OS_UNIX
        ::fdatasync(file_.handle());
#elif defined(Q_OS_WIN)
        ::_commit(file_.handle());
#endif
        lock.lock();
    }
}

void AnswerRecorder::stop_syncing()
{
    if (!syncer_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quitting_ = true;
    }
    wake_.notify_one();
    syncer_.join();
}
