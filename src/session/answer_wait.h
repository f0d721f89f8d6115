#pragma once

#include "silence.h"

#include <QElapsedTimer>
#include <QString>

#include <array>
#include <cstddef>
#include <deque>
#include <optional>

// At most one request on its way to a drive behind a gateway. A gateway
// queues what it is sent: a drive that stalls behind one would otherwise
// receive every poll of the stall and answer them all, back to back, long
// after they were asked. So a tick sends nothing while the last request
// waits for its answer. It is given up after a few of the gateway's usual
// round trips (at least one read cycle, at most give_up_ms): on a working
// line one lost answer then costs one read cycle. The request after a give-up
// waits the full give_up_ms, so that a stalled drive piles up one request a
// second at most; and on RTU over TCP, where nothing but the order says
// which request an answer is for, only two give-ups in a row are taken for a
// stall whose answers are still owed. One alone was lost: the next answer is
// the next request's.
//
// Which answers are shown is a matter of time, not of ticks: the ticks stop
// with "Start read" unticked or an address box that polls nothing, and an
// answer that comes then is no fresher for it. An answer is shown when it
// comes within the fresh time of its request: two read cycles, or, for a
// gateway that answers slower than that, twice its usual round trip. With
// one request in flight the answer to it is the freshest value there is; one
// that comes after a stall, far beyond the round trips the gateway has shown,
// or to a request sent after one was given up, is an answer held back, and
// late. A request is given up by its own clock:
// an answer after give_up_ms is late whether or not a tick gave it up.
//
// Every call takes the time now, in ms on any steady clock, so that a table
// test can run a minute of line time in a millisecond; the calls without it
// read the object's own clock. The serial line keeps its own rule: every
// tick sends, every answer is shown.
class AnswerWait
{
public:
    enum class Pairing {
        every_tick,      // the serial line
        by_transaction,  // Modbus TCP: the transport drops replies to requests given up
        in_order,        // RTU over TCP: answers come in the order of their requests
    };
    // How fresh an answer must be, and when a request is given up: the
    // silence rule's, for a gateway.
    static constexpr int fresh_ticks = modbus::silence::gateway_fresh_cycles;
    static constexpr int fresh_round_trips = modbus::silence::gateway_fresh_round_trips;
    // The usual round trip is the median of the last few: one held back by a
    // stall does not move it.
    static constexpr std::size_t round_trips_kept = 8;
    static constexpr int give_up_ms = modbus::silence::gateway_give_up_ms;
    static constexpr int give_up_round_trips = modbus::silence::gateway_give_up_round_trips;
    static constexpr int owed_for_ms = modbus::silence::gateway_owed_for_ms;

    struct Tick {
        bool send = true;
        // What the trace says: why nothing was sent, or that a request was given up.
        QString note;
    };
    struct Answer {
        bool shown = true;
        // Why it is late; for one shown, news worth a line of the trace once.
        QString note;
    };

    void start(Pairing pairing);
    // At a tick that would send a frame, with the read cycle it runs on.
    Tick tick(int read_cycle_ms) { return tick(read_cycle_ms, clock_.elapsed()); }
    Tick tick(int read_cycle_ms, qint64 now_ms);
    // A frame went out, on this read cycle.
    void sent(int read_cycle_ms) { sent(read_cycle_ms, clock_.elapsed()); }
    void sent(int read_cycle_ms, qint64 now_ms);
    // An answer came from the drive.
    // A serial line pairs nothing; a flood's every frame must not read the clock.
    Answer answered() { return pairing_ == Pairing::every_tick ? Answer{} : answered(clock_.elapsed()); }
    Answer answered(qint64 now_ms);
    // Bytes came that make no answer (noise, a frame cut short, another
    // address): the drive answered something. The request is given up at
    // the next tick, not now, since the rest of a damaged answer may still
    // be on its way, and owes nothing.
    void garbled();
    // The gateway's connection was lost: nothing sent over it can be
    // answered over the next one, so nothing waits and nothing is owed.
    void connection_lost();

    // How long after its request an answer is still shown; the usual round
    // trip, 0 before the first answer.
    qint64 fresh_ms() const;
    qint64 usual_round_trip_ms() const { return usual_round_trip_ms_; }
    // How long the request just sent is waited for.
    qint64 give_up_after_ms() const { return give_up_after_ms_; }

private:
    void give_up(qint64 at_ms);
    void measured(qint64 round_trip_ms);

    Pairing pairing_ = Pairing::every_tick;
    bool waiting_ = false;
    int ticks_waited_ = 0;
    qint64 sent_at_ms_ = 0;
    qint64 give_up_after_ms_ = give_up_ms;
    int read_cycle_ms_ = 0;
    // Something came while the current request waited, though it was taken
    // for an earlier one's late answer: then giving it up owes nothing.
    bool answer_meanwhile_ = false;
    bool garbled_ = false;
    // The round trips of the last answers to a request in flight, oldest
    // overwritten first.
    std::array<qint64, round_trips_kept> round_trips_{};
    std::size_t round_trips_measured_ = 0;
    qint64 usual_round_trip_ms_ = 0;
    // The request before was given up: this one may have waited in the
    // gateway's queue behind it, so its round trip is not the gateway's own.
    bool last_given_up_ = false;
    bool follows_give_up_ = false;
    bool told_slower_ = false;
    // in_order: when each request given up and still owed an answer was
    // given up; and a give-up not yet followed by another, owed only if one
    // follows it.
    std::deque<qint64> owed_;
    std::optional<qint64> lone_give_up_at_;
    QElapsedTimer clock_;
};
