#include "parameter_restore.h"

#include <QtTest>

namespace {

using Step = modbus::ParameterRestore::Step;

// The plan of every case: "speed" to 1400, then "position Kp" to 250.
std::vector<modbus::ParameterWrite> plan() { return {{0, 1400, 1500}, {5, 250, 200}}; }

std::vector<std::uint8_t> write_frame(int reg, int value)
{
    return {0x01, 0x06, 0x00, std::uint8_t(reg), std::uint8_t(value >> 8), std::uint8_t(value), 0, 0};
}
const std::vector<std::uint8_t> poll_frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1A, 0xC4, 0x01};

modbus::FrameReport verdict(modbus::FrameVerdict v, int function = 0x06, int code = 0)
{
    modbus::FrameReport r;
    r.verdict = v;
    r.address = 1;
    r.function = std::uint8_t(function);
    r.exception_code = std::uint8_t(code);
    return r;
}
modbus::FrameReport answer(int speed, int position_kp)
{
    modbus::FrameReport r = verdict(modbus::FrameVerdict::decoded, 0x03);
    r.registers.assign(26, 0);
    r.registers[2] = speed;
    r.registers[7] = position_kp;
    return r;
}

// Plays events written as words: "w2:1400" a write of register 2 sent (and
// "w2:1400!" one skipped), "p" a poll sent, "ack", "exc2" (the drive refused
// the write with exception code 2), "none" (unanswered), "other" (a reply
// that echoes no write), "a1400,200" a decoded answer, "stop" the caller's stop.
modbus::ParameterRestore play(const QString &events)
{
    modbus::ParameterRestore restore(plan());
    for (const QString &e : events.split(' ', Qt::SkipEmptyParts)) {
        if (e.startsWith('w')) {
            const bool skipped = e.endsWith('!');
            const QStringList parts = e.mid(1).remove('!').split(':');
            const auto frame = write_frame(parts[0].toInt(), parts[1].toInt());
            restore.frame_sent(frame.data(), frame.size(), !skipped);
        } else if (e == "p") {
            restore.frame_sent(poll_frame.data(), poll_frame.size(), true);
        } else if (e == "ack") {
            restore.verdict(verdict(modbus::FrameVerdict::write_acknowledged));
        } else if (e.startsWith("exc")) {
            restore.verdict(verdict(modbus::FrameVerdict::exception_reply, 0x86, e.mid(3).toInt()));
        } else if (e == "none") {
            restore.verdict(verdict(modbus::FrameVerdict::write_unanswered));
        } else if (e == "other") {
            restore.verdict(verdict(modbus::FrameVerdict::write_unmatched));
        } else if (e == "stop") {
            restore.stop("the operator stopped it");
        } else if (e.startsWith('a')) {
            const QStringList v = e.mid(1).split(',');
            restore.verdict(answer(v[0].toInt(), v[1].toInt()));
        }
    }
    return restore;
}

} // namespace

class TestParameterRestore : public QObject
{
    Q_OBJECT
private slots:
    void restore_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("written");
        QTest::addColumn<QString>("why");
        // What the operator is told: outcome_lines(), joined by " | ".
        QTest::addColumn<QString>("outcome");
        QTest::newRow("both written and read back")
            << "w2:1400 p ack a1400,200 w7:250 p ack a1400,250" << int(Step::done) << 2 << ""
            << "written: \"speed\" 1500 -> 1400, \"position Kp\" 200 -> 250";
        QTest::newRow("an answer to a poll before the write is no read-back")
            << "p w2:1400 a1500,200 ack p a1400,200" << int(Step::write_due) << 1 << "" << "written: \"speed\" 1500 -> 1400";
        QTest::newRow("waits for the echo") << "w2:1400 p" << int(Step::awaiting_echo) << 0 << "" << "nothing written";
        QTest::newRow("refused") << "w2:1400 exc2" << int(Step::stopped) << 0
                                 << "at \"speed\" (register 2, value 1400): refused by the drive: exception code 2 (illegal data address)"
                                 << "nothing written";
        QTest::newRow("exception 4 named as the data box names it")
            << "w2:1400 exc4" << int(Step::stopped) << 0
            << "at \"speed\" (register 2, value 1400): refused by the drive: exception code 4 (slave device failure)"
            << "nothing written";
        QTest::newRow("exception 6 named as the data box names it")
            << "w2:1400 exc6" << int(Step::stopped) << 0
            << "at \"speed\" (register 2, value 1400): refused by the drive: exception code 6 (slave device busy)"
            << "nothing written";
        QTest::newRow("unanswered: read again, the drive holds it")
            << "w2:1400 p ack a1400,200 w7:250 p none a1400,250" << int(Step::stopped) << 1
            << "at \"position Kp\" (register 7, value 250): write unanswered: no echo within its read cycle"
            << "written: \"speed\" 1500 -> 1400 | may have been written: \"position Kp\" 200 -> 250 | "
               "the drive now holds: \"speed\" 1400, \"position Kp\" 250";
        QTest::newRow("unanswered: waits for the answer after it")
            << "w2:1400 none p p p" << int(Step::reading_again) << 0 << ""
            << "may have been written: \"speed\" 1500 -> 1400";
        QTest::newRow("unanswered: the drive silent after it")
            << "w2:1400 none p p p p" << int(Step::stopped) << 0
            << "at \"speed\" (register 2, value 1400): write unanswered"
            << "may have been written: \"speed\" 1500 -> 1400 | "
               "the drive's values could not be read again: the drive answered none of 3 polls after it";
        QTest::newRow("a reply that is no echo: read again")
            << "w2:1400 other a1500,200" << int(Step::stopped) << 0
            << "at \"speed\" (register 2, value 1400): the drive's reply does not echo the write"
            << "may have been written: \"speed\" 1500 -> 1400 | the drive now holds: \"speed\" 1500, \"position Kp\" 200";
        QTest::newRow("stopped while the echo is awaited")
            << "w2:1400 stop" << int(Step::stopped) << 0 << "at \"speed\" (register 2, value 1400): the operator stopped it"
            << "may have been written: \"speed\" 1500 -> 1400 | the drive's values could not be read again: ";
        QTest::newRow("stopped between writes")
            << "w2:1400 ack a1400,200 stop" << int(Step::stopped) << 1
            << "before \"position Kp\" (register 7, value 250): the operator stopped it" << "written: \"speed\" 1500 -> 1400";
        QTest::newRow("not read back") << "w2:1400 ack p a1500,200" << int(Step::stopped) << 0
                                       << "at \"speed\" (register 2, value 1400): not read back: the drive echoed the write, then showed 1500"
                                       << "nothing written";
        QTest::newRow("silent after the echo") << "w2:1400 ack p p p p" << int(Step::stopped) << 0
                                               << "at \"speed\" (register 2, value 1400): not read back: the drive echoed the write, then answered none of 3 polls"
                                               << "nothing written";
        QTest::newRow("three silent polls still wait")
            << "w2:1400 ack p p p" << int(Step::awaiting_read_back) << 0 << "" << "nothing written";
        QTest::newRow("a skipped write") << "w2:1400!" << int(Step::stopped) << 0
                                         << "at \"speed\" (register 2, value 1400): the write did not go out" << "nothing written";
        QTest::newRow("someone else's write")
            << "w3:10" << int(Step::stopped) << 0
            << "before \"speed\" (register 2, value 1400): another write went out in the middle of the restore (register 3)"
            << "nothing written";
    }
    void restore()
    {
        QFETCH(QString, events);
        QFETCH(int, step);
        QFETCH(int, written);
        QFETCH(QString, why);
        QFETCH(QString, outcome);
        const auto r = play(events);
        QCOMPARE(int(r.step()), step);
        QCOMPARE(int(r.written().size()), written);
        QVERIFY2(QString::fromStdString(r.why_stopped()).startsWith(why), r.why_stopped().c_str());
        QStringList lines;
        for (const std::string &line : modbus::outcome_lines(r))
            lines << QString::fromStdString(line);
        QCOMPARE(lines.join(" | "), outcome);
    }

    // Each write that went out, with what the drive made of it.
    void sent_writes_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("read back, then awaiting its echo")
            << "w2:1400 ack a1400,200 w7:250"
            << QStringList{"\"speed\" (register 2): 1500 -> 1400, echoed and read back",
                           "\"position Kp\" (register 7): 200 -> 250, went out, no answer yet: may have been written"};
        QTest::newRow("echoed, not yet read back")
            << "w2:1400 ack" << QStringList{"\"speed\" (register 2): 1500 -> 1400, echoed, not yet read back"};
        QTest::newRow("unanswered")
            << "w2:1400 none"
            << QStringList{"\"speed\" (register 2): 1500 -> 1400, no echo within its read cycle: may have been written"};
        QTest::newRow("refused") << "w2:1400 exc3" << QStringList{"\"speed\" (register 2): 1500 -> 1400, refused by the drive"};
        QTest::newRow("shown as another value")
            << "w2:1400 ack a1300,200" << QStringList{"\"speed\" (register 2): 1500 -> 1400, echoed, then read back as 1300"};
        QTest::newRow("none went out") << "w2:1400!" << QStringList{};
    }
    void sent_writes()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, sent);
        const auto r = play(events);
        QStringList lines;
        for (const auto &w : r.sent())
            lines << QString::fromStdString(modbus::sent_text(w));
        QCOMPARE(lines, sent);
    }

    void save_reads_back_as_saving_or_saved()
    {
        for (int shown : {1, 2, 0}) {
            modbus::ParameterRestore save({{modbus::save_index, modbus::save_value, 0}});
            const auto frame = write_frame(20, 1);
            save.frame_sent(frame.data(), frame.size(), true);
            save.verdict(verdict(modbus::FrameVerdict::write_acknowledged));
            modbus::FrameReport a = answer(0, 0);
            a.registers[20] = shown;
            save.verdict(a);
            QCOMPARE(save.step(), shown ? Step::done : Step::stopped);
            QCOMPARE(int(save.shown()), shown ? shown : 0);
        }
    }
};

QTEST_MAIN(TestParameterRestore)
#include "tst_parameter_restore.moc"
