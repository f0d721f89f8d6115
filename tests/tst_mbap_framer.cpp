#include "mbap_framer.h"

#include <QStringList>
#include <QTest>

#include <algorithm>

using modbus::MbapEvent;
using modbus::MbapFramer;

namespace {

// A poll of two registers at unit 1, and the writes: a standard one and one
// of the drive's own, whose reply no standard rule sizes.
const QString poll = "01 03 00 00 00 02 C4 0B";
const QString write_speed = "01 06 00 10 00 64 89 E4";
const QString write_position = "01 7B 00 00 03 E8 E5 7E";

// Replies to the poll under transaction 1 and 2, and what the receiver is
// handed for them.
const QString reply_1 = "00 01 00 00 00 07 01 03 04 00 0A 00 14";
const QString reply_2 = "00 02 00 00 00 07 01 03 04 00 0A 00 14";
const QString poll_frame = "01 03 04 00 0A 00 14 DA 3E";

std::vector<std::uint8_t> bytes_of(const QString &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

QString hex(const std::vector<std::uint8_t> &bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()))
                                   .toHex(' ')
                                   .toUpper());
}

QString of_whole(const MbapEvent &event)
{
    return QStringLiteral("%1 of %2").arg(event.wire.size()).arg(event.whole > 0 ? QString::number(event.whole) : "?");
}

// An event in a line of its own terms, every figure it carries in it.
QString describe(const MbapEvent &event)
{
    using Kind = MbapEvent::Kind;
    using Fault = MbapEvent::Fault;
    switch (event.kind) {
    case Kind::reply:
        return "reply " + hex(event.frame);
    case Kind::late:
        return QStringLiteral("late %1 bytes: transaction %2 of %3")
            .arg(event.wire.size())
            .arg(event.transaction)
            .arg(event.last_sent);
    case Kind::awaited:
        return "awaited " + of_whole(event);
    case Kind::given_up:
        return "given up " + of_whole(event);
    case Kind::dropped:
        break;
    }
    const QString head = QStringLiteral("dropped %1: ").arg(event.wire.size());
    switch (event.fault) {
    case Fault::protocol_id:
        return head + QStringLiteral("protocol id %1").arg(event.found);
    case Fault::length_range:
        return head + QStringLiteral("length %1").arg(event.found);
    case Fault::other_unit:
        return head + QStringLiteral("unit %1 not %2").arg(event.found).arg(event.wanted);
    case Fault::length_by_pdu:
        return head + QStringLiteral("length %1 not %2 (function %3, count %4)")
                          .arg(event.found)
                          .arg(event.wanted)
                          .arg(event.function)
                          .arg(event.byte_count);
    case Fault::none:
        break;
    }
    return head + "no fault";
}

QStringList take(MbapFramer &framer, const QStringList &chunks)
{
    QStringList out;
    for (const QString &chunk : chunks) {
        const std::vector<std::uint8_t> bytes = bytes_of(chunk);
        for (const MbapEvent &event : framer.take(bytes.data(), bytes.size()))
            out << describe(event);
    }
    return out;
}

void send(MbapFramer &framer, const QString &frame, int times = 1)
{
    const std::vector<std::uint8_t> bytes = bytes_of(frame);
    for (int i = 0; i < times; ++i)
        framer.request(bytes.data(), bytes.size());
}

} // namespace

class TestMbapFramer : public QObject
{
    Q_OBJECT
private slots:
    void requests_go_under_a_header()
    {
        MbapFramer framer;
        const std::vector<std::uint8_t> frame = bytes_of(poll);
        QCOMPARE(hex(framer.request(frame.data(), frame.size()).wire), QString("00 01 00 00 00 06 01 03 00 00 00 02"));
        const std::vector<std::uint8_t> own = bytes_of(write_position);
        const MbapFramer::Sent second = framer.request(own.data(), own.size());
        QCOMPARE(hex(second.wire), QString("00 02 00 00 00 06 01 7B 00 00 03 E8"));
        QVERIFY(!second.given_up);
        // Address, function and CRC at least; a shorter frame is no request
        // and leaves the one in flight as it was.
        const std::vector<std::uint8_t> stub = bytes_of("01 03 C0");
        QVERIFY(framer.request(stub.data(), stub.size()).wire.empty());
        QCOMPARE(framer.transaction(), quint16(2));
    }

    // The next request gives up the reply begun before it: it answers nothing now.
    void the_next_request_gives_up_a_reply_begun()
    {
        MbapFramer framer;
        send(framer, poll);
        QCOMPARE(take(framer, {"00 01 00 00 00 07 01 03"}), QStringList{"awaited 8 of 13"});
        const std::vector<std::uint8_t> frame = bytes_of(poll);
        const MbapFramer::Sent sent = framer.request(frame.data(), frame.size());
        QVERIFY(sent.given_up);
        QCOMPARE(describe(*sent.given_up), QString("given up 8 of 13"));
        QVERIFY(!framer.holds());
        QCOMPARE(take(framer, {reply_2}), QStringList{"reply " + poll_frame});
    }

    void replies_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<bool>("give_up");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("whole") << poll << 1 << QStringList{reply_1} << false << QStringList{"reply " + poll_frame};
        QTest::newRow("in pieces") << poll << 1 << QStringList{"00 01 00", "00 00 07 01 03", "04 00 0A 00 14"} << false
                                   << QStringList{"awaited 3 of ?", "awaited 8 of 13", "reply " + poll_frame};
        QTest::newRow("two in one read")
            << poll << 2 << QStringList{reply_1 + reply_2} << false
            << QStringList{"late 13 bytes: transaction 1 of 2", "reply " + poll_frame};
        QTest::newRow("a reply and the start of the next")
            << poll << 1 << QStringList{reply_1 + "00 01 00 00", "00 07 01 03 04 00 0A 00 14"} << false
            << QStringList{"reply " + poll_frame, "awaited 4 of ?", "reply " + poll_frame};
        QTest::newRow("protocol id 5, then a good reply")
            << poll << 1 << QStringList{"00 01 00 05 00 07 01 03 04 00 0A 00 14" + reply_1} << false
            << QStringList{"dropped 13: protocol id 5", "reply " + poll_frame};
        QTest::newRow("stray bytes before a good reply")
            << poll << 1 << QStringList{"5A 5A 5A 5A 5A" + reply_1} << false
            << QStringList{"dropped 5: protocol id 23130", "reply " + poll_frame};
        // Judged on its first four bytes, before the rest has come.
        QTest::newRow("a bad protocol id cut short") << poll << 1 << QStringList{"00 01 00 05"} << false
                                                     << QStringList{"dropped 4: protocol id 5"};
        QTest::newRow("length one too long")
            << poll << 1 << QStringList{"00 01 00 00 00 08 01 03 04 00 0A 00 14" + reply_1} << false
            << QStringList{"dropped 13: length 8 not 7 (function 3, count 4)", "reply " + poll_frame};
        QTest::newRow("length one too short")
            << poll << 1 << QStringList{"00 01 00 00 00 06 01 03 04 00 0A 00 14"} << false
            << QStringList{"dropped 13: length 6 not 7 (function 3, count 4)"};
        // The bytes either length tells are awaited before it is judged.
        QTest::newRow("a wrong length, its bytes not all here")
            << poll << 1 << QStringList{"00 01 00 00 00 06 01 03 04 00", "0A 00 14"} << false
            << QStringList{"awaited 10 of 12", "dropped 13: length 6 not 7 (function 3, count 4)"};
        QTest::newRow("length past a PDU's most") << poll << 1 << QStringList{"00 01 00 00 00 FF 01 03"} << false
                                                  << QStringList{"dropped 8: length 255"};
        QTest::newRow("length 1") << poll << 1 << QStringList{"00 01 00 00 00 01 01"} << false
                                  << QStringList{"dropped 7: length 1"};
        QTest::newRow("another unit")
            << poll << 1 << QStringList{"00 01 00 00 00 07 02 03 04 00 0A 00 14"} << false
            << QStringList{"dropped 13: unit 2 not 1"};
        QTest::newRow("late transaction") << poll << 3 << QStringList{reply_2} << false
                                          << QStringList{"late 13 bytes: transaction 2 of 3"};
        QTest::newRow("cut short, then given up") << poll << 1 << QStringList{"00 01 00 00 00 07 01 03 04"} << true
                                                  << QStringList{"awaited 9 of 13", "given up 9 of 13"};
        QTest::newRow("too little to tell its length, given up")
            << poll << 1 << QStringList{"00 01 00"} << true << QStringList{"awaited 3 of ?", "given up 3 of ?"};
        QTest::newRow("exception") << poll << 1 << QStringList{"00 01 00 00 00 03 01 83 02"} << false
                                   << QStringList{"reply 01 83 02 C0 F1"};
        QTest::newRow("a write's echo")
            << write_speed << 1 << QStringList{"00 01 00 00 00 06 01 06 00 10 00 64"} << false
            << QStringList{"reply " + write_speed};
        // No standard rule sizes it: the request it echoes does.
        QTest::newRow("the echo of the drive's own write")
            << write_position << 1 << QStringList{"00 01 00 00 00 06 01 7B 00 00 03 E8"} << false
            << QStringList{"reply " + write_position};
        QTest::newRow("the drive's own write echoed short")
            << write_position << 1 << QStringList{"00 01 00 00 00 04 01 7B 00 00"} << false
            << QStringList{"dropped 10: length 4 not 6 (function 123, count 0)"};
    }
    void replies()
    {
        QFETCH(QString, request);
        QFETCH(int, sent);
        QFETCH(QStringList, chunks);
        QFETCH(bool, give_up);
        QFETCH(QStringList, events);
        MbapFramer framer;
        send(framer, request, sent);
        QStringList got = take(framer, chunks);
        if (give_up) {
            if (const std::optional<MbapEvent> event = framer.give_up())
                got << describe(*event);
            QVERIFY(!framer.give_up());
        }
        QCOMPARE(got, events);
    }

    // However a stream of good replies is cut into reads, the same replies
    // come out of it, every byte in one of them.
    void any_cut_gives_the_same_replies()
    {
        const std::vector<std::uint8_t> stream = bytes_of(reply_1 + reply_2 + "00 02 00 00 00 03 01 83 02");
        const QStringList whole{"late 13 bytes: transaction 1 of 2", "reply " + poll_frame, "reply 01 83 02 C0 F1"};
        for (std::size_t step = 1; step <= stream.size(); ++step) {
            MbapFramer framer;
            send(framer, poll, 2);
            QStringList got;
            for (std::size_t at = 0; at < stream.size(); at += step)
                for (const MbapEvent &event : framer.take(stream.data() + at, std::min(step, stream.size() - at)))
                    if (event.kind != MbapEvent::Kind::awaited)
                        got << describe(event);
            QCOMPARE(got, whole);
            QVERIFY(!framer.holds());
        }
    }
};

QTEST_APPLESS_MAIN(TestMbapFramer)
#include "tst_mbap_framer.moc"
