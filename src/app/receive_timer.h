#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QSocketNotifier;

// The receive tick's timer: a tick every interval on a fixed grid, except
// that it may rest while its ticks could change nothing. A tick that finds
// no byte waiting with the receiver already waiting for an address only sets
// what is already set; so once a tick ends that way, the timer sleeps until
// the line has a byte to read (or hangs up) or until it is woken (a request
// goes out, the port opens or closes), and then ticks on from the next grid
// point. The ticks it skips are exactly those that would have done nothing.
class ReceiveTimer : public QObject
{
    Q_OBJECT
public:
    explicit ReceiveTimer(QObject *parent = nullptr);
    ~ReceiveTimer() override;

    void setInterval(int ms);
    int interval() const { return interval_ms_; }
    void start();
    void stop();
    bool isActive() const { return active_; }

    // Asked after every tick: may the ticks rest from now on?
    void setRestRule(std::function<bool()> may_rest);
    // The descriptor whose bytes end a rest, -1 for none (a closed port).
    void setLine(std::function<int()> descriptor);
    // Nanoseconds from now until the ticks are needed anyway (the next
    // request), < 0 for none; a rest would not skip a tick before that.
    void setNextNeeded(std::function<qint64()> next_needed_ns);
    // Ends a rest: the line or the rule changed.
    void wake();
    bool resting() const { return resting_; }
    // The line is being watched for bytes; only ever during a rest, since a
    // readable line would otherwise wake the thread over and over.
    bool watchingLine() const;

signals:
    void timeout();

private:
    void timerFired();
    void tick();
    void rest();
    void endRest();
    void lineReadable();
    void startRepeating();
    void resumeAt(qint64 grid_index);
    qint64 intervalNs() const { return qint64(interval_ms_) * 1000000; }

    QTimer timer_;
    QElapsedTimer clock_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<bool()> may_rest_;
    std::function<int()> descriptor_;
    std::function<qint64()> next_needed_ns_;
    int interval_ms_ = 0;
    bool active_ = false;
    bool resting_ = false;
    // Resuming from a rest: the single-shot wait for a grid point.
    bool resuming_ = false;
    // The grid point of the tick after which the rest began.
    qint64 rest_from_ = 0;
};
