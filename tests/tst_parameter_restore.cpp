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
// "w2:1400!" one skipped), "p" a poll sent, "ack", "exc" (the drive refused
// the write), "none" (unanswered), "a1400,200" a decoded answer.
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
        } else if (e == "exc") {
            restore.verdict(verdict(modbus::FrameVerdict::exception_reply, 0x86, 2));
        } else if (e == "none") {
            restore.verdict(verdict(modbus::FrameVerdict::write_unanswered));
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
        QTest::newRow("both written and read back")
            << "w2:1400 p ack a1400,200 w7:250 p ack a1400,250" << int(Step::done) << 2 << "";
        QTest::newRow("an answer to a poll before the write is no read-back")
            << "p w2:1400 a1500,200 ack p a1400,200" << int(Step::write_due) << 1 << "";
        QTest::newRow("waits for the echo") << "w2:1400 p" << int(Step::awaiting_echo) << 0 << "";
        QTest::newRow("refused") << "w2:1400 exc" << int(Step::stopped) << 0
                                 << "\"speed\" (register 2, value 1400): refused by the drive: exception code 2 (illegal data address)";
        QTest::newRow("unanswered, nothing after it")
            << "w2:1400 p ack a1400,200 w7:250 p none" << int(Step::stopped) << 1
            << "\"position Kp\" (register 7, value 250): write unanswered: no echo within its read cycle";
        QTest::newRow("not read back") << "w2:1400 ack p a1500,200" << int(Step::stopped) << 0
                                       << "\"speed\" (register 2, value 1400): not read back: the drive echoed the write, then showed 1500";
        QTest::newRow("silent after the echo") << "w2:1400 ack p p p p" << int(Step::stopped) << 0
                                               << "\"speed\" (register 2, value 1400): not read back: the drive echoed the write, then answered none of 3 polls";
        QTest::newRow("three silent polls still wait") << "w2:1400 ack p p p" << int(Step::awaiting_read_back) << 0 << "";
        QTest::newRow("a skipped write") << "w2:1400!" << int(Step::stopped) << 0
                                         << "\"speed\" (register 2, value 1400): the write did not go out";
        QTest::newRow("someone else's write") << "w3:10" << int(Step::stopped) << 0
                                              << "another write went out in the middle of the restore (register 3)";
    }
    void restore()
    {
        QFETCH(QString, events);
        QFETCH(int, step);
        QFETCH(int, written);
        QFETCH(QString, why);
        const auto r = play(events);
        QCOMPARE(int(r.step()), step);
        QCOMPARE(int(r.written().size()), written);
        QVERIFY2(QString::fromStdString(r.why_stopped()).startsWith(why), r.why_stopped().c_str());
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
