#include "answer_wait.h"

#include <QtTest>

// Each row is a run of events in a small language, at the 0.05 s cycle:
//   S  a request went out          T  a tick that may send, with nothing to say
//   H  a tick that sends nothing   G  a tick that gives the last request up and sends
//   A  an answer that is shown     L  an answer that is late, not shown
//   X  bytes that make no answer     C  the gateway's connection was lost
// "H*19" is H nineteen times. One second is 20 ticks at 0.05 s.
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
        QTest::newRow("after the second tick: late") << tcp << "S H H L T S";
        QTest::newRow("given up after a second") << tcp << "S H*19 G S A";
        QTest::newRow("an answer with no request waiting") << tcp << "S A L";
        QTest::newRow("in order: a pile, the last one shown") << rtu << "S H*19 G S H*19 G S L L A";
        QTest::newRow("in order: the pile's last one is late too") << rtu << "S H*19 G S H*5 L L T S A";
        // A request lost for good costs its successor's answer, and no more.
        QTest::newRow("in order: a lost request") << rtu << "S H*19 G S L H*19 G S A T S A";
        QTest::newRow("a damaged answer gives up at the next tick") << rtu << "S X G S A";
        QTest::newRow("damage before its request goes is nothing") << rtu << "X T S A";
        // What was sent over a lost connection is answered over none.
        QTest::newRow("in order: a lost connection owes nothing") << rtu << "S H*19 G S C T S A";
        QTest::newRow("a lost connection waits for nothing") << tcp << "S H C T S A";
    }
    void runs()
    {
        QFETCH(int, pairing);
        QFETCH(QString, run);
        AnswerWait wait;
        wait.start(AnswerWait::Pairing(pairing));
        QStringList events;
        for (const QString &token : run.split(' ')) {
            const int times = token.contains('*') ? token.section('*', 1).toInt() : 1;
            for (int i = 0; i < times; ++i)
                events << token.left(1);
        }
        for (int i = 0; i < events.size(); ++i) {
            const QString &e = events[i];
            const QString where = QStringLiteral("event %1 (%2)").arg(i).arg(e);
            if (e == "S") {
                wait.sent();
            } else if (e == "X") {
                wait.garbled();
            } else if (e == "C") {
                wait.connection_lost();
            } else if (e == "A" || e == "L") {
                QVERIFY2(wait.answered().isEmpty() == (e == "A"), qPrintable(where));
            } else {
                const AnswerWait::Tick tick = wait.tick(50);
                QVERIFY2(tick.send == (e != "H"), qPrintable(where));
                QVERIFY2(tick.note.isEmpty() == (e == "T"), qPrintable(where));
            }
        }
    }
};

QTEST_MAIN(TestAnswerWait)
#include "tst_answer_wait.moc"
