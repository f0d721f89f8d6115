#include "local_clock.h"

#include <QtTest>

// The answers' time with the zone's offset, as Qt's own local time has it,
// in a zone whose offset is not whole hours.
class TestLocalClock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Before the first reading: the zone is read at the first and then once a minute.
        qputenv("TZ", "IST-5:30");
    }

    void offset_and_time_as_qt_has_them()
    {
        const QDateTime ours = local_now();
        const QDateTime qt = QDateTime::currentDateTime();
        QCOMPARE(ours.offsetFromUtc(), 19800);
        QCOMPARE(ours.offsetFromUtc(), qt.offsetFromUtc());
        QVERIFY(qAbs(ours.toMSecsSinceEpoch() - qt.toMSecsSinceEpoch()) < 1000);
    }
};

QTEST_GUILESS_MAIN(TestLocalClock)
#include "tst_local_clock.moc"
