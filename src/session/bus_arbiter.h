#pragma once

// Who may use a two-wire bus, and when. A byte sent while the drive answers
// destroys both frames, so a frame made while an answer is on its way waits
// until that answer has ended (or its byte timeout has given it up) and the
// line has been quiet for the gap between frames. The arbiter decides from
// what the receiver and the port know; it holds no clock and no timer, so
// that its rule can be checked in a table of moments.
class BusArbiter
{
public:
    // What the line looks like now.
    struct Line {
        // The receiver holds the start of an answer whose rest is due.
        bool answer_on_its_way = false;
        // The reply to the last frame written has not begun and is not yet overdue.
        bool reply_pending = false;
        // Until that reply is overdue, or the line has been quiet for the gap.
        int ms_until_free = 0;
    };
    enum class Step {
        send,             // the frame goes now
        wait_for_answer,  // the answer's rest, or its byte timeout, comes back here
        wait,             // come back after wait_ms, or after the next look
    };
    struct Decision {
        Step step = Step::send;
        int wait_ms = 0;
    };


    // A frame is made and held until the line may take it.
    void hold()
    {
        holding_ = true;
        gap_waited_ = false;
    }
    bool holding() const { return holding_; }
    // Whether a frame just made may go at once: nothing of an answer is on
    // the line and none is awaited.
    static bool free_now(const Line &line) { return !line.answer_on_its_way && !line.reply_pending; }
    // The wait the last decision asked for is over.
    void waited() { gap_waited_ = true; }
    // After every look at the line while a frame is held.
    Decision look(const Line &line);
    // The frame went out, or was dropped.
    void release() { holding_ = false; }

private:
    bool holding_ = false;
    // The gap has been waited for the frame held now: bytes that go on with
    // no answer among them (a flood) do not stretch it again.
    bool gap_waited_ = false;
};
