#pragma once

#include "frame_gap.h"

#include <array>
#include <cstddef>

// When the replies of a line begin after the frame that asked for them, as
// the looks that found them measured it. All times are milliseconds after
// the frame was written.
//
// The first look for a reply comes when a reply that began at the aimed
// moment would be whole. A drive whose turnaround varies makes any one
// moment a trade: a look that finds the reply whole decodes it as late as
// the look came after its end, one that finds part knows when the rest is
// due and costs one more wake-up. The aim moves by small steps so that about
// half the looks find the reply whole. A steady drive needs no such trade:
// every so many replies one look comes early on purpose (a probe), finds the
// reply begun and measures when it began; while those measures lie close
// together the looks come just after the latest of them.
struct ReplyTiming {
    static constexpr double longest_delay_ms = 100.0;
    static constexpr double found_whole_share = 0.5;
    static constexpr double aim_step_ms = 0.25;
    static constexpr int probe_every = 8;
    // An uneven drive is probed less often: each probe costs it a wake-up,
    // and only tells when it has turned steady.
    static constexpr int uneven_probe_every = 32;
    static constexpr double steady_spread_ms = 2.0;
    static constexpr double steady_margin_ms = 0.5;
    static constexpr double probe_lead_ms = 2.0;

    // Where the looks aim for a reply's start. It starts at none, so that
    // the first look comes early and measures it.
    double delay_ms = 0;
    bool learned = false;
    // Starts measured by looks whose moment did not depend on them (probes,
    // and looks that came before the reply): the drive's spread.
    std::array<double, 8> begins_ms{};
    std::size_t measured = 0;
    int replies_since_probe = 0;
    bool probing = false;  // the look due is a probe

    // Where the next reply's look aims for its start; now and then it is a
    // probe, a little before the earliest start seen.
    double nextAim();
    // A reply began `began_ms` after its frame, found `whole` or not, by a
    // look that came before it began or not.
    void learn(double began_ms, bool whole, bool looked_too_soon);
    // The starts measured lie within steady_spread_ms.
    bool steady() const;
};

// Whether a line brings its bytes as it carries them, or hands them on in
// lumps (a USB adapter's latency timer, a network serial server). Counts are
// of bytes, times in milliseconds; `char_ms` is one character on the line.
struct LumpClassifier {
    // A look timed by the line's rate for the rest of a frame that finds
    // more than this many characters still missing shows lumps; watched,
    // a lumpy line is taken as paced again once this many deliveries in a
    // row carried no more than that.
    static constexpr int lump_chars = 4;
    static constexpr int paced_deliveries = 8;
    // A watcher woken by a paced line finds a byte or two, unless the machine
    // kept it from waking: bytes more than this many characters late, or
    // more than twice as many at once, were held back by the line.
    static constexpr int held_chars = 8;

    bool lumpy = false;
    int small_lumps = 0;

    // Judges a paced line: the rest of a frame, `found` of `whole_at` bytes
    // by a look timed for all of them.
    static bool restLate(int found, int whole_at) { return found + lump_chars < whole_at; }
    // The next byte of a reply watched for came `waited_ms` after the watch began.
    static bool nextLate(double waited_ms, double char_ms) { return waited_ms > held_chars * char_ms; }
    // A watch for a reply's first byte woke to `found` bytes.
    static bool heap(int found) { return found > 2 * held_chars; }
    void turnLumpy()
    {
        lumpy = true;
        small_lumps = 0;
    }
    // A lumpy line, watched, delivered `bytes` at once: true when that made
    // it paced again.
    bool delivered(int bytes);
};

// Decides when to look at a serial line, and when to watch its descriptor,
// from events with the time they happened: a frame written, bytes taken, a
// look or a watch that woke, and what its owner expects next. Its owner keeps
// the clock, the timer and the watch, and follows lookDue() and watching()
// after each event. Times are milliseconds on the owner's clock.
//
// Nothing watches the line for long: a tty wakes whoever watches it for every
// byte it receives. Instead the bytes awaited are due by the line's rate (a
// reply to the frame just written, or the rest of one begun), and the look
// comes then. A look that finds nothing of an awaited reply watches the line
// for its first byte only. A lumpy line is watched instead, from the frame
// written until its reply is whole, since what it carried comes late and all
// at once, after any look timed by its rate. A flood is read no faster than
// every flood_rest_ms, in every state.
class LookScheduler
{
public:
    static constexpr int flood_rest_ms = 20;
    static constexpr double frame_gap_chars = modbus::frame_gap_chars;
    // A look for the rest of a frame comes this long after its last byte is
    // due, so that the line's own jitter seldom brings it before the end.
    static constexpr double rest_margin_ms = 1.0;
    // A reply not begun this long after the moment its line's replies begin
    // is taken as not coming: a drive that missed the request, or none there.
    static constexpr double reply_overdue_ms = 20.0;
    // Where nothing can be watched, looks that find nothing back off,
    // doubling, this many times; then no more until the next expectation.
    static constexpr int most_empty_looks = 4;
    static constexpr double first_empty_backoff_ms = 2;

    enum class State {
        idle,            // nothing awaited
        awaiting_reply,  // the first bytes of the reply to the frame written
        awaiting_rest,   // the rest of a frame begun, by the line's rate or watched
        gap_check,       // a reply found unfinished: does its next byte come at the line's rate?
        // Looks that found nothing, and nothing to watch: the next comes
        // later, until most_empty_looks; what was awaited still is.
        backing_off,
    };
    enum class Note { none, turned_lumpy, turned_paced };
    // What a look brings its owner besides the next look.
    struct Outcome {
        bool announce = false;  // bytes wait: tell whoever reads them
        Note note = Note::none;
    };

    // The line just opened: whether its descriptor can be watched, and
    // whether it is looked at by the clock at all (a network line says
    // itself when bytes come).
    void lineOpened(bool watchable, bool timed);
    void lineClosed();
    void setCharMs(double char_ms) { char_ms_ = char_ms; }
    double charMs() const { return char_ms_; }

    // A frame went to the driver.
    void written(double now);
    // `bytes` were taken from the driver outside a look; `flood`: they were
    // no answer but a flood.
    void taken(double now, int bytes, bool flood);
    // The reply to the frame just written may be there once `bytes` long.
    void expectReply(double now, int bytes);
    // `more` bytes may come from now on, as the line carries them; `waiting`
    // have come and are not yet taken.
    void expectMore(double now, int more, int waiting);
    void expectNothing();
    // The look due came; the watch woke (and is off).
    void lookFired() { look_pending_ = false; }
    void watchFired() { watching_ = false; }
    // A look: `had` bytes waited before it, `fresh` were taken by it (-1
    // when it took none) and `found` wait now. `woke_by_watch`: the watch,
    // not the clock, brought it.
    Outcome looked(double now, bool woke_by_watch, int had, int fresh, bool flood, int found);
    // What a line, reopened or another one, must not inherit.
    void forgetReplies();
    // That, and any look due: a new connection of the same line.
    void forgetLine();

    State state() const { return state_; }
    // When the next look is due, and how long after the event that set it;
    // lookSerial() changes whenever either does, or the look is called off.
    bool lookPending() const { return look_pending_; }
    double lookDue() const { return look_due_; }
    double lookWaitMs() const { return look_wait_ms_; }
    unsigned lookSerial() const { return look_serial_; }
    bool watching() const { return watching_; }

    // The reply to the last frame has not begun and is not yet overdue, for
    // this many milliseconds more; 0 until the line has shown when its
    // replies begin.
    double replyAwaitedMs(double now) const;
    // Milliseconds until a frame may go: the pending reply is overdue, and
    // the line has been quiet frame_gap_chars since its last bytes.
    int msUntilLineFree(double now) const;
    double learnedReplyDelayMs() const { return timing_.delay_ms; }
    bool handsOnInLumps() const { return lumps_.lumpy; }
    const ReplyTiming &timing() const { return timing_; }

private:
    Outcome replyLook(double now, bool woke, int found, bool first_of_reply, Outcome out);
    Outcome gapLook(double now, bool woke, int found, Outcome out);
    Outcome settle(double now, int found, Outcome out);
    void watchUntilOverdue(double now);
    bool lookIn(double now, double ms, bool keep_sooner);
    void stopLook();
    void watch(bool on) { watching_ = on && watchable_; }
    // A flood is read at the pace of timed looks, never as it comes.
    bool watchesLumps() const { return lumps_.lumpy && watchable_ && !flooded_; }

    double char_ms_ = 1;
    bool watchable_ = false;
    bool timed_ = true;

    State state_ = State::idle;
    int reply_bytes_ = 0;     // of the reply awaited; 0 once its first bytes came
    int rest_whole_at_ = 0;   // a frame begun is whole once this many bytes wait
    bool rest_timed_ = false; // the look due is timed by the line's rate for the rest
    double gap_check_since_ = 0;
    int empty_looks_ = 0;     // looks in a row that found nothing
    bool reply_expected_ = false;

    bool written_ = false;
    double written_at_ = 0;
    bool bytes_since_write_ = false;
    bool bytes_taken_ = false;
    double bytes_at_ = 0;
    bool flooded_ = false;    // the last read was a flood

    bool look_pending_ = false;
    double look_due_ = 0;
    double look_wait_ms_ = 0;
    unsigned look_serial_ = 0;
    bool watching_ = false;

    ReplyTiming timing_;
    LumpClassifier lumps_;
};
