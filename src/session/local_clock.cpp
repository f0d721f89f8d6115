#include "local_clock.h"

#include <algorithm>
#include <cstring>

namespace {

char *put_padded(char *at, int n, int digits)
{
    for (int k = digits - 1; k >= 0; --k, n /= 10)
        at[k] = char('0' + n % 10);
    return at + digits;
}

} // namespace

std::size_t time_text(const QDateTime &fixed, char separator, char (&out)[time_text_size])
{
    const QDate date = fixed.date();
    const QTime time = fixed.time();
    if (date.year() < 1000 || date.year() > 9999) {
        const QByteArray qt = fixed.toString(QStringLiteral("yyyy-MM-dd") + QLatin1Char(separator)
                                             + QStringLiteral("HH:mm:ss.zzz")).toLatin1();
        const std::size_t n = std::min(std::size_t(qt.size()), time_text_size);
        std::memcpy(out, qt.constData(), n);
        return n;
    }
    char *at = put_padded(out, date.year(), 4);
    *at++ = '-';
    at = put_padded(at, date.month(), 2);
    *at++ = '-';
    at = put_padded(at, date.day(), 2);
    *at++ = separator;
    at = put_padded(at, time.hour(), 2);
    *at++ = ':';
    at = put_padded(at, time.minute(), 2);
    *at++ = ':';
    at = put_padded(at, time.second(), 2);
    *at++ = '.';
    at = put_padded(at, time.msec(), 3);
    return std::size_t(at - out);
}

#ifdef Q_OS_UNIX
#include <ctime>

QDateTime local_now()
{
    // One clock of the session's thread: answers are taken on it alone.
    thread_local std::time_t zone_read_at = 0;
    thread_local std::time_t offset_minute = -1;
    thread_local int offset_s = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec steady{};
    ::clock_gettime(CLOCK_MONOTONIC, &steady);
    // Steady seconds, so that a clock set back does not hold the zone as it was.
    if (zone_read_at == 0 || steady.tv_sec >= zone_read_at) {
        ::tzset();
        zone_read_at = steady.tv_sec + 60;
        offset_minute = -1;
    }
    // Today's zones change their offset only on a whole minute.
    if (now.tv_sec / 60 != offset_minute) {
        std::tm parts{};
        const std::time_t seconds = now.tv_sec;
        ::localtime_r(&seconds, &parts);
        offset_s = int(parts.tm_gmtoff);
        offset_minute = now.tv_sec / 60;
    }
    const qint64 ms = qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset_s);
}
#else
QDateTime local_now()
{
    return QDateTime::currentDateTime();
}
#endif
