#include "drive_answer.h"
#include "hex.h"
#include "receiver.h"

#include <QtTest>

// Feeds a byte trace into the receiver; "|" marks an idle receive tick.
struct ReceiverRig {
    modbus::ModbusReceiver rx;
    double address = 1;
    int decodes = 0;
    ReceiverRig()
    {
        rx.device_address = [this] { return address; };
        rx.frame_received = [this] { ++decodes; };
    }
    void feed(const QString &trace)
    {
        const QStringList chunks = trace.split('|');
        for (int i = 0; i < chunks.size(); ++i) {
            if (i > 0)
                rx.idle_tick();
            for (char byte : from_hex(chunks[i])) {
                rx.rx_byte = static_cast<std::uint8_t>(byte);
                rx.Modbus_receive_byte();
            }
        }
    }
};

class TestReceiver : public QObject
{
    Q_OBJECT
private slots:
    void frames_data()
    {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<double>("address");
        QTest::addColumn<int>("decodes");
        const QString good = to_hex(drive_answer(registers_with({{2, 1500}, {17, 7848}})));
        const QString other = to_hex(drive_answer(registers_with({{2, 7}})));
        const QString bad_crc = good.left(good.size() - 2) + "00";
        const QString write_echo = "01 06 00 02 03 E8 28 B4";
        QTest::newRow("good answer") << "|" + good << 1.0 << 1;
        QTest::newRow("before the first idle tick") << good << 1.0 << 0;
        QTest::newRow("idle tick inside") << "|" + good.left(60) + "|" + good.mid(60) << 1.0 << 0;
        QTest::newRow("wrong CRC") << "|" + bad_crc << 1.0 << 0;
        QTest::newRow("wrong CRC, then the answer without idle") << "|" + bad_crc + " " + good << 1.0 << 0;
        QTest::newRow("wrong CRC, idle, answer") << "|" + bad_crc + "|" + good << 1.0 << 1;
        QTest::newRow("junk before the CRC")
            << "|" + good.left(good.size() - 6) + " AA BB" + good.right(6) << 1.0 << 0;
        QTest::newRow("two frames without idle") << "|" + good + " " + other << 1.0 << 1;
        QTest::newRow("two frames with idle") << "|" + good + "|" + other << 1.0 << 2;
        QTest::newRow("repeated second CRC byte") << "|" + good + " " + good.right(2) << 1.0 << 1;
        QTest::newRow("good answer repeated without idle") << "|" + good + " " + good << 1.0 << 1;
        QTest::newRow("other address") << "|" + good << 2.0 << 0;
        QTest::newRow("address with fraction") << "|" + good << 1.5 << 0;
        QTest::newRow("write echo then answer") << "|" + write_echo + " " + good << 1.0 << 1;
        QTest::newRow("exception response") << "|01 83 02 C0 F1" << 1.0 << 0;
        QTest::newRow("noise then answer") << "|FF 00 13 " + good << 1.0 << 1;
        QTest::newRow("byte count 0 reads one register")
            << "|" + to_hex(with_reference_crc(from_hex("01 03 00 12 34"))) << 1.0 << 1;
        QTest::newRow("byte count 51 reads 26 registers")
            << "|" + to_hex(drive_answer(registers_with({}), 1, 51)) << 1.0 << 1;
    }
    void frames()
    {
        QFETCH(QString, trace);
        QFETCH(double, address);
        QFETCH(int, decodes);
        ReceiverRig rig;
        rig.address = address;
        rig.feed(trace);
        QCOMPARE(rig.decodes, decodes);
    }

    void registers_assembled()
    {
        ReceiverRig rig;
        rig.feed("|" + to_hex(drive_answer(registers_with({{0, 1}, {2, 65336}, {25, 0xABCD}}))));
        QCOMPARE(rig.decodes, 1);
        QCOMPARE(rig.rx.rx_byte_count, 52);
        QCOMPARE(int(rig.rx.rx_regs.size()), 27);
        QCOMPARE(rig.rx.rx_regs[0], 1);
        QCOMPARE(rig.rx.rx_regs[2], 65336);
        QCOMPARE(rig.rx.rx_regs[25], 0xABCD);
        QCOMPARE(rig.rx.rx_regs[26], 0);
    }

    void register_array_sized_from_byte_count_data()
    {
        QTest::addColumn<int>("byte_count");
        QTest::addColumn<int>("entries");
        QTest::newRow("52") << 52 << 27;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("3") << 3 << 3;
        QTest::newRow("5") << 5 << 3;
        QTest::newRow("255") << 255 << 129;
    }
    void register_array_sized_from_byte_count()
    {
        QFETCH(int, byte_count);
        QFETCH(int, entries);
        ReceiverRig rig;
        // Enough data bytes for any count; the receiver must stop at the CRC without overrunning.
        QByteArray frame = from_hex("01 03");
        frame.append(static_cast<char>(byte_count));
        frame.append(QByteArray(300, char(0x11)));
        rig.feed("|" + to_hex(frame));
        QCOMPARE(int(rig.rx.rx_regs.size()), entries);
        QCOMPARE(rig.rx.rx_state, std::int16_t(modbus::ModbusReceiver::rx_wait_idle));
    }

    // The two bytes after the registers are the CRC, whatever they hold; the
    // frame is judged on both, and later bytes wait for the idle tick.
    void crc_is_the_two_bytes_after_the_registers()
    {
        const QByteArray answer = drive_answer(registers_with({}));
        const QString crc = to_hex(answer.right(2));
        ReceiverRig rig;
        rig.feed("|" + to_hex(answer.left(answer.size() - 2)) + " 00");
        QCOMPARE(rig.rx.rx_state, std::int16_t(modbus::ModbusReceiver::rx_wait_crc_second));
        QCOMPARE(rig.rx.rx_crc_first, std::uint8_t(0));
        rig.feed(crc.left(2));
        QCOMPARE(rig.rx.rx_state, std::int16_t(modbus::ModbusReceiver::rx_wait_idle));
        rig.feed(crc + " " + crc);
        QCOMPARE(rig.decodes, 0);
        rig.feed("|");
        QCOMPARE(rig.rx.rx_state, std::int16_t(modbus::ModbusReceiver::rx_wait_address));
    }

    // Bursts that open like an answer and run on with random bytes: reading
    // every later byte pair as a possible CRC accepted several of them.
    void noise_bursts_decode_nothing()
    {
        QRandomGenerator random(20240607);
        ReceiverRig rig;
        for (int burst = 0; burst < 100; ++burst) {
            QByteArray bytes = from_hex("01 03 34");
            for (int i = 0; i < 5000; ++i)
                bytes.append(static_cast<char>(random.bounded(256)));
            rig.feed("|" + to_hex(bytes));
        }
        QCOMPARE(rig.decodes, 0);
        rig.feed("|" + to_hex(drive_answer(registers_with({}))));
        QCOMPARE(rig.decodes, 1);
    }
};

QTEST_APPLESS_MAIN(TestReceiver)
#include "tst_receiver.moc"
