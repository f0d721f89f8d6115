#include "look_scheduler.h"

#include <algorithm>
#include <cmath>
#include <utility>

double ReplyTiming::nextAim()
{
    const bool uneven = measured >= begins_ms.size() && !steady();
    probing = learned && ++replies_since_probe >= (uneven ? uneven_probe_every : probe_every);
    if (!probing)
        return delay_ms;
    replies_since_probe = 0;
    const auto first = begins_ms.begin();
    const auto last = first + std::min(measured, begins_ms.size());
    return (measured > 0 ? *std::min_element(first, last) : delay_ms) - probe_lead_ms;
}

void ReplyTiming::learn(double began_ms, bool whole, bool looked_too_soon)
{
    const double began = std::clamp(began_ms, 0.0, longest_delay_ms);
    const bool probe = std::exchange(probing, false);
    if (!learned || looked_too_soon || probe) {
        begins_ms[measured++ % begins_ms.size()] = began;
        if (!learned || looked_too_soon) {
            // The first measure of a line, or a look that came before the
            // reply began: aim where this reply began.
            delay_ms = std::max(learned ? delay_ms : 0.0, began);
            learned = true;
        }
    } else if (!steady()) {
        if (whole)
            delay_ms -= aim_step_ms * (1 - found_whole_share);
        else
            delay_ms += aim_step_ms * found_whole_share;
    } else if (!whole) {
        // A steady drive come slower: this reply's start is as good a measure.
        begins_ms[measured++ % begins_ms.size()] = began;
    }
    if (steady()) {
        const auto first = begins_ms.begin();
        const auto last = first + std::min(measured, begins_ms.size());
        delay_ms = *std::max_element(first, last) + steady_margin_ms;
    }
    delay_ms = std::clamp(delay_ms, 0.0, longest_delay_ms);
}

bool ReplyTiming::steady() const
{
    if (measured < begins_ms.size() / 2)
        return false;
    const auto first = begins_ms.begin();
    const auto last = first + std::min(measured, begins_ms.size());
    const auto [low, high] = std::minmax_element(first, last);
    return *high - *low <= steady_spread_ms;
}

bool LumpClassifier::delivered(int bytes)
{
    if (bytes > lump_chars) {
        small_lumps = 0;
        return false;
    }
    if (++small_lumps < paced_deliveries)
        return false;
    // What lumps taught of when replies begin is kept: it is late, if
    // anything, which holds requests back longer. Forgotten, the next
    // request could go out over a reply.
    lumpy = false;
    small_lumps = 0;
    return true;
}

void LookScheduler::lineOpened(bool watchable, bool timed)
{
    watchable_ = watchable;
    timed_ = timed;
    watching_ = false;
}

void LookScheduler::lineClosed()
{
    watchable_ = false;
    watching_ = false;
}

void LookScheduler::written(double now)
{
    written_ = true;
    written_at_ = now;
    bytes_since_write_ = false;
}

void LookScheduler::taken(double now, int bytes, bool flood)
{
    if (bytes > 0) {
        bytes_taken_ = true;
        bytes_at_ = now;
        bytes_since_write_ = true;
    }
    flooded_ = flood;
}

void LookScheduler::forgetReplies()
{
    lumps_ = {};
    timing_ = {};
    state_ = State::idle;
    reply_bytes_ = 0;
    rest_whole_at_ = 0;
    rest_timed_ = false;
    empty_looks_ = 0;
    reply_expected_ = false;
    written_ = false;
    bytes_since_write_ = false;
    bytes_taken_ = false;
}

void LookScheduler::forgetLine()
{
    stopLook();
    forgetReplies();
    flooded_ = false;
}

void LookScheduler::expectReply(double now, int bytes)
{
    reply_expected_ = true;
    // Told again before anything came: a watch already armed for the first
    // byte keeps watching, with no look besides it.
    if (watching_ && reply_bytes_ == bytes && !bytes_since_write_)
        return;
    watch(false);
    state_ = State::awaiting_reply;
    reply_bytes_ = bytes;
    empty_looks_ = 0;
    // With nothing written yet, a reply is awaited from now.
    if (!written_)
        written(now);
    // The first reply of a line is watched for: its first bytes tell when
    // the line's replies begin, and whether the line hands them on in lumps.
    if (watchesLumps() || (!timing_.learned && watchable_ && !flooded_)) {
        rest_timed_ = false;
        watchUntilOverdue(now);
        return;
    }
    const double aim = timing_.nextAim();
    if (lookIn(now, aim + bytes * char_ms_ - (now - written_at_), true))
        rest_timed_ = false;
}

// Watches the line for the reply's first bytes until no reply comes that late.
void LookScheduler::watchUntilOverdue(double now)
{
    const double left = ReplyTiming::longest_delay_ms - (now - written_at_);
    if (left <= 0) {
        watch(false);
        reply_bytes_ = 0;  // no reply comes this late
        state_ = rest_whole_at_ > 0 ? State::awaiting_rest : State::idle;
        return;
    }
    watch(true);
    lookIn(now, left, false);
}

void LookScheduler::expectMore(double now, int more, int waiting)
{
    watch(false);
    state_ = State::awaiting_rest;
    reply_bytes_ = 0;
    reply_expected_ = false;
    empty_looks_ = 0;
    rest_whole_at_ = waiting + more;
    if (watchesLumps()) {
        stopLook();
        rest_timed_ = false;
        watch(true);  // the frame's byte timer bounds the watch
        return;
    }
    if (lookIn(now, more * char_ms_ + rest_margin_ms, true))
        rest_timed_ = true;
}

void LookScheduler::expectNothing()
{
    stopLook();
    watch(false);
    state_ = State::idle;
    reply_bytes_ = 0;
    reply_expected_ = false;
    rest_whole_at_ = 0;
    rest_timed_ = false;
}

LookScheduler::Outcome LookScheduler::looked(double now, bool woke, int had, int fresh, bool flood, int found)
{
    // Only the first bytes after a write tell when its reply began.
    const bool first_of_reply = reply_bytes_ > 0 && !bytes_since_write_ && written_;
    if (fresh >= 0)
        taken(now, fresh, flood);
    const bool timed_for_rest = std::exchange(rest_timed_, false) && !woke;
    const State was = state_;
    if (was == State::gap_check) {
        state_ = State::awaiting_rest;
        if (!woke)
            watch(false);
    }
    Outcome out;
    if (watchable_ && !lumps_.lumpy) {
        // Within a frame a paced line brings a byte every character time.
        // Bytes later than the line's rate says, or many at once to a
        // watcher, were held back and handed on in a lump.
        const bool rest_late = timed_for_rest && LumpClassifier::restLate(found, rest_whole_at_);
        const bool next_late =
            was == State::gap_check && woke && LumpClassifier::nextLate(now - gap_check_since_, char_ms_);
        const bool heap = first_of_reply && woke && LumpClassifier::heap(found);
        if (rest_late || next_late || heap) {
            lumps_.turnLumpy();
            out.note = Note::turned_lumpy;
        }
    } else if (lumps_.lumpy && woke && found > had && lumps_.delivered(found - had)) {
        out.note = Note::turned_paced;
    }
    switch (was) {
    case State::awaiting_reply:
        return replyLook(now, woke, found, first_of_reply, out);
    case State::gap_check:
        return gapLook(now, woke, found, out);
    case State::backing_off:
        // Still awaiting what it awaited before the looks found nothing.
        if (reply_bytes_ > 0)
            return replyLook(now, woke, found, first_of_reply, out);
        break;
    case State::awaiting_rest:
    case State::idle:
        break;
    }
    return settle(now, found, out);
}

LookScheduler::Outcome LookScheduler::replyLook(double now, bool woke, int found, bool first_of_reply, Outcome out)
{
    if (!first_of_reply || found == 0)
        return settle(now, found, out);
    const int expected = reply_bytes_;
    // A probe finds a reply unfinished on purpose.
    const bool unexpected = timing_.steady() && !timing_.probing;
    // Lumps make a reply seem to begin later than it did: what they teach
    // holds requests back longer, never shorter.
    timing_.learn(now - written_at_ - found * char_ms_, found >= expected, woke || empty_looks_ > 0);
    reply_bytes_ = 0;
    state_ = rest_whole_at_ > 0 ? State::awaiting_rest : State::idle;
    if (found < expected && watchable_ && !watchesLumps() && (woke || unexpected)) {
        // Its end is known; the receiver could make nothing of its first
        // bytes before then.
        rest_whole_at_ = expected;
        state_ = State::awaiting_rest;
        if (!woke) {
            // A steady drive's reply found unfinished: on a paced line its
            // next byte is on its way, on a lumpy one it waits for the next
            // lump. The watch tells which.
            state_ = State::gap_check;
            gap_check_since_ = now;
            watch(true);
        }
        if (lookIn(now, (expected - found) * char_ms_ + rest_margin_ms, false))
            rest_timed_ = true;
        return out;
    }
    return settle(now, found, out);
}

LookScheduler::Outcome LookScheduler::gapLook(double now, bool woke, int found, Outcome out)
{
    if (woke && !lumps_.lumpy && found < rest_whole_at_) {
        // Paced: the rest comes at the line's rate.
        if (lookIn(now, (rest_whole_at_ - found) * char_ms_ + rest_margin_ms, false))
            rest_timed_ = true;
        return out;
    }
    return settle(now, found, out);
}

// What every look ends with that its state did not settle otherwise.
LookScheduler::Outcome LookScheduler::settle(double now, int found, Outcome out)
{
    if (found > 0) {
        rest_whole_at_ = 0;
        state_ = reply_bytes_ > 0 ? State::awaiting_reply : State::idle;
        out.announce = true;
        return out;
    }
    // Looked too soon, or nothing comes: wait for the first byte, where the
    // line can be watched; else look again a little later, and then less
    // and less often.
    if (reply_bytes_ > 0 && watchable_) {
        ++empty_looks_;
        state_ = State::awaiting_reply;
        watchUntilOverdue(now);
        return out;
    }
    // The rest of a frame is late: the next bytes wake the line's owner,
    // and the frame's byte timer gives it up if none come.
    if (rest_whole_at_ > 0 && watchable_) {
        state_ = State::awaiting_rest;
        watch(true);
        return out;
    }
    if (++empty_looks_ <= most_empty_looks) {
        state_ = State::backing_off;
        lookIn(now, first_empty_backoff_ms * (1 << (empty_looks_ - 1)), false);
    } else {
        // Given up until told what to expect next.
        state_ = reply_bytes_ > 0 ? State::awaiting_reply : rest_whole_at_ > 0 ? State::awaiting_rest : State::idle;
    }
    return out;
}

// A look already due sooner stays: a reply that runs into the next read
// cycle must not have its look pushed back by every new request.
bool LookScheduler::lookIn(double now, double ms, bool keep_sooner)
{
    if (!timed_)
        return false;
    const double wait = flooded_ ? std::max(ms, double(flood_rest_ms)) : std::max(ms, 1.0);
    const double at = now + wait;
    if (keep_sooner && look_pending_ && look_due_ <= at)
        return false;
    look_pending_ = true;
    look_due_ = at;
    look_wait_ms_ = wait;
    ++look_serial_;
    return true;
}

void LookScheduler::stopLook()
{
    if (look_pending_)
        ++look_serial_;
    look_pending_ = false;
}

double LookScheduler::replyAwaitedMs(double now) const
{
    if (!reply_expected_ || bytes_since_write_ || !timing_.learned || !written_)
        return 0;
    return std::max(0.0, timing_.delay_ms + reply_overdue_ms - (now - written_at_));
}

int LookScheduler::msUntilLineFree(double now) const
{
    return modbus::line_free_in_ms(replyAwaitedMs(now), now - bytes_at_, char_ms_, bytes_taken_);
}
