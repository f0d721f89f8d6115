#include "local_clock.h"

#ifdef Q_OS_UNIX
#include <atomic>
#include <ctime>

QDateTime local_now()
{
    static std::atomic<std::time_t> zone_read_at{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec steady{};
    ::clock_gettime(CLOCK_MONOTONIC, &steady);
    // Steady seconds, so that a clock set back does not hold the zone as it was.
    const std::time_t due = zone_read_at.load(std::memory_order_relaxed);
    if (due == 0 || steady.tv_sec >= due) {
        ::tzset();
        zone_read_at.store(steady.tv_sec + 60, std::memory_order_relaxed);
    }
    std::tm parts{};
    const std::time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &parts);
    const qint64 ms = qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, int(parts.tm_gmtoff));
}
#else
QDateTime local_now()
{
    return QDateTime::currentDateTime();
}
#endif
