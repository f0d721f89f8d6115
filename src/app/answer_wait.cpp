#include "answer_wait.h"

#include <algorithm>

int AnswerWait::give_up_ticks(int read_cycle_ms)
{
    const int cycle = std::max(1, read_cycle_ms);
    return std::max(fresh_ticks, (give_up_ms + cycle - 1) / cycle);
}

void AnswerWait::start(Pairing pairing)
{
    pairing_ = pairing;
    waiting_ = false;
    ticks_waited_ = 0;
    answer_meanwhile_ = false;
    garbled_ = false;
    owed_.clear();
    clock_.start();
}

AnswerWait::Tick AnswerWait::tick(int read_cycle_ms)
{
    if (pairing_ == Pairing::every_tick || !waiting_)
        return {};
    if (garbled_) {
        waiting_ = false;
        return {true, QStringLiteral("the last request, %1 ms ago, is given up: its answer was damaged")
                          .arg(since_sent_.elapsed())};
    }
    ++ticks_waited_;
    if (ticks_waited_ < give_up_ticks(read_cycle_ms))
        return {false, QStringLiteral("nothing sent: the last request, %1 ms ago, is unanswered")
                           .arg(since_sent_.elapsed())};
    waiting_ = false;
    if (pairing_ == Pairing::in_order && !answer_meanwhile_)
        owed_.push_back(clock_.elapsed());
    return {true, QStringLiteral("the last request, %1 ms ago, is given up: no answer").arg(since_sent_.elapsed())};
}

void AnswerWait::connection_lost()
{
    waiting_ = false;
    ticks_waited_ = 0;
    answer_meanwhile_ = false;
    garbled_ = false;
    owed_.clear();
}

void AnswerWait::sent()
{
    if (pairing_ == Pairing::every_tick)
        return;
    waiting_ = true;
    ticks_waited_ = 0;
    answer_meanwhile_ = false;
    garbled_ = false;
    since_sent_.start();
}

QString AnswerWait::answered()
{
    if (pairing_ == Pairing::every_tick)
        return {};
    const qint64 now = clock_.elapsed();
    while (!owed_.empty() && now - owed_.front() > owed_for_ms)
        owed_.pop_front();
    if (!owed_.empty()) {
        owed_.pop_front();
        answer_meanwhile_ = true;
        return QStringLiteral("late: the answer to a request given up; not shown");
    }
    if (!waiting_)
        return QStringLiteral("late: no request waits for an answer; not shown");
    waiting_ = false;
    if (ticks_waited_ >= fresh_ticks)
        return QStringLiteral("late: %1 ms after its request, %2 ticks on; not shown")
            .arg(since_sent_.elapsed())
            .arg(ticks_waited_);
    return {};
}

void AnswerWait::garbled()
{
    if (waiting_)
        garbled_ = true;
}
