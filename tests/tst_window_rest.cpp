// The receive timer rests while its ticks could change nothing, with the
// window's real timers running on a real pseudo-terminal: what the line
// brings during a rest is still taken, the read cycle keeps its period, an
// unplugged line is still noticed, and opening a port ends a rest.
#include "drive_answer.h"
#include "kestrune_v5_2.h"
#include "pty_line.h"
#include "ui_kestrune_v5_2.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
const QByteArray poll_1 = QByteArray::fromHex("010300000" "01AC401");

struct RunningWindow {
    PtyLine line;
    std::unique_ptr<Kestrune_v5_2> window;
    RunningWindow()
    {
        qputenv("KESTRUNE_COM1", line.device.toLocal8Bit());
        window = std::make_unique<Kestrune_v5_2>(1);
    }
    Ui::Kestrune_v5_2 &ui() { return *window->ui; }
    // Lets the window's own timers run for `ms`.
    void run(int ms) { QTest::qWait(ms); }
    // What the window sends within `ms`, its event loop running meanwhile.
    QByteArray sent_within(int ms)
    {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && got.isEmpty()) {
            QTest::qWait(10);
            got += line.receive(0, 0);
        }
        return got;
    }
    void pause_polls()
    {
        ui().Check_begin_read_modbus->setChecked(false);
        run(100);
        line.receive(50, 20);
    }
};
} // namespace

class TstWindowRest : public QObject
{
    Q_OBJECT
private slots:
    void takes_what_comes_during_a_rest();
    void read_cycle_keeps_its_period();
    void notices_an_unplug_during_a_rest();
    void opening_the_port_ends_a_rest();
};

void TstWindowRest::takes_what_comes_during_a_rest()
{
    RunningWindow rig;
    QVERIFY(rig.line.ok());
    rig.ui().Option_1s->setChecked(true);  // 0.5 s: long rests
    rig.pause_polls();
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->Timer2->resting(), 2000);

    // Bytes no poll asked for, at no particular tick: taken at the next
    // ticks, not at the next read cycle, then rest again.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(rig.line.send(drive_answer(registers_with({{modbus::reg_modbus_speed, 1234}}))));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_modbus_speed->text(), QStringLiteral("1234"), 2000);
    QVERIFY2(clock.elapsed() < 250, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->Timer2->resting(), 2000);

    // An answer in two parts 5 ms apart is one frame; 40 ms apart, two idle
    // ticks fall between them and neither part decodes.
    const QByteArray second = drive_answer(registers_with({{modbus::reg_modbus_speed, 42}}));
    QVERIFY(rig.line.send(second.left(20)));
    QTest::qWait(5);
    QVERIFY(rig.line.send(second.mid(20)));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_modbus_speed->text(), QStringLiteral("42"), 2000);
    const QByteArray cut = drive_answer(registers_with({{modbus::reg_modbus_speed, 77}}));
    QVERIFY(rig.line.send(cut.left(20)));
    QTest::qWait(40);
    QVERIFY(rig.line.send(cut.mid(20)));
    rig.run(200);
    QCOMPARE(rig.ui().Label_modbus_speed->text(), QStringLiteral("42"));
}

void TstWindowRest::read_cycle_keeps_its_period()
{
    RunningWindow rig;
    QVERIFY(rig.line.ok());
    rig.ui().Option_1s->setChecked(true);  // 0.5 s
    rig.run(600);
    rig.line.receive(50, 20);

    // A drive that never answers: the ticks rest between the polls.
    std::vector<qint64> polls;
    QElapsedTimer clock;
    clock.start();
    bool rested = false;
    while (clock.elapsed() < 2300) {
        QTest::qWait(20);
        const bool resting = rig.window->Timer2->resting();
        rested = rested || resting;
        // Between rests nothing watches the line, which is readable then.
        QCOMPARE(rig.window->Timer2->watchingLine(), resting);
        const QByteArray got = rig.line.receive(0, 0);
        for (int i = 0; i + poll_1.size() <= got.size(); i += poll_1.size())
            if (got.mid(i, poll_1.size()) == poll_1)
                polls.push_back(clock.elapsed());
    }
    QVERIFY(rested);
    QVERIFY2(polls.size() >= 4, qPrintable(QString::number(polls.size())));
    const qint64 span = polls.back() - polls.front();
    const auto intervals = static_cast<qint64>(polls.size() - 1);
    // Generous: the machine is shared; a lost or extra tick would be 10 ms per
    // interval, a tick of drift per rest would add up.
    QVERIFY2(qAbs(span - 500 * intervals) <= 60, qPrintable(QStringLiteral("%1 ms for %2").arg(span).arg(intervals)));
}

void TstWindowRest::notices_an_unplug_during_a_rest()
{
    RunningWindow rig;
    QVERIFY(rig.line.ok());
    rig.pause_polls();
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->Timer2->resting(), 2000);
    rig.line.hang_up();
    QTRY_COMPARE_WITH_TIMEOUT(rig.ui().OPEN_COM_Command->text(), QStringLiteral("OPEN COM"), 2000);
    QVERIFY(!rig.window->MSComm1.PortOpen());
    // Closed, the ticks rest with nothing to watch.
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->Timer2->resting(), 2000);
}

void TstWindowRest::opening_the_port_ends_a_rest()
{
    RunningWindow rig;
    QVERIFY(rig.line.ok());
    rig.ui().OPEN_COM_Command->click();  // close
    QCOMPARE(rig.ui().OPEN_COM_Command->text(), QStringLiteral("OPEN COM"));
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->Timer2->resting(), 2000);
    rig.line.receive(50, 20);

    rig.ui().OPEN_COM_Command->click();  // open again: polls resume, and with
    QCOMPARE(rig.ui().OPEN_COM_Command->text(), QStringLiteral("CLOSE COM"));
    QCOMPARE(rig.sent_within(2000).left(poll_1.size()), poll_1);
    rig.pause_polls();
    // ...the new line is the one watched during the next rest.
    QTRY_VERIFY_WITH_TIMEOUT(rig.window->Timer2->resting(), 2000);
    QVERIFY(rig.line.send(drive_answer(registers_with({{modbus::reg_modbus_speed, 555}}))));
    QTRY_COMPARE_WITH_TIMEOUT(rig.ui().Label_modbus_speed->text(), QStringLiteral("555"), 2000);
}

QTEST_MAIN(TstWindowRest)
#include "tst_window_rest.moc"
