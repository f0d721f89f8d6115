#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <functional>

// A timer that ticks only on the ticks of another, faster timer, every
// interval's worth of them. The read cycle is a whole number of receive ticks;
// ticking on the same wake-up as the receive tick saves the event loop one
// wake-up per cycle. It behaves as a QTimer: setInterval while running
// restarts the wait, and a tick missed while the thread was busy comes once,
// late, not as a burst.
class FollowerTimer : public QObject
{
    Q_OBJECT
public:
    // The base timer ticks every `base_ms` and calls baseTick on each tick.
    explicit FollowerTimer(int base_ms, QObject *parent = nullptr);

    void setInterval(int ms);
    int interval() const { return interval_ms_; }
    void start();
    void stop();
    bool isActive() const { return active_; }

    // Nanoseconds from now to the base tick on which this fires next, -1
    // while stopped.
    qint64 nextTickNs() const;

    void baseTick();
    // Tests drive the ticks with their own clock.
    void setClock(std::function<qint64()> now_ns);

signals:
    void timeout();

private:
    static constexpr qint64 ns_per_ms = 1000000;

    QElapsedTimer elapsed_;
    std::function<qint64()> now_ns_;
    qint64 last_base_tick_ns_ = 0;
    int base_ms_;
    int interval_ms_ = 0;
    qint64 remaining_ns_ = 0;
    bool active_ = false;
};
