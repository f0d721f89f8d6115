#include "answer_wait.h"

#include <QtTest>

// Each row is a run of events in a small language, at the 0.05 s cycle:
//   S  a request went out          T  a tick that may send, with nothing to say
//   H  a tick that sends nothing   G  a tick that gives the last request up and sends
//   A  an answer that is shown     L  an answer that is late, not shown
//   N  an answer shown, with news for the trace
//   X  bytes that make no answer     C  the gateway's connection was lost
//   +MS  time passes with no tick (the poll paused, an address that polls nothing)
// "H*19" is H nineteen times. Each tick comes 50 ms after the one before;
// one second is 20 ticks.
class TestAnswerWait : public QObject
{
    Q_OBJECT

private slots:
    void runs_data()
    {
        QTest::addColumn<int>("pairing");
        QTest::addColumn<QString>("run");
        const int serial = int(AnswerWait::Pairing::every_tick);
        const int tcp = int(AnswerWait::Pairing::by_transaction);
        const int rtu = int(AnswerWait::Pairing::in_order);
        QTest::newRow("the serial line sends at every tick") << serial << "S T S T S A A";
        QTest::newRow("answered within the cycle") << tcp << "S A T S A T S";
        QTest::newRow("answered within two cycles") << tcp << "S H A T S";
        QTest::newRow("beyond two cycles from a gateway that answers within one: late")
            << tcp << "S +30 A T S H H +1 L T S";
        QTest::newRow("given up after a second while no round trip is known") << tcp << "S H*19 G S A";
        // Once the round trip is known a lost answer costs one read cycle,
        // and the next answer is its own request's, whatever the transport.
        QTest::newRow("a lost answer costs one read cycle") << tcp << "S A T S A T S G S A T S A";
        QTest::newRow("in order: a lost answer costs one read cycle") << rtu << "S A T S A T S G S A T S A";
        QTest::newRow("given up after four round trips") << tcp << "S +30 A T S +30 A T S H H G S A";
        QTest::newRow("given up after a second at most") << tcp << "S +400 N T S H*19 G S";
        // Two in a row are a stall: the request after a give-up waits the
        // full second, and in order the answers of both are owed.
        QTest::newRow("after a give-up the next waits a second") << tcp << "S A T S G S H*19 G S A";
        QTest::newRow("in order: two give-ups in a row owe both answers") << rtu << "S A T S G S H*19 G S L L A";
        QTest::newRow("an answer with no request waiting") << tcp << "S A L";
        QTest::newRow("in order: a pile, the last one shown") << rtu << "S H*19 G S H*19 G S L L A";
        QTest::newRow("in order: after one give-up a slow answer is its own request's, late")
            << rtu << "S H*19 G S H*5 L L T S A";
        QTest::newRow("in order: a lost request costs its successor nothing") << rtu << "S H*19 G S A T S A";
        QTest::newRow("a damaged answer gives up at the next tick") << rtu << "S X G S A";
        QTest::newRow("damage before its request goes is nothing") << rtu << "X T S A";
        // What was sent over a lost connection is answered over none.
        QTest::newRow("in order: a lost connection owes nothing") << rtu << "S H*19 G S C T S A";
        QTest::newRow("a lost connection waits for nothing") << tcp << "S H C T S A";
        // No tick runs while the poll is paused; the request's own clock does.
        QTest::newRow("paused: an answer after the give-up time is late") << tcp << "S +5000 L T S A";
        QTest::newRow("paused, in order: the late answer is its request's") << rtu << "S H +1200 L T S A";
        QTest::newRow("paused: an answer within the cycle is shown") << rtu << "S +20 A";
        QTest::newRow("paused, given up at the next tick by its clock") << tcp << "S +3000 G S A";
        // A gateway slower than the read cycle: the one request in flight is
        // the freshest there is, and the trace hears so once.
        QTest::newRow("slower than the cycle: every answer shown")
            << tcp << "S H H +30 N T S H H +30 A T S H H +30 A";
        QTest::newRow("slower than the cycle, then one held far longer: late") << rtu << "S H H +30 N T S H*8 L T S";
        QTest::newRow("slower than the cycle: given up after four round trips") << rtu << "S H H +30 N T S H*10 G S A";
        // After a give-up the next request may wait in the gateway behind it:
        // its answer teaches nothing of the round trip.
        QTest::newRow("after a give-up: judged by the cycle") << tcp << "S H*19 G S H*4 L T S H H +30 N";
    }
    void runs()
    {
        QFETCH(int, pairing);
        QFETCH(QString, run);
        AnswerWait wait;
        wait.start(AnswerWait::Pairing(pairing));
        QStringList events;
        for (const QString &token : run.split(' ')) {
            if (token.startsWith('+')) {
                events << token;
                continue;
            }
            const int times = token.contains('*') ? token.section('*', 1).toInt() : 1;
            for (int i = 0; i < times; ++i)
                events << token.left(1);
        }
        constexpr int cycle = 50;
        qint64 now = 0;
        for (int i = 0; i < events.size(); ++i) {
            const QString &e = events[i];
            const QString where = QStringLiteral("event %1 (%2)").arg(i).arg(e);
            if (e.startsWith('+')) {
                now += e.mid(1).toInt();
            } else if (e == "S") {
                wait.sent(cycle, now);
            } else if (e == "X") {
                wait.garbled();
            } else if (e == "C") {
                wait.connection_lost();
            } else if (e == "A" || e == "L" || e == "N") {
                const AnswerWait::Answer answer = wait.answered(now);
                QVERIFY2(answer.shown == (e != "L"), qPrintable(where + ": " + answer.note));
                QVERIFY2(answer.note.isEmpty() == (e == "A"), qPrintable(where + ": " + answer.note));
            } else {
                now += cycle;
                const AnswerWait::Tick tick = wait.tick(cycle, now);
                QVERIFY2(tick.send == (e != "H"), qPrintable(where));
                QVERIFY2(tick.note.isEmpty() == (e == "T"), qPrintable(where));
            }
        }
    }
};

QTEST_MAIN(TestAnswerWait)
#include "tst_answer_wait.moc"
