#include "bus_arbiter.h"

BusArbiter::Decision BusArbiter::look(const Line &line)
{
    // The rest of an answer is due; the gap counts from its end. Bytes of
    // noise hold nothing: a flood never ends.
    if (line.answer_on_its_way) {
        gap_waited_ = false;
        return {Step::wait_for_answer, 0};
    }
    // Once the gap has been waited, bytes that go on without an answer among
    // them (a flood) do not stretch it again.
    if (line.ms_until_free == 0 || (gap_waited_ && !line.reply_pending))
        return {Step::send, 0};
    return {Step::wait, line.ms_until_free};
}
