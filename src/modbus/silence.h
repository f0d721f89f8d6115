#pragma once

// When a drive counts as silent, in one place. Every part of the tool that
// decides a drive has not answered (the window greying its values, a replay
// of a recording, the command line giving up, a restore's read-back, a
// gateway's request given up) takes its thresholds from here, so that they
// cannot drift apart.
namespace modbus::silence {

// Each poll gets a whole read cycle to be answered; when this many in a row
// brought no decoded answer the drive is silent (wrong address, cable,
// power) and its last values are no longer its state.
constexpr int silent_polls = 3;

// The same rule in time, for a recording that holds only the answers: the
// poll that finds the drive silent goes out this many half read cycles
// after the last answer (answers come half a cycle after their polls).
constexpr int silent_after_half_cycles = 2 * silent_polls + 1;

// A write echoed by the drive is read back by the polls after it; when the
// drive is silent for them, it is not read back.
constexpr int read_back_polls = silent_polls;

// A job that has not heard the drive yet allows the polls the window would
// take to call it silent, and two more: the first answer after a port opens
// may be lost to the line's first quiet spell.
constexpr int first_answer_polls = silent_polls + 2;

// A restore that puts nothing on the line for this many read cycles (and at
// least stalled_floor_ms) is stuck: the port closed under it, or its queue
// stays full.
constexpr int stalled_cycles = 10;
constexpr int stalled_floor_ms = 2000;

// Behind a gateway, where one request is on its way at a time: an answer is
// fresh when it comes within this many read cycles of its request, or, for a
// gateway slower than that, within this many of its usual round trips.
constexpr int gateway_fresh_cycles = 2;
constexpr int gateway_fresh_round_trips = 2;
// A request is given up after this many of the gateway's round trips (a
// working gateway's round trip varies by less), and never later than
// gateway_give_up_ms: a stalled drive then piles up one request a second at most.
constexpr int gateway_give_up_round_trips = 4;
constexpr int gateway_give_up_ms = 1000;
// An answer to a request given up longer ago than this is lost for good.
constexpr int gateway_owed_for_ms = 10000;

// On a line of several drives each poll has its turn: a drive that has not
// begun its answer this long after its request has left the line is silent
// for this turn, and the next drive's poll goes. A drive that has begun is
// waited for to the end of its answer (or its byte timeout).
constexpr int turn_reply_start_ms = 40;

} // namespace modbus::silence
