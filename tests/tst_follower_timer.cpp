// The read-cycle timer ticks on receive ticks: which base ticks it fires on,
// with the base ticks on time, jittered, held up, and with the interval
// changed from its own handler as the read-cycle tick does.
#include "follower_timer.h"

#include <QtTest>

#include <vector>

namespace {
constexpr qint64 ms = 1000000;
}

class TstFollowerTimer : public QObject
{
    Q_OBJECT
private slots:
    void fires_on_base_ticks_data();
    void fires_on_base_ticks();
    void stopped_fires_nothing();
};

void TstFollowerTimer::fires_on_base_ticks_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<std::vector<int>>("tick_ms");       // base ticks, ms after start
    QTest::addColumn<int>("switch_to");                  // interval set by the first timeout, 0 for none
    QTest::addColumn<std::vector<int>>("fired_at_ms");

    std::vector<int> every10;
    for (int t = 10; t <= 200; t += 10)
        every10.push_back(t);
    QTest::newRow("50 ms on 10 ms ticks") << 50 << every10 << 0 << std::vector<int>{50, 100, 150, 200};
    QTest::newRow("100 ms, then 50 from the first tick")
        << 100 << every10 << 50 << std::vector<int>{100, 150, 200};
    QTest::newRow("50 ms, then 200: the wait restarts at the tick")
        << 50 << every10 << 200 << std::vector<int>{50};
    // A late base tick is followed by an early one; the due tick still fires once.
    QTest::newRow("jitter") << 50 << std::vector<int>{10, 26, 30, 44, 51, 60, 70, 80, 90, 99, 110}
                            << 0 << std::vector<int>{51, 99};
    // Held up for 170 ms: one late tick, not a burst, then the cycle from there.
    QTest::newRow("held up") << 50 << std::vector<int>{10, 20, 190, 200, 210, 220, 230, 240}
                             << 0 << std::vector<int>{190, 240};
}

void TstFollowerTimer::fires_on_base_ticks()
{
    QFETCH(int, interval);
    QFETCH(std::vector<int>, tick_ms);
    QFETCH(int, switch_to);
    QFETCH(std::vector<int>, fired_at_ms);

    FollowerTimer timer(10);
    qint64 now = 0;
    timer.setClock([&] { return now; });
    timer.setInterval(interval);
    timer.start();
    std::vector<int> fired;
    connect(&timer, &FollowerTimer::timeout, this, [&] {
        fired.push_back(static_cast<int>(now / ms));
        if (switch_to && fired.size() == 1)
            timer.setInterval(switch_to);
    });
    for (int t : tick_ms) {
        now = t * ms;
        timer.baseTick();
    }
    QCOMPARE(fired, fired_at_ms);
    QCOMPARE(timer.interval(), switch_to ? switch_to : interval);
}

void TstFollowerTimer::stopped_fires_nothing()
{
    FollowerTimer timer(10);
    qint64 now = 0;
    timer.setClock([&] { return now; });
    timer.setInterval(50);
    timer.start();
    int fired = 0;
    connect(&timer, &FollowerTimer::timeout, this, [&] { ++fired; });
    timer.stop();
    for (int t = 10; t <= 100; t += 10) {
        now = t * ms;
        timer.baseTick();
    }
    QCOMPARE(fired, 0);
    QVERIFY(!timer.isActive());
    // Started again, it waits a whole interval from then.
    timer.start();
    for (int t = 110; t <= 160; t += 10) {
        now = t * ms;
        timer.baseTick();
    }
    QCOMPARE(fired, 1);
}

QTEST_GUILESS_MAIN(TstFollowerTimer)
#include "tst_follower_timer.moc"
