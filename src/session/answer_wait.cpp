#include "answer_wait.h"

#include <algorithm>
#include <utility>

void AnswerWait::start(Pairing pairing)
{
    pairing_ = pairing;
    waiting_ = false;
    ticks_waited_ = 0;
    answer_meanwhile_ = false;
    garbled_ = false;
    round_trips_measured_ = 0;
    usual_round_trip_ms_ = 0;
    last_given_up_ = false;
    follows_give_up_ = false;
    told_slower_ = false;
    owed_.clear();
    lone_give_up_at_.reset();
    give_up_after_ms_ = give_up_ms;
    clock_.start();
}

// Taken as each round trip is measured, not at each look at it: it is asked
// for several times a poll.
void AnswerWait::measured(qint64 round_trip_ms)
{
    round_trips_[round_trips_measured_++ % round_trips_.size()] = round_trip_ms;
    const std::size_t kept = std::min(round_trips_measured_, round_trips_.size());
    std::array<qint64, round_trips_kept> sorted = round_trips_;
    const auto end = sorted.begin() + std::ptrdiff_t(kept);
    // The lower median: of two, the faster, so that one answer held back
    // beside one on time proves nothing.
    const auto middle = sorted.begin() + std::ptrdiff_t((kept - 1) / 2);
    std::nth_element(sorted.begin(), middle, end);
    usual_round_trip_ms_ = *middle;
}

qint64 AnswerWait::fresh_ms() const
{
    const qint64 by_cycle = qint64(fresh_ticks) * std::max(1, read_cycle_ms_);
    return std::min<qint64>(give_up_ms, std::max(by_cycle, fresh_round_trips * usual_round_trip_ms()));
}

void AnswerWait::give_up(qint64 at_ms)
{
    waiting_ = false;
    last_given_up_ = true;
    if (pairing_ != Pairing::in_order || answer_meanwhile_)
        return;
    // A second one in a row: the gateway holds its requests, the one before
    // included, and will answer them in order.
    if (!follows_give_up_) {
        lone_give_up_at_ = at_ms;
        return;
    }
    if (lone_give_up_at_)
        owed_.push_back(*std::exchange(lone_give_up_at_, std::nullopt));
    owed_.push_back(at_ms);
}

AnswerWait::Tick AnswerWait::tick(int read_cycle_ms, qint64 now_ms)
{
    if (pairing_ == Pairing::every_tick || !waiting_)
        return {};
    const qint64 age = now_ms - sent_at_ms_;
    if (garbled_) {
        waiting_ = false;
        return {true, QStringLiteral("the last request, %1 ms ago, is given up: its answer was damaged").arg(age)};
    }
    ++ticks_waited_;
    // A coarse timer fires up to 5 % early: the tick one read cycle on still
    // counts as one read cycle on.
    const qint64 early = std::max(1, read_cycle_ms) / 10;
    if (age + early < give_up_after_ms_)
        return {false, QStringLiteral("nothing sent: the last request, %1 ms ago, is unanswered").arg(age)};
    // Given up when its own clock ran out, which may be long before this
    // tick: the ticks may have stopped meanwhile.
    give_up(std::min(now_ms, sent_at_ms_ + give_up_after_ms_));
    return {true, QStringLiteral("the last request, %1 ms ago, is given up: no answer").arg(age)};
}

void AnswerWait::connection_lost()
{
    waiting_ = false;
    ticks_waited_ = 0;
    answer_meanwhile_ = false;
    garbled_ = false;
    last_given_up_ = false;
    owed_.clear();
    lone_give_up_at_.reset();
}

void AnswerWait::sent(int read_cycle_ms, qint64 now_ms)
{
    if (pairing_ == Pairing::every_tick)
        return;
    waiting_ = true;
    ticks_waited_ = 0;
    answer_meanwhile_ = false;
    garbled_ = false;
    sent_at_ms_ = now_ms;
    read_cycle_ms_ = read_cycle_ms;
    follows_give_up_ = std::exchange(last_given_up_, false);
    const qint64 usual = usual_round_trip_ms();
    if (follows_give_up_ || round_trips_measured_ == 0)
        give_up_after_ms_ = give_up_ms;
    else
        give_up_after_ms_ = std::clamp<qint64>(give_up_round_trips * usual, std::max(1, read_cycle_ms), give_up_ms);
}

AnswerWait::Answer AnswerWait::answered(qint64 now_ms)
{
    if (pairing_ == Pairing::every_tick)
        return {};
    while (!owed_.empty() && now_ms - owed_.front() > owed_for_ms)
        owed_.pop_front();
    if (!owed_.empty()) {
        owed_.pop_front();
        answer_meanwhile_ = true;
        return {false, QStringLiteral("late: the answer to a request given up; not shown")};
    }
    if (!waiting_)
        return {false, QStringLiteral("late: no request waits for an answer; not shown")};
    waiting_ = false;
    // The request given up alone before this one was lost.
    lone_give_up_at_.reset();
    const qint64 age = now_ms - sent_at_ms_;
    if (age >= give_up_after_ms_)
        return {false, QStringLiteral("late: %1 ms after its request, which was given up at %2 ms; not shown")
                           .arg(age)
                           .arg(give_up_after_ms_)};
    if (!follows_give_up_)
        measured(age);
    if (age > fresh_ms())
        return {false, QStringLiteral("late: %1 ms after its request, %2 ticks on; not shown").arg(age).arg(ticks_waited_)};
    const qint64 usual = usual_round_trip_ms();
    if (told_slower_ || usual <= read_cycle_ms_)
        return {};
    told_slower_ = true;
    return {true, QStringLiteral("the gateway answers slower than the read cycle: its round trip is %1 ms, the "
                                 "read cycle %2 ms; each answer is shown as it comes")
                      .arg(usual)
                      .arg(read_cycle_ms_)};
}

void AnswerWait::garbled()
{
    if (waiting_)
        garbled_ = true;
}
