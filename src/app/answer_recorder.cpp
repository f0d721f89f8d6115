#include "answer_recorder.h"

#include "number_format.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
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

// Excel reads a CSV without a byte-order mark in the ANSI code page, which
// would garble the ℃ of the header.
constexpr char utf8_bom[] = "\xEF\xBB\xBF";

} // namespace

AnswerRecorder::~AnswerRecorder() { stop_syncing(); }

QByteArray AnswerRecorder::header()
{
    QByteArray line = "time,address";
    for (int k = 0; k < modbus::register_count; ++k)
        line += ",reg " + QByteArray::number(k);
    for (const char *column : decoded_columns)
        line += QByteArray(",") + column;
    line += ",status code\r\n";
    return line;
}

QByteArray AnswerRecorder::row(const QDateTime &when, int address, const std::vector<std::int32_t> &regs,
                               const modbus::DriveRegisters &drive, std::int16_t status_code)
{
    // The offset makes rows from different time zones or a DST change comparable.
    QByteArray line = when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs).toLatin1();
    line += ',' + QByteArray::number(address);
    for (int k = 0; k < modbus::register_count; ++k)
        line += ',' + QByteArray::number(k < static_cast<int>(regs.size()) ? regs[static_cast<std::size_t>(k)] : 0);
    // The label texts: the values exactly as the window shows them.
    for (const std::string &text : modbus::display_texts(drive))
        line += ',' + QByteArray::fromStdString(text);
    line += ',' + QByteArray::number(status_code) + "\r\n";
    return line;
}

bool AnswerRecorder::open(const QString &path, QString *error)
{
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
    if (file_.size() == 0) {
        if (!write_all(QByteArray(utf8_bom) + header(), error)) {
            file_.close();
            return false;
        }
    } else {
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
            *error = QStringLiteral("cannot write %1: no space left on device").arg(path);
            file_.close();
            return false;
        }
    }
    syncer_ = std::thread([this] { sync_loop(); });
    return true;
}

bool AnswerRecorder::write_all(const QByteArray &bytes, QString *error)
{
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
}

void AnswerRecorder::record(const QDateTime &when, int address, const std::vector<std::int32_t> &regs,
                            const modbus::DriveRegisters &drive, std::int16_t status_code)
{
    if (!file_.isOpen())
        return;
    QString error;
    if (write_all(row(when, address, regs, drive, status_code), &error)) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            dirty_ = true;
        }
        wake_.notify_one();
        return;
    }
    stop_syncing();
    file_.close();
    if (stopped)
        stopped(QStringLiteral("recording to %1 stopped: %2").arg(file_.fileName(), error));
}

void AnswerRecorder::sync_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return dirty_ || quitting_; });
        if (!dirty_)
            return;
        dirty_ = false;
        lock.unlock();
        // A power cut then loses only the rows written while this runs.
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
