#pragma once

#include <QElapsedTimer>
#include <QString>

#include <deque>

// At most one request on its way to a drive behind a gateway. A gateway
// queues what it is sent: a drive that stalls behind one would otherwise
// receive every poll of the stall and answer them all, back to back, long
// after they were asked. So a tick sends nothing while the last request
// waits for its answer, and gives it up only after give_up_ms; an answer
// shown is one that came within fresh_ticks of its request, and one that
// came later, or to a request given up, is late and not shown.
//
// Counted in ticks, not time, because the ticks are what the operator sees
// the values refresh by. The serial line keeps its own rule: every tick
// sends, every answer is shown.
class AnswerWait
{
public:
    enum class Pairing {
        every_tick,      // the serial line
        by_transaction,  // Modbus TCP: the transport drops replies to requests given up
        in_order,        // RTU over TCP: answers come in the order of their requests
    };
    // An answer is shown when it comes before the second tick after its
    // request: it was asked for within the last read cycle or two.
    static constexpr int fresh_ticks = 2;
    // A request unanswered this long is given up and the next one goes;
    // seldom enough that a stall piles up one request a second at most.
    static constexpr int give_up_ms = 1000;
    // An answer to a request given up longer ago than this is taken to be
    // lost for good (a gateway that drops what it cannot deliver).
    static constexpr int owed_for_ms = 10000;

    struct Tick {
        bool send = true;
        // What the trace says: why nothing was sent, or that a request was given up.
        QString note;
    };

    void start(Pairing pairing);
    // At a tick that would send a frame, with the read cycle it runs on.
    Tick tick(int read_cycle_ms);
    // A frame went out.
    void sent();
    // An answer came from the drive: empty when it may be shown, else why
    // it is late.
    QString answered();
    // Bytes came that make no answer (noise, a frame cut short, another
    // address): the drive answered something. The request is given up at
    // the next tick, not now, since the rest of a damaged answer may still
    // be on its way, and owes nothing.
    void garbled();
    // The gateway's connection was lost: nothing sent over it can be
    // answered over the next one, so nothing waits and nothing is owed.
    void connection_lost();

private:
    static int give_up_ticks(int read_cycle_ms);

    Pairing pairing_ = Pairing::every_tick;
    bool waiting_ = false;
    int ticks_waited_ = 0;
    // Something came while the current request waited, though it was taken
    // for an earlier one's late answer: then giving it up owes nothing.
    bool answer_meanwhile_ = false;
    bool garbled_ = false;
    QElapsedTimer since_sent_;
    // in_order: when each request given up and still owed an answer was given up.
    std::deque<qint64> owed_;
    QElapsedTimer clock_;
};
