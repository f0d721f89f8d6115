#include "bus_arbiter.h"
#include "frame_gap.h"

#include <QtTest>

#include <vector>

struct Moment {
    int at_ms;
    bool answer_on_its_way;
    bool reply_pending;
    double reply_awaited_ms;
    double since_bytes_ms;  // < 0: no bytes seen yet
    bool waited;            // the wait asked for ran out just now
    BusArbiter::Step expected;
    int expected_wait_ms;
};
Q_DECLARE_METATYPE(std::vector<Moment>)

// The bus rule on a fake clock: a line is a list of moments, each what the
// line looked like then, and the arbiter's decision at each look. A row runs
// in microseconds what would take a pty tens of milliseconds.
class TestBusArbiter : public QObject
{
    Q_OBJECT

private slots:
    void held_frame_data()
    {
        // 19200 8N1: a character takes 0.573 ms, the gap 2.0 ms.
        using S = BusArbiter::Step;
        // Bytes came since the last look when the frame was made.
        QTest::addColumn<bool>("arriving");
        QTest::addColumn<bool>("free_at_once");
        QTest::addColumn<std::vector<Moment>>("moments");
        QTest::newRow("quiet line: the frame goes at once") << false << true << std::vector<Moment>{};
        QTest::newRow("an answer on its way, released after the gap")
            << false << false
            << std::vector<Moment>{{0, true, false, 0, 0.2, false, S::wait_for_answer, 0},
                                   {30, false, false, 0, 0.0, false, S::wait, 3},
                                   {33, false, false, 0, 3.0, true, S::send, 0}};
        QTest::newRow("the drive slow to begin its reply: the frame waits until it is overdue")
            << false << false
            << std::vector<Moment>{{0, false, true, 18.5, -1, false, S::wait, 19},
                                   {19, false, false, 0, -1, true, S::send, 0}};
        QTest::newRow("a reply that begins during the wait holds the frame again, the gap from its end")
            << false << false
            << std::vector<Moment>{{0, false, true, 10, -1, false, S::wait, 10},
                                   {6, true, false, 0, 0.1, false, S::wait_for_answer, 0},
                                   {40, false, false, 0, 0.5, false, S::wait, 2},
                                   {42, false, false, 0, 2.5, true, S::send, 0}};
        QTest::newRow("a flood: once the gap has been waited, bytes with no answer stretch it no more")
            << true << false
            << std::vector<Moment>{{0, false, false, 0, 0.3, false, S::wait, 2},
                                   {2, false, false, 0, 0.4, true, S::send, 0}};
        QTest::newRow("a reply still awaited after the gap keeps the frame")
            << false << false
            << std::vector<Moment>{{0, false, true, 8, 0.0, false, S::wait, 8},
                                   {2, false, true, 6, 2.0, true, S::wait, 6},
                                   {8, false, false, 0, 8.0, true, S::send, 0}};
    }
    void held_frame()
    {
        QFETCH(bool, arriving);
        QFETCH(bool, free_at_once);
        QFETCH(std::vector<Moment>, moments);
        const double char_ms = 11.0 / 19200 * 1000;
        BusArbiter arbiter;
        arbiter.hold();
        const auto line_at = [&](const Moment &m) {
            return BusArbiter::Line{m.answer_on_its_way, m.reply_pending,
                                    modbus::line_free_in_ms(m.reply_awaited_ms, m.since_bytes_ms, char_ms,
                                                           m.since_bytes_ms >= 0)};
        };
        const BusArbiter::Line first = moments.empty() ? BusArbiter::Line{} : line_at(moments.front());
        QCOMPARE(!arriving && BusArbiter::free_now(first), free_at_once);
        for (const Moment &m : moments) {
            if (m.waited)
                arbiter.waited();
            const BusArbiter::Decision decision = arbiter.look(line_at(m));
            QVERIFY2(decision.step == m.expected, qPrintable(QStringLiteral("at %1 ms").arg(m.at_ms)));
            QCOMPARE(decision.wait_ms, m.expected_wait_ms);
        }
    }

    void gap_is_three_and_a_half_characters_data()
    {
        QTest::addColumn<double>("since_bytes_ms");
        QTest::addColumn<int>("free_in_ms");
        QTest::newRow("just now") << 0.0 << 3;  // 2.005 ms, rounded up
        QTest::newRow("half way") << 1.0 << 2;
        QTest::newRow("over") << 2.1 << 0;
    }
    void gap_is_three_and_a_half_characters()
    {
        QFETCH(double, since_bytes_ms);
        QFETCH(int, free_in_ms);
        QCOMPARE(modbus::line_free_in_ms(0, since_bytes_ms, 11.0 / 19200 * 1000, true), free_in_ms);
    }
};

QTEST_APPLESS_MAIN(TestBusArbiter)
#include "tst_bus_arbiter.moc"
