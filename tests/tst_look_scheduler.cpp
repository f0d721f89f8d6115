// The look scheduler on a fake clock: a simulated drive answers on a line
// that is paced or hands bytes on in lumps, and the scheduler's decisions
// are followed as the serial port follows them, in milliseconds of line time.

#include "look_scheduler.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using State = LookScheduler::State;
using Note = LookScheduler::Note;

// One character at 19200 baud, 8N1.
constexpr double char_19200_ms = 10 * 1000.0 / 19200;
constexpr double never = std::numeric_limits<double>::infinity();
// A byte counts as come at the moment it is due: a look timed for it finds it.
constexpr double due_slack_ms = 1e-9;

// What one request and its answer cost.
struct Answer {
    int wakeups = 0;
    double late_ms = never;   // from the reply's last byte handed on to its being announced whole
    bool whole_at_first = false;  // the first look after the write found it whole
    bool first_look_empty = false;
};

// A drive on a line, the scheduler and a reader that takes every byte it is
// told of, as the serial port and the receive path do. Bytes are handed on
// to the reader as the line carries them, or, on a lumpy line, at the next
// multiple of lump_ms.
struct LineSim {
    LookScheduler looks;
    double now = 0;
    double char_ms = char_19200_ms;
    double lump_ms = 0;
    std::vector<Note> notes;
    // The bytes of the reply on its way: when each is handed on.
    std::vector<double> arrivals;
    std::size_t read = 0;  // of arrivals, taken from the driver
    int waiting = 0;       // taken, and not yet told of
    int got = 0;           // of the reply, told of
    bool first = true;
    Answer answer;

    explicit LineSim(bool watchable = true, double char_ms_ = char_19200_ms) : char_ms(char_ms_)
    {
        looks.setCharMs(char_ms);
        looks.lineOpened(watchable, true);
    }

    double handedOn(double t) const { return lump_ms > 0 ? std::ceil(t / lump_ms) * lump_ms : t; }

    // A request of `request_bytes` written now, answered after `turnaround_ms`
    // of the drive by `reply_bytes`.
    void begin(int reply_bytes, double turnaround_ms, int request_bytes = 8)
    {
        const double begins = now + request_bytes * char_ms + turnaround_ms;
        arrivals.clear();
        read = 0;
        for (int k = 0; k < reply_bytes; ++k)
            arrivals.push_back(handedOn(begins + (k + 1) * char_ms));
        answer = {};
        got = 0;
        waiting = 0;
        first = true;
        looks.written(now);
        looks.expectReply(now, reply_bytes);
    }

    // Follows the next wake-up, if one comes before `until`.
    bool step(double until)
    {
        const double at_look = looks.lookPending() ? looks.lookDue() : never;
        double at_watch = never;
        if (looks.watching() && read < arrivals.size())
            at_watch = std::max(now, arrivals[read]);
        const double next = std::min(at_look, at_watch);
        if (next > until)
            return false;
        int fresh = 0;
        while (read < arrivals.size() && arrivals[read] <= next + due_slack_ms) {
            ++read;
            ++fresh;
        }
        const int come = got + waiting + fresh;
        const int reply_bytes = int(arrivals.size());
        if (first) {
            answer.whole_at_first = come == reply_bytes;
            answer.first_look_empty = come == got;
            first = false;
        }
        ++answer.wakeups;
        if (!lookAt(next, at_watch < at_look, fresh).announce)
            return true;
        got = come;
        if (got < reply_bytes) {
            looks.expectMore(now, reply_bytes - got, 0);
        } else {
            looks.expectNothing();
            answer.late_ms = now - arrivals.back();
        }
        return true;
    }

    // A look at `at`, by the clock or the watch, that takes `fresh` bytes
    // from the driver; the reader takes all it is told of.
    LookScheduler::Outcome lookAt(double at, bool woke, int fresh, bool flood = false)
    {
        now = at;
        if (woke)
            looks.watchFired();
        else
            looks.lookFired();
        const int had = waiting;
        waiting += fresh;
        const LookScheduler::Outcome out = looks.looked(now, woke, had, fresh, flood, waiting);
        if (out.note != Note::none)
            notes.push_back(out.note);
        if (out.announce)
            waiting = 0;
        return out;
    }

    // One request and its answer, the line followed until `until`.
    Answer ask(int reply_bytes, double turnaround_ms, double until)
    {
        begin(reply_bytes, turnaround_ms);
        while (step(until)) {
        }
        now = until;
        return answer;
    }

    // A drive seen to be steady, whose reply comes 3 ms late and is found
    // begun by a look that was no probe.
    void lateReplyFoundBegun()
    {
        poll(40, 25, 50, [](int) { return 4.0; });
        for (int tries = 0; tries < ReplyTiming::probe_every; ++tries) {
            begin(25, 7.0);
            if (!looks.timing().probing) {
                step(never);
                return;
            }
            ask(25, 4.0, now + 50);
        }
    }

    // `count` requests, one every `period_ms`, the drive's turnaround for
    // the i-th given by `turnaround`.
    template <typename Turnaround>
    std::vector<Answer> poll(int count, int reply_bytes, double period_ms, Turnaround turnaround)
    {
        std::vector<Answer> answers;
        for (int i = 0; i < count; ++i)
            answers.push_back(ask(reply_bytes, turnaround(i), now + period_ms));
        return answers;
    }
};

// A turnaround that wanders over [base, base + spread] without repeating:
// the fractional parts of multiples of the golden ratio.
auto wandering(double base, double spread)
{
    return [base, spread](int i) { return base + spread * std::fmod(i * 0.6180339887498949, 1.0); };
}

// The waits that expectNothing ends, and the signs of a lumpy line.
enum Wait { first_reply_watched, reply_timed, rest_timed, rest_watched, gap_checked, backed_off };
enum Sign { heap_to_watcher, next_byte_late, rest_late };

auto steady(double turnaround) { return [turnaround](int) { return turnaround; }; }

int wakeups(const std::vector<Answer> &answers, std::size_t from = 0)
{
    int n = 0;
    for (std::size_t i = from; i < answers.size(); ++i)
        n += answers[i].wakeups;
    return n;
}

double latest(const std::vector<Answer> &answers, std::size_t from = 0)
{
    double late = 0;
    for (std::size_t i = from; i < answers.size(); ++i)
        late = std::max(late, answers[i].late_ms);
    return late;
}

} // namespace

class TestLookScheduler : public QObject
{
    Q_OBJECT

private slots:
    // A steady drive on a paced line: once its replies are measured, each is
    // looked at once, just after its end; every eighth costs a probe.
    void pacedLineOneWakeupPerAnswer_data()
    {
        QTest::addColumn<double>("char_ms");
        QTest::addColumn<int>("reply_bytes");
        QTest::addColumn<double>("turnaround_ms");
        QTest::newRow("19200, 10 registers, 5 ms") << char_19200_ms << 25 << 5.0;
        QTest::newRow("19200, 1 register, prompt drive") << char_19200_ms << 7 << 0.5;
        QTest::newRow("19200, 60 registers, slow drive") << char_19200_ms << 125 << 30.0;
        QTest::newRow("9600, 10 registers") << 2 * char_19200_ms << 25 << 8.0;
        QTest::newRow("115200, 10 registers") << char_19200_ms / 6 << 25 << 1.0;
    }
    void pacedLineOneWakeupPerAnswer()
    {
        QFETCH(double, char_ms);
        QFETCH(int, reply_bytes);
        QFETCH(double, turnaround_ms);
        LineSim sim(true, char_ms);
        const double period = 8 * char_ms + turnaround_ms + reply_bytes * char_ms + 20;
        const auto answers = sim.poll(96, reply_bytes, period, steady(turnaround_ms));
        // Until the drive is seen to be steady, the aim moves by small steps.
        const std::size_t settled = 32;
        const int answered = int(answers.size() - settled);
        for (std::size_t i = 0; i < answers.size(); ++i)
            QVERIFY2(answers[i].late_ms < never, qPrintable(QString("answer %1 wakeups %2").arg(i).arg(answers[i].wakeups)));
        // A probe finds the reply begun and looks again for its rest.
        const QString figures = QStringLiteral("%1 wake-ups for %2 answers, the latest %3 ms after its end")
                                    .arg(wakeups(answers, settled)).arg(answered).arg(latest(answers, settled));
        QVERIFY2(wakeups(answers, settled) <= answered + (answered + ReplyTiming::probe_every - 1) / ReplyTiming::probe_every,
                 qPrintable(figures));
        // A start is measured to within a character.
        QVERIFY2(latest(answers, settled) <= LookScheduler::rest_margin_ms + char_ms, qPrintable(figures));
        QVERIFY(sim.looks.timing().steady());
        const double begins = 8 * char_ms + turnaround_ms;
        QVERIFY(sim.looks.learnedReplyDelayMs() >= begins);
        QVERIFY(sim.looks.learnedReplyDelayMs() <= begins + ReplyTiming::steady_margin_ms + char_ms);
        QVERIFY(!sim.looks.handsOnInLumps());
        QVERIFY(sim.notes.empty());
        // Between answers nothing wakes.
        QCOMPARE(sim.looks.state(), State::idle);
        QVERIFY(!sim.looks.lookPending());
        QVERIFY(!sim.looks.watching());
    }

    // A line that changes its ways is read by the new ones: a lumpy line is
    // watched, one wake-up per lump, and a paced line is looked at by its rate.
    void lumpyAndPacedLines_data()
    {
        // Lumps: bytes handed on every so many milliseconds, 0 for a paced
        // line; and whether the line is to be read as lumpy then.
        QTest::addColumn<double>("lumps_first");
        QTest::addColumn<bool>("lumpy_first");
        QTest::addColumn<double>("lumps_then");
        QTest::addColumn<bool>("lumpy_then");
        QTest::newRow("lumpy turning paced") << 16.0 << true << 0.0 << false;
        QTest::newRow("paced turning lumpy") << 0.0 << false << 16.0 << true;
        // Bytes held back a few milliseconds are read by the line's rate, as a paced line's.
        QTest::newRow("lumps of 4 ms taken as paced") << 0.0 << false << 4.0 << false;
        QTest::newRow("lumps of 1 ms taken as paced") << 1.0 << false << 1.0 << false;
    }
    void lumpyAndPacedLines()
    {
        QFETCH(double, lumps_first);
        QFETCH(bool, lumpy_first);
        QFETCH(double, lumps_then);
        QFETCH(bool, lumpy_then);
        LineSim sim;
        const int reply = 25;
        const double period = 50;
        std::vector<Note> expected;
        for (const auto &[lumps, lumpy] : {std::pair(lumps_first, lumpy_first), std::pair(lumps_then, lumpy_then)}) {
            sim.lump_ms = lumps;
            const auto answers = sim.poll(40, reply, period, steady(4.0));
            if (lumpy != (!expected.empty() && expected.back() == Note::turned_lumpy))
                expected.push_back(lumpy ? Note::turned_lumpy : Note::turned_paced);
            QCOMPARE(sim.looks.handsOnInLumps(), lumpy);
            for (const Answer &a : answers)
                QVERIFY(a.late_ms < never);
            // What lumps taught of the replies' start is late, and the looks
            // come back from it by small steps.
            const std::size_t settled = lumpy ? 10 : 30;
            const int answered = int(answers.size() - settled);
            const QString figures = QStringLiteral("%1 wake-ups for %2 answers, the latest %3 ms after its end")
                                        .arg(wakeups(answers, settled)).arg(answered).arg(latest(answers, settled));
            if (lumpy) {
                // Announced as the lump that ends it comes; 25 bytes span two lumps at most.
                QVERIFY2(latest(answers, settled) == 0, qPrintable(figures));
                QVERIFY2(wakeups(answers, settled) <= 2 * answered, qPrintable(figures));
            } else {
                QVERIFY2(wakeups(answers, settled) <= answered * 3 / 2 + 1, qPrintable(figures));
                QVERIFY2(latest(answers, settled) <= LookScheduler::rest_margin_ms + lumps + char_19200_ms,
                         qPrintable(figures));
            }
        }
        QCOMPARE(sim.notes, expected);
    }

    // What shows a paced line to hand bytes on in lumps, each on its own,
    // beside the same moment on a paced line.
    void whatShowsLumps_data()
    {
        QTest::addColumn<int>("sign");
        QTest::addColumn<bool>("held_back");
        for (const bool held : {true, false}) {
            const char *how = held ? "held back" : "on time";
            QTest::addRow("the first reply at once to its watcher, %s", how) << int(heap_to_watcher) << held;
            QTest::addRow("the next byte of a reply found unfinished, %s", how) << int(next_byte_late) << held;
            QTest::addRow("the rest of a frame by the line's rate, %s", how) << int(rest_late) << held;
        }
    }
    void whatShowsLumps()
    {
        QFETCH(int, sign);
        QFETCH(bool, held_back);
        LineSim sim;
        LookScheduler &looks = sim.looks;
        switch (Sign(sign)) {
        case heap_to_watcher:
            // All 25 bytes in one lump.
            sim.lump_ms = held_back ? 32 : 0;
            sim.ask(25, 4.0, 50);
            break;
        case next_byte_late:
            sim.lateReplyFoundBegun();
            QCOMPARE(looks.state(), State::gap_check);
            sim.lookAt(sim.now + (held_back ? LumpClassifier::held_chars + 1 : 1) * char_19200_ms, true, 2);
            break;
        case rest_late: {
            sim.poll(40, 25, 50, steady(4.0));
            looks.expectMore(sim.now, 20, 0);
            sim.lookAt(looks.lookDue(), false, 20 - LumpClassifier::lump_chars - (held_back ? 1 : 0));
            break;
        }
        }
        QCOMPARE(looks.handsOnInLumps(), held_back);
        QCOMPARE(sim.notes, held_back ? std::vector<Note>{Note::turned_lumpy} : std::vector<Note>{});
    }

    // A drive whose turnaround varies: the spread is learned, the aim sits
    // among the replies' starts so that about half are found whole at the
    // first look, and few looks come before a reply has begun.
    void turnaroundThatVaries_data()
    {
        QTest::addColumn<double>("spread_ms");
        QTest::newRow("within 1 ms: steady") << 1.0;
        QTest::newRow("over 6 ms") << 6.0;
        QTest::newRow("over 20 ms") << 20.0;
    }
    void turnaroundThatVaries()
    {
        QFETCH(double, spread_ms);
        LineSim sim;
        const int reply = 25;
        const double base = 3;
        const auto answers = sim.poll(400, reply, 60, wandering(base, spread_ms));
        const std::size_t settled = 100;
        const double count = double(answers.size() - settled);
        int whole = 0;
        int empty = 0;
        for (std::size_t i = settled; i < answers.size(); ++i) {
            QVERIFY(answers[i].late_ms < never);
            whole += answers[i].whole_at_first;
            empty += answers[i].first_look_empty;
        }
        const bool steady = spread_ms <= ReplyTiming::steady_spread_ms;
        QCOMPARE(sim.looks.timing().steady(), steady);
        const double begins = 8 * char_19200_ms + base;
        QVERIFY(sim.looks.learnedReplyDelayMs() >= begins);
        QVERIFY(sim.looks.learnedReplyDelayMs() <= begins + spread_ms + ReplyTiming::steady_margin_ms + char_19200_ms);
        const QString figures = QStringLiteral("whole %1, empty %2, wake-ups %3 of %4 answers, latest %5 ms")
                                    .arg(whole).arg(empty).arg(wakeups(answers, settled)).arg(count)
                                    .arg(latest(answers, settled));
        if (steady) {
            QVERIFY2(whole >= count * 7 / 8 - 1, qPrintable(figures));
            QVERIFY2(latest(answers, settled) <= spread_ms + LookScheduler::rest_margin_ms, qPrintable(figures));
        } else {
            QVERIFY2(whole >= count * 0.3 && whole <= count * 0.8, qPrintable(figures));
            QVERIFY2(latest(answers, settled) <= spread_ms + LookScheduler::rest_margin_ms, qPrintable(figures));
        }
        QVERIFY2(empty <= count / 10, qPrintable(figures));
        QVERIFY2(wakeups(answers, settled) <= count * 2, qPrintable(figures));
    }

    // A flood is read no faster than every flood_rest_ms, whatever is
    // awaited and whether or not the line could be watched; once a read
    // brings no more than an answer, looks come by the line's rate again.
    void floodBacksOff_data()
    {
        QTest::addColumn<bool>("lumpy");
        QTest::addColumn<bool>("reply");
        QTest::newRow("rest of a frame, paced") << false << false;
        QTest::newRow("rest of a frame, lumpy") << true << false;
        QTest::newRow("a reply, paced") << false << true;
        QTest::newRow("a reply, lumpy") << true << true;
    }
    void floodBacksOff()
    {
        QFETCH(bool, lumpy);
        QFETCH(bool, reply);
        LineSim sim;
        LookScheduler &looks = sim.looks;
        if (lumpy) {
            sim.lump_ms = 16;
            sim.poll(4, 25, 50, steady(4.0));
            QVERIFY(looks.handsOnInLumps());
        } else {
            sim.poll(4, 25, 50, steady(4.0));
        }
        const auto expect = [&] {
            if (reply) {
                looks.written(sim.now);
                looks.expectReply(sim.now, 8);
            } else {
                looks.expectMore(sim.now, 1, 0);
            }
        };
        expect();
        QVERIFY(looks.lookPending() || looks.watching());
        for (int round = 0; round < 10; ++round) {
            QVERIFY(sim.lookAt(looks.lookPending() ? looks.lookDue() : sim.now + 1, false, 4000, true).announce);
            expect();
            QVERIFY2(looks.lookPending(), qPrintable(QString::number(round)));
            QVERIFY(looks.lookDue() - sim.now >= LookScheduler::flood_rest_ms);
            QVERIFY(!looks.watching());
        }
        // The flood is over: one last read brings a few bytes.
        QVERIFY(sim.lookAt(looks.lookDue(), false, 3).announce);
        looks.expectMore(sim.now, 1, 0);
        if (lumpy) {
            QVERIFY(looks.watching());
            QVERIFY(!looks.lookPending());
        } else {
            QVERIFY(looks.lookPending());
            QCOMPARE(looks.lookDue() - sim.now, char_19200_ms + LookScheduler::rest_margin_ms);
        }
    }

    // expectNothing ends every wait: no look is due, nothing is watched, and
    // bytes that come wake nobody.
    void expectNothingStopsAllLooks_data()
    {
        QTest::addColumn<int>("wait");
        QTest::addColumn<int>("state");
        QTest::newRow("first reply, watched") << int(first_reply_watched) << int(State::awaiting_reply);
        QTest::newRow("reply, timed") << int(reply_timed) << int(State::awaiting_reply);
        QTest::newRow("rest of a frame, timed") << int(rest_timed) << int(State::awaiting_rest);
        QTest::newRow("rest of a frame, lumpy, watched") << int(rest_watched) << int(State::awaiting_rest);
        QTest::newRow("gap check") << int(gap_checked) << int(State::gap_check);
        QTest::newRow("backing off, nothing to watch") << int(backed_off) << int(State::backing_off);
    }
    void expectNothingStopsAllLooks()
    {
        QFETCH(int, wait);
        QFETCH(int, state);
        LineSim sim(wait != backed_off);
        LookScheduler &looks = sim.looks;
        if (wait == reply_timed || wait == rest_timed)
            sim.poll(12, 25, 50, steady(4.0));
        if (wait == rest_watched) {
            sim.lump_ms = 16;
            sim.poll(4, 25, 50, steady(4.0));
        }
        switch (Wait(wait)) {
        case first_reply_watched:
        case reply_timed:
            looks.written(sim.now);
            looks.expectReply(sim.now, 25);
            break;
        case rest_timed:
        case rest_watched:
            looks.expectMore(sim.now, 10, 0);
            break;
        case gap_checked:
            sim.lateReplyFoundBegun();
            break;
        case backed_off:
            looks.expectMore(sim.now, 10, 0);
            sim.lookAt(looks.lookDue(), false, 0);
            break;
        }
        QCOMPARE(int(looks.state()), state);
        QVERIFY(looks.lookPending() || looks.watching());
        looks.expectNothing();
        QCOMPARE(looks.state(), State::idle);
        QVERIFY(!looks.lookPending());
        QVERIFY(!looks.watching());
    }

    // Where nothing can be watched, looks that find nothing come 2, 4, 8
    // and 16 ms apart, and then stop until something is expected again;
    // the reply they find at last teaches when the line's replies begin.
    void unwatchedLineBacksOffThenStops()
    {
        LineSim sim(false);
        LookScheduler &looks = sim.looks;
        looks.written(0);
        looks.expectReply(0, 25);
        std::vector<double> gaps;
        double last = 0;
        while (looks.lookPending()) {
            gaps.push_back(looks.lookDue() - last);
            last = looks.lookDue();
            sim.lookAt(looks.lookDue(), false, 0);
        }
        const std::vector<double> backing_off{25 * char_19200_ms, 2, 4, 8, 16};
        QCOMPARE(gaps.size(), backing_off.size());
        for (std::size_t i = 0; i < gaps.size(); ++i)
            QVERIFY2(std::abs(gaps[i] - backing_off[i]) < 1e-9, qPrintable(QString::number(gaps[i])));
        QCOMPARE(looks.state(), State::awaiting_reply);
        QVERIFY(!looks.watching());
        // A slow drive that answers: the looks find its reply late, then aim at its start.
        const auto answers = sim.poll(64, 25, 80, steady(20.0));
        for (const Answer &a : answers)
            QVERIFY(a.late_ms < never);
        QVERIFY(answers.front().first_look_empty);
        QVERIFY(answers.front().wakeups > 2);
        const QString figures = QStringLiteral("%1 wake-ups for 32 answers, the latest %2 ms after its end")
                                    .arg(wakeups(answers, 32)).arg(latest(answers, 32));
        QVERIFY2(wakeups(answers, 32) <= 32 + 32 / ReplyTiming::probe_every, qPrintable(figures));
        QVERIFY2(latest(answers, 32) <= LookScheduler::rest_margin_ms + char_19200_ms, qPrintable(figures));
    }
};

QTEST_APPLESS_MAIN(TestLookScheduler)
#include "tst_look_scheduler.moc"
