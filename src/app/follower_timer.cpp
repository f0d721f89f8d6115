#include "follower_timer.h"

#include <algorithm>

FollowerTimer::FollowerTimer(int base_ms, QObject *parent) : QObject(parent), base_ms_(base_ms)
{
    elapsed_.start();
    now_ns_ = [this] { return elapsed_.nsecsElapsed(); };
}

void FollowerTimer::setInterval(int ms)
{
    interval_ms_ = std::max(ms, 0);
    if (active_)
        remaining_ns_ = interval_ms_ * ns_per_ms;
}

void FollowerTimer::start()
{
    active_ = true;
    remaining_ns_ = interval_ms_ * ns_per_ms;
    last_base_tick_ns_ = now_ns_();
}

void FollowerTimer::stop() { active_ = false; }

qint64 FollowerTimer::nextTickNs() const
{
    if (!active_)
        return -1;
    return std::max<qint64>(0, remaining_ns_ - (now_ns_() - last_base_tick_ns_));
}

void FollowerTimer::setClock(std::function<qint64()> now_ns)
{
    now_ns_ = std::move(now_ns);
    last_base_tick_ns_ = now_ns_();
}

void FollowerTimer::baseTick()
{
    // Real time rather than a count of ticks: a base tick held up by a busy
    // thread is followed by an early one, and the two together are exact.
    const qint64 now = now_ns_();
    const qint64 elapsed = now - last_base_tick_ns_;
    last_base_tick_ns_ = now;
    if (!active_)
        return;
    remaining_ns_ -= elapsed;
    // The base tick nearest the due time is the one that fires.
    const qint64 half_tick = base_ms_ * ns_per_ms / 2;
    if (remaining_ns_ >= half_tick)
        return;
    remaining_ns_ += interval_ms_ * ns_per_ms;
    if (remaining_ns_ < half_tick)  // overdue by more than a cycle: once, not a burst
        remaining_ns_ = interval_ms_ * ns_per_ms;
    emit timeout();  // the handler may set another interval, which restarts the wait
}
