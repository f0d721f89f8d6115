#include "drive_answer.h"
#include "hex.h"
#include "receiver.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

const char *name_of(modbus::FrameVerdict v)
{
    using V = modbus::FrameVerdict;
    switch (v) {
    case V::decoded: return "decoded";
    case V::too_short: return "too_short";
    case V::crc_mismatch: return "crc";
    case V::incomplete: return "incomplete";
    case V::other_address: return "other_address";
    case V::other_function: return "other_function";
    case V::exception_reply: return "exception";
    case V::write_acknowledged: return "ack";
    case V::write_unmatched: return "unmatched";
    case V::write_unanswered: return "unanswered";
    case V::noise: return "noise";
    case V::before_first_request: return "startup";
    case V::request_echo: return "echo";
    }
    return "?";
}

// Feeds a byte trace: "|" is a quiet line, "," the end of one delivery (a
// pause no longer than an adapter holds bytes), "> hex" a request sent.
struct ReceiverRig {
    modbus::ModbusReceiver rx;
    QStringList verdicts;  // "decoded:57", one per report
    QList<std::vector<std::int32_t>> decoded;
    std::size_t bytes_fed = 0;
    std::size_t bytes_judged = 0;

    explicit ReceiverRig(double address = 1) { rx.set_device_address(address); }

    void take(const modbus::ModbusReceiver::Reports &reports)
    {
        for (const auto &r : reports) {
            verdicts << QString("%1:%2").arg(name_of(r.verdict)).arg(r.bytes);
            bytes_judged += r.bytes;
            if (r.verdict == modbus::FrameVerdict::decoded)
                decoded << r.registers;
        }
    }
    void feed(const QString &trace)
    {
        const QStringList quiet_parts = trace.split('|');
        for (int i = 0; i < quiet_parts.size(); ++i) {
            if (i > 0)
                take(rx.line_quiet());
            for (const QString &part : quiet_parts[i].split(',', Qt::SkipEmptyParts)) {
                const QString chunk = part.trimmed();
                if (chunk.startsWith('>')) {
                    const QByteArray request = from_hex(chunk.mid(1));
                    take(rx.request_sent(reinterpret_cast<const std::uint8_t *>(request.constData()),
                                         std::size_t(request.size())));
                    continue;
                }
                const QByteArray bytes = from_hex(chunk);
                bytes_fed += std::size_t(bytes.size());
                take(rx.receive(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size())));
            }
        }
    }
};

QString hex_of(const QByteArray &bytes) { return to_hex(bytes); }

} // namespace

class TestReceiver : public QObject
{
    Q_OBJECT
private slots:
    // Verdicts as "name:bytes". Every row ends on a quiet line, so every byte
    // fed must have its verdict.
    void frames_data()
    {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<double>("address");
        QTest::addColumn<QString>("verdicts");
        const QByteArray good_bytes = drive_answer(registers_with({{2, 1500}, {17, 7848}}));
        const QString good = hex_of(good_bytes);
        const QString other = hex_of(drive_answer(registers_with({{2, 7}})));
        const QString bad_crc = good.left(good.size() - 2) + "00";
        const QString write_echo = "01 06 00 02 03 E8 28 B4";
        QTest::newRow("good answer") << "|" + good + "|" << 1.0 << "decoded:57";
        QTest::newRow("before the first quiet line") << good + "|" << 1.0 << "startup:57";
        QTest::newRow("split over deliveries, no quiet line")
            << "|" + good.left(60) + "," + good.mid(60, 30) + "," + good.mid(90) + "|" << 1.0 << "decoded:57";
        QTest::newRow("one byte a delivery")
            << "|" + hex_of(good_bytes).split(' ').join(',') + "|" << 1.0 << "decoded:57";
        QTest::newRow("wrong CRC") << "|" + bad_crc + "|" << 1.0 << "crc:57";
        QTest::newRow("wrong CRC, then the answer at once") << "|" + bad_crc + " " + good + "|" << 1.0
                                                            << "crc:57 decoded:57";
        QTest::newRow("two answers back to back") << "|" + good + " " + other + "|" << 1.0 << "decoded:57 decoded:57";
        QTest::newRow("back to back, split inside the second")
            << "|" + good + " " + other.left(30) + "," + other.mid(30) + "|" << 1.0 << "decoded:57 decoded:57";
        QTest::newRow("cut short, then the next answer")
            << "|" + good.left(40 * 3) + other + "|" << 1.0 << "incomplete:40 decoded:57";
        QTest::newRow("cut short, then a quiet line") << "|" + good.left(40 * 3) + "|" << 1.0 << "incomplete:40";
        QTest::newRow("another address") << "|" + good + "|" << 2.0 << "other_address:57";
        QTest::newRow("address with a fraction") << "|" + good + "|" << 1.5 << "other_address:57";
        QTest::newRow("another address, then ours")
            << "|" + hex_of(drive_answer(registers_with({}), 5)) + " " + good + "|" << 1.0
            << "other_address:57 decoded:57";
        QTest::newRow("a write's reply, none sent, then the answer")
            << "|" + write_echo + " " + good + "|" << 1.0 << "unmatched:8 decoded:57";
        QTest::newRow("exception reply") << "|01 83 02 C0 F1|" << 1.0 << "exception:5";
        QTest::newRow("exception reply, wrong CRC") << "|01 83 02 C0 F2|" << 1.0 << "crc:5";
        QTest::newRow("noise, then the answer") << "|FF 00 13 " + good + "|" << 1.0 << "noise:3 decoded:57";
        QTest::newRow("a function it cannot size, then the answer")
            << "|01 10 00 01 00 02 " + good + "|" << 1.0 << "other_function:6 decoded:57";
        QTest::newRow("byte count 0 reads one register")
            << "|" + hex_of(with_reference_crc(from_hex("01 03 00 12 34"))) + "|" << 1.0 << "too_short:7";
        QTest::newRow("byte count 50 carries 25 registers: not decoded")
            << "|" + hex_of(drive_answer(QVector<int>(25, 7), 1, 50)) + "|" << 1.0 << "too_short:55";
        QTest::newRow("byte count 51 reads 26 registers")
            << "|" + hex_of(drive_answer(registers_with({}), 1, 51)) + "|" << 1.0 << "too_short:57";
        QTest::newRow("two junk bytes inside, then the answer")
            << "|" + good.left(good.size() - 6) + " AA BB " + good.right(5) + " " + other + "|" << 1.0
            << "crc:57 noise:2 decoded:57";
    }
    void frames()
    {
        QFETCH(QString, trace);
        QFETCH(double, address);
        QFETCH(QString, verdicts);
        ReceiverRig rig(address);
        rig.feed(trace);
        QCOMPARE(rig.verdicts.join(' '), verdicts);
        QCOMPARE(rig.bytes_judged, rig.bytes_fed);
        QVERIFY(!rig.rx.holds_bytes());
    }

    void registers_assembled()
    {
        ReceiverRig rig;
        rig.feed("|" + hex_of(drive_answer(registers_with({{0, 1}, {2, 65336}, {25, 0xABCD}}))));
        QCOMPARE(rig.decoded.size(), 1);
        const auto &regs = rig.decoded[0];
        QCOMPARE(rig.rx.rx_byte_count, 52);
        // The report holds the registers the frame carried; the array keeps its spare entry.
        QCOMPARE(int(regs.size()), 26);
        QCOMPARE(int(rig.rx.rx_regs.size()), 27);
        QCOMPARE(regs[0], 1);
        QCOMPARE(regs[2], 65336);
        QCOMPARE(regs[25], 0xABCD);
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
        QByteArray frame = from_hex("01 03");
        frame.append(static_cast<char>(byte_count));
        frame.append(QByteArray(2 * ((byte_count + 1) / 2), char(0x11)));
        rig.feed("|" + hex_of(with_reference_crc(frame)));
        QCOMPARE(rig.decoded.size() + rig.verdicts.filter("too_short").size(), 1);
        QCOMPARE(int(rig.rx.rx_regs.size()), entries);
        QCOMPARE(rig.rx.rx_state, std::int16_t(modbus::ModbusReceiver::rx_wait_address));
    }

    // What the receiver waits for decides when the line is worth reading.
    void bytes_due_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("due");
        const QString good = hex_of(drive_answer(registers_with({})));
        QTest::newRow("nothing") << "" << 0;
        QTest::newRow("the address") << "01" << 4;
        QTest::newRow("address, function 3") << "01 03" << 5;
        QTest::newRow("the header") << "01 03 34" << 54;
        QTest::newRow("20 bytes of an answer") << good.left(60) << 37;
        QTest::newRow("all but the last byte") << good.left(good.size() - 3) << 1;
        QTest::newRow("a write's reply begun") << "01 06 00" << 5;
        QTest::newRow("an exception begun") << "01 83" << 3;
        QTest::newRow("a whole answer") << good << 0;
    }
    void bytes_due()
    {
        QFETCH(QString, held);
        QFETCH(int, due);
        ReceiverRig rig;
        rig.feed("|" + held);
        QCOMPARE(int(rig.rx.bytes_due()), due);
        QCOMPARE(rig.rx.holds_bytes(), due > 0);
    }

    // Requests and replies: ">" is a request the window sent.
    void writes_data()
    {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<QString>("verdicts");
        const QString poll = "> 01 03 00 00 00 1A C4 01";
        const QString speed = "> 01 06 00 02 03 E8 28 B4";
        const QString good = hex_of(drive_answer(registers_with({})));
        QTest::newRow("echo") << "|" + speed + ",01 06 00 02 03 E8 28 B4|" << "ack:8";
        QTest::newRow("echo in two pieces, then the answer to the next poll")
            << "|" + speed + ",01 06 00,02 03 E8 28 B4," + poll + "," + good + "|" << "ack:8 decoded:57";
        QTest::newRow("no echo by the next poll") << "|" + speed + "," + poll + "," + good + "|"
                                                  << "unanswered:0 decoded:57";
        QTest::newRow("echo still arriving when the next poll goes")
            << "|" + speed + ",01 06 00 02," + poll + ",03 E8 28 B4|" << "ack:8";
        QTest::newRow("refused with an exception") << "|" + speed + ",01 86 02 C3 A1," + poll + "|"
                                                   << "exception:5";
        QTest::newRow("a vendor function's echo")
            << "|> 01 78 FF FF FF FF A0 54,01 78 FF FF FF FF A0 54|" << "ack:8";
        QTest::newRow("a reply that is not the echo") << "|" + speed + ",01 06 00 02 03 E9 E9 74," + poll + "|"
                                                      << "unmatched:8";
        const QString poll_echo = "01 03 00 00 00 1A C4 01";
        const QString speed_echo = "01 06 00 02 03 E8 28 B4";
        QTest::newRow("bytes before the first request are stale, its answer is not")
            << good + "," + poll + "," + good + "|" << "startup:57 decoded:57";
        QTest::newRow("the poll comes back first: an echo, then the answer")
            << "|" + poll + "," + poll_echo + " " + good + "|" << "echo:8 decoded:57";
        QTest::newRow("an echo in pieces")
            << "|" + poll + ",01 03 00,00 00 1A,C4 01 " + good.left(30) + "," + good.mid(30) + "|" << "echo:8 decoded:57";
        QTest::newRow("an echo cut short by a quiet line") << "|" + poll + ",01 03 00 00|" << "incomplete:4";
        QTest::newRow("an echoing adapter: a write's first copy is its echo, the second the drive's")
            << "|" + poll + "," + poll_echo + " " + good + "," + speed + "," + speed_echo + " " + speed_echo + "|"
            << "echo:8 decoded:57 echo:8 ack:8";
        QTest::newRow("an echoing adapter and a write the drive never got")
            << "|" + poll + "," + poll_echo + " " + good + "," + speed + "," + speed_echo + "," + poll + "," + poll_echo + "|"
            << "echo:8 decoded:57 echo:8 unanswered:0 echo:8";
        QTest::newRow("an echoing adapter, the write refused")
            << "|" + poll + "," + poll_echo + " " + good + "," + speed + "," + speed_echo + " 01 86 02 C3 A1|"
            << "echo:8 decoded:57 echo:8 exception:5";
        QTest::newRow("a write's two copies before any poll: the drive's acknowledgement, then the echo")
            << "|" + speed + "," + speed_echo + " " + speed_echo + "|" << "ack:8 echo:8";
        QTest::newRow("an adapter that does not echo, and a reply like the poll later")
            << "|" + poll + "," + good + " " + poll_echo + "|" << "decoded:57 crc:7 incomplete:1";
        QTest::newRow("two writes, the first unanswered")
            << "|" + speed + ",> 01 06 00 02 03 E9 E9 74,01 06 00 02 03 E9 E9 74|" << "unanswered:0 ack:8";
    }
    void writes()
    {
        QFETCH(QString, trace);
        QFETCH(QString, verdicts);
        ReceiverRig rig;
        rig.feed(trace);
        QCOMPARE(rig.verdicts.join(' '), verdicts);
        QCOMPARE(rig.bytes_judged, rig.bytes_fed);
    }

    // An answer of the drive's is expected to be what the request asked for:
    // one whose byte count noise has changed holds up none of the answers
    // behind it. Verdicts as they stand with no quiet line yet.
    void answers_behind_a_bad_byte_count_data()
    {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<QString>("verdicts");
        const QString poll = "> 01 03 00 00 00 1A C4 01";
        const QByteArray good_bytes = drive_answer(registers_with({{2, 1500}}));
        const QString good = hex_of(good_bytes);
        const QString next = hex_of(drive_answer(registers_with({{2, 1501}})));
        QByteArray long_count = good_bytes;
        long_count[2] = char(0xF4);
        QByteArray short_count = good_bytes;
        short_count[2] = char(0x14);
        QTest::newRow("byte count too long, then the next answer")
            << poll + "," + hex_of(long_count) + "," + poll + "," + good << "incomplete:57 decoded:57";
        QTest::newRow("byte count too long, four answers behind it")
            << poll + "," + hex_of(long_count) + "," + poll + "," + good + "," + poll + "," + next + "," + poll + ","
                   + good + "," + poll + "," + next
            << "incomplete:57 decoded:57 decoded:57 decoded:57 decoded:57";
        QTest::newRow("byte count too short, then the next answer")
            << poll + "," + hex_of(short_count) + "," + poll + "," + good << "crc:25 noise:32 decoded:57";
        QTest::newRow("the asked-for answer, in pieces, is waited for")
            << poll + "," + good.left(90) + "," + good.mid(90) << "decoded:57";
    }
    void answers_behind_a_bad_byte_count()
    {
        QFETCH(QString, trace);
        QFETCH(QString, verdicts);
        ReceiverRig rig;
        rig.feed(trace);
        QCOMPARE(rig.verdicts.join(' '), verdicts);
        QVERIFY(!rig.rx.holds_bytes());
    }

    // What the window waits for after a request: the reply, as long as none
    // of it has come, whatever a read before it ended on.
    void reply_awaited_data()
    {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<int>("awaited");
        const QString poll = "> 01 03 00 00 00 1A C4 01";
        const QString good = hex_of(drive_answer(registers_with({})));
        const QString poll_echo = "01 03 00 00 00 1A C4 01";
        QTest::newRow("nothing sent") << "|" << 0;
        QTest::newRow("a poll sent") << "|" + poll << 57;
        QTest::newRow("the end of an earlier answer read since") << "|" + good.left(60) + "," + poll + "," + good.mid(60) << 57;
        QTest::newRow("its answer begun") << "|" + poll + "," + good.left(30) << 0;
        QTest::newRow("its answer taken") << "|" + poll + "," + good << 0;
        QTest::newRow("its answer failed its CRC") << "|" + poll + "," + good.left(good.size() - 2) + "00" << 57;
        QTest::newRow("an echoing adapter: the echo counts")
            << "|" + poll + "," + poll_echo + " " + good + "," + poll << 65;
        QTest::newRow("a write") << "|> 01 06 00 02 03 E8 28 B4" << 8;
    }
    void reply_awaited()
    {
        QFETCH(QString, trace);
        QFETCH(int, awaited);
        ReceiverRig rig;
        rig.feed(trace);
        QCOMPARE(int(rig.rx.reply_awaited()), awaited);
    }

    // A reopen starts as the first open: stale bytes again, no write open.
    void reset_forgets_the_last_port()
    {
        ReceiverRig rig;
        rig.feed("|> 01 06 00 02 03 E8 28 B4,01 06 00");
        rig.rx.reset();
        QVERIFY(!rig.rx.holds_bytes());
        QCOMPARE(rig.rx.rx_state, std::int16_t(modbus::ModbusReceiver::rx_startup));
        rig.verdicts.clear();
        rig.feed("01 06 00 02 03 E8 28 B4,> 01 03 00 00 00 1A C4 01," + hex_of(drive_answer(registers_with({}))));
        QCOMPARE(rig.verdicts.join(' '), QString("startup:8 decoded:57"));
    }

    // Floods of one pattern repeated, where every byte or every other one may
    // begin a frame of the drive's: every byte judged, the next answer decoded.
    void structured_floods_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<double>("address");
        QTest::newRow("address, exception of a write") << "03 FB" << 3.0;
        QTest::newRow("address = function = write") << "06" << 6.0;
        QTest::newRow("address, read, long byte count") << "01 03 FF" << 1.0;
        QTest::newRow("address, write") << "01 06" << 1.0;
    }
    void structured_floods()
    {
        QFETCH(QString, pattern);
        QFETCH(double, address);
        ReceiverRig rig(address);
        rig.feed("|");
        const QByteArray unit = from_hex(pattern);
        QByteArray flood;
        while (flood.size() < 64 * 1024)
            flood += unit;
        for (int at = 0; at < flood.size(); at += 4096)
            rig.feed(hex_of(flood.mid(at, 4096)));
        rig.feed("|" + hex_of(drive_answer(registers_with({{2, 1500}}), int(address))) + "|");
        QCOMPARE(rig.decoded.size(), 1);
        QCOMPARE(rig.bytes_judged, rig.bytes_fed);
        QVERIFY(!rig.rx.holds_bytes());
    }

    // A new address: the echo still comes from the old one and acknowledges
    // the write; answers from the new one are decoded, the old one's are not.
    void address_change_echo_from_the_old_address()
    {
        ReceiverRig rig;
        rig.feed("|> 01 7A 00 00 00 05 18 03");
        rig.rx.set_device_address(5);
        rig.feed("01 7A 00 00 00 05 18 03," + hex_of(drive_answer(registers_with({}), 5)) + ","
                 + hex_of(drive_answer(registers_with({}), 1)) + "|");
        QCOMPARE(rig.verdicts.join(' '), QString("ack:8 decoded:57 other_address:57"));
    }

    // Bursts that open like an answer and run on with random bytes, and a
    // line that mixes answers, noise, cut answers and deliveries of every
    // size: nothing is decoded that was not sent whole, every answer sent
    // whole with nothing cut before it is decoded, and every byte is judged.
    void noise_decodes_nothing()
    {
        QRandomGenerator random(20240607);
        ReceiverRig rig;
        for (int burst = 0; burst < 100; ++burst) {
            QByteArray bytes = from_hex("01 03 34");
            for (int i = 0; i < 5000; ++i)
                bytes.append(static_cast<char>(random.bounded(256)));
            rig.feed("|" + hex_of(bytes));
        }
        QCOMPARE(rig.decoded.size(), 0);
        rig.feed("|" + hex_of(drive_answer(registers_with({}))) + "|");
        QCOMPARE(rig.decoded.size(), 1);
        QCOMPARE(rig.bytes_judged, rig.bytes_fed);
    }
    void mixed_line()
    {
        QRandomGenerator random(7);
        ReceiverRig rig;
        rig.feed("|");
        QList<std::vector<std::int32_t>> whole;
        QByteArray line;
        for (int i = 0; i < 2000; ++i) {
            QVector<int> regs(26);
            for (int &r : regs)
                r = int(random.bounded(65536));
            const QByteArray answer = drive_answer(regs);
            switch (random.bounded(6)) {
            case 0: // noise before it
                for (int n = int(random.bounded(20)); n > 0; --n)
                    line.append(char(random.bounded(256)));
                [[fallthrough]];
            default:
                line.append(answer);
                whole << std::vector<std::int32_t>(regs.begin(), regs.end());
                break;
            case 1: { // one byte altered
                QByteArray bad = answer;
                bad[int(random.bounded(bad.size()))] ^= char(1 + random.bounded(255));
                line.append(bad);
                break;
            }
            case 2: // cut short
                line.append(answer.left(int(random.bounded(answer.size()))));
                break;
            }
        }
        // Deliveries of random size, as adapters and gateways hand them on.
        for (int at = 0; at < line.size();) {
            const int n = 1 + int(random.bounded(120));
            const QByteArray chunk = line.mid(at, n);
            rig.bytes_fed += std::size_t(chunk.size());
            rig.take(rig.rx.receive(reinterpret_cast<const std::uint8_t *>(chunk.constData()), std::size_t(chunk.size())));
            at += n;
        }
        rig.take(rig.rx.line_quiet());
        QCOMPARE(rig.bytes_judged, rig.bytes_fed);
        for (const auto &regs : rig.decoded)
            QVERIFY(whole.contains(regs));
        QCOMPARE(rig.decoded.size(), whole.size());
    }
};

QTEST_APPLESS_MAIN(TestReceiver)
#include "tst_receiver.moc"
