#include "receive_timer.h"

#include <QSocketNotifier>

#include <algorithm>

namespace {
// A line that became readable this soon after a grid point is that point's
// tick, run late as a busy thread would run it.
constexpr qint64 late_tick_ns = 1000000;
} // namespace

ReceiveTimer::ReceiveTimer(QObject *parent) : QObject(parent)
{
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ReceiveTimer::timerFired);
}

ReceiveTimer::~ReceiveTimer() = default;

void ReceiveTimer::setInterval(int ms)
{
    interval_ms_ = std::max(ms, 1);
    if (active_)
        start();  // as QTimer does
}

void ReceiveTimer::start()
{
    endRest();
    active_ = true;
    resuming_ = false;
    clock_.start();
    startRepeating();
}

void ReceiveTimer::stop()
{
    endRest();
    active_ = false;
    resuming_ = false;
    timer_.stop();
}

void ReceiveTimer::setRestRule(std::function<bool()> may_rest) { may_rest_ = std::move(may_rest); }

void ReceiveTimer::setLine(std::function<int()> descriptor) { descriptor_ = std::move(descriptor); }

void ReceiveTimer::setNextNeeded(std::function<qint64()> next_needed_ns) { next_needed_ns_ = std::move(next_needed_ns); }

bool ReceiveTimer::watchingLine() const { return notifier_ && notifier_->isEnabled(); }

void ReceiveTimer::wake()
{
    if (!resting_)
        return;
    endRest();
    resumeAt(clock_.nsecsElapsed() / intervalNs() + 1);
}

void ReceiveTimer::startRepeating()
{
    timer_.setSingleShot(false);
    timer_.start(interval_ms_);
}

void ReceiveTimer::timerFired()
{
    if (resting_)
        endRest();  // a tick that was needed anyway
    if (resuming_) {
        resuming_ = false;
        startRepeating();
    }
    tick();
}

void ReceiveTimer::tick()
{
    emit timeout();
    if (active_ && !resting_ && may_rest_ && may_rest_())
        rest();
}

void ReceiveTimer::rest()
{
    const qint64 now = clock_.nsecsElapsed();
    const qint64 from = (now + intervalNs() / 2) / intervalNs();
    const qint64 needed = next_needed_ns_ ? next_needed_ns_() : -1;
    const qint64 resume = needed < 0 ? -1 : (now + needed + intervalNs() / 2) / intervalNs();
    // Resting for no skipped tick would only cost the watching; whoever needs
    // the ticks then wakes the timer itself.
    if (resume >= 0 && resume <= from + 1)
        return;

    resting_ = true;
    rest_from_ = from;
    timer_.stop();
    const int fd = descriptor_ ? descriptor_() : -1;
    if (fd >= 0) {
        if (!notifier_ || notifier_->socket() != fd) {
            notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, &ReceiveTimer::lineReadable);
        }
        notifier_->setEnabled(true);
    } else {
        notifier_.reset();
    }
}

void ReceiveTimer::endRest()
{
    resting_ = false;
    if (notifier_)
        notifier_->setEnabled(false);
}

void ReceiveTimer::lineReadable()
{
    // Level-triggered: a hung-up line stays readable, so the notifier is off
    // again until the next rest, and the ticks find out what is there.
    const bool was_resting = resting_;
    endRest();
    if (!was_resting)
        return;
    const qint64 now = clock_.nsecsElapsed();
    const qint64 passed = now / intervalNs();
    resumeAt(passed + 1);
    if (passed > rest_from_ && now - passed * intervalNs() < late_tick_ns)
        tick();
}

void ReceiveTimer::resumeAt(qint64 grid_index)
{
    // Each wait is worked out from the grid's origin, so rests do not add up
    // to a drift; QTimer counts whole milliseconds.
    const qint64 wait_ns = grid_index * intervalNs() - clock_.nsecsElapsed();
    resuming_ = true;
    timer_.setSingleShot(true);
    timer_.start(static_cast<int>(std::max<qint64>(0, (wait_ns + 500000) / 1000000)));
}
