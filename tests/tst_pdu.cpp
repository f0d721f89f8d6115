#include "hex.h"
#include "pdu.h"
#include "reference_crc.h"
#include "requests.h"

#include <QtTest>

namespace {

constexpr int wait = 0;
constexpr int unsized = -1;

QByteArray bytes_of(const modbus::Request &request)
{
    return QByteArray(reinterpret_cast<const char *>(request.data()), int(request.size()));
}

} // namespace

class TestPdu : public QObject
{
    Q_OBJECT
private slots:
    // The length a reply frame's header gives it on a serial line.
    void reply_frame_length_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<int>("length");
        QTest::newRow("address only") << "01" << wait;
        QTest::newRow("read, no byte count yet") << "01 03" << wait;
        QTest::newRow("read, byte count 52") << "01 03 34" << 57;
        QTest::newRow("read, byte count 0 brings one register") << "01 03 00" << 7;
        QTest::newRow("read, byte count 1 brings one register") << "01 03 01" << 7;
        QTest::newRow("read, odd byte count brings a whole register") << "01 03 03" << 9;
        QTest::newRow("read, byte count 255") << "01 03 FF" << 261;
        QTest::newRow("write single register") << "01 06" << 8;
        QTest::newRow("pulse total") << "01 78" << 8;
        QTest::newRow("absolute position") << "01 7B" << 8;
        QTest::newRow("exception to a read") << "01 83" << 5;
        QTest::newRow("exception to the drive's own write") << "01 FA" << 5;
        QTest::newRow("exception to a function never sent") << "01 84" << unsized;
        QTest::newRow("standard read never sent") << "01 04 02" << unsized;
        QTest::newRow("just past the drive's functions") << "01 7C" << unsized;
        QTest::newRow("function 0") << "01 00" << unsized;
    }
    void reply_frame_length()
    {
        QFETCH(QString, header);
        QFETCH(int, length);
        const QByteArray bytes = from_hex(header);
        const std::size_t got = modbus::reply_frame_length(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                                           std::size_t(bytes.size()));
        QCOMPARE(got, length == unsized ? modbus::unsized : std::size_t(length));
    }

    // The standard PDU rule a gateway's Modbus TCP replies are checked by.
    void pdu_length_data()
    {
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("byte_count");
        QTest::addColumn<int>("length");
        QTest::newRow("read holding, 52 bytes") << 0x03 << 52 << 54;
        QTest::newRow("read input, odd count taken as it is") << 0x04 << 3 << 5;
        QTest::newRow("read coils") << 0x01 << 1 << 3;
        QTest::newRow("read/write multiple") << 0x17 << 4 << 6;
        QTest::newRow("write single coil") << 0x05 << 0 << 5;
        QTest::newRow("write multiple registers") << 0x10 << 0 << 5;
        QTest::newRow("exception to anything") << 0x84 << 0 << 2;
        QTest::newRow("exception bit on its own") << 0x80 << 0 << 2;
        QTest::newRow("the drive's own write: as long as its request") << 0x78 << 0 << 0;
        QTest::newRow("read exception status is not sized") << 0x07 << 0 << 0;
    }
    void pdu_length()
    {
        QFETCH(int, function);
        QFETCH(int, byte_count);
        QFETCH(int, length);
        QCOMPARE(modbus::pdu_length(std::uint8_t(function), std::size_t(byte_count)), std::size_t(length));
    }

    // What each request puts on the line and which replies answer it: its
    // own function at its reply's length, or its exception, from its address.
    void request_reply_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("body");  // before the CRC; empty: not checked
        QTest::addColumn<int>("reply_length");  // 0: no reply can be sized
        QTest::addColumn<int>("new_address");   // -1: none
        QTest::newRow("poll") << bytes_of(modbus::poll_request(1)) << "01 03 00 00 00 1A" << 57 << -1;
        QTest::newRow("poll of one register") << bytes_of(modbus::poll_request(0x11, 1)) << "11 03 00 00 00 01" << 7
                                              << -1;
        QTest::newRow("poll of no register still brings one")
            << bytes_of(modbus::poll_request(1, 0)) << "01 03 00 00 00 00" << 7 << -1;
        QTest::newRow("poll of 200 registers cannot be answered")
            << bytes_of(modbus::poll_request(1, 200)) << "01 03 00 00 00 C8" << 0 << -1;
        QTest::newRow("speed 1000") << bytes_of(*modbus::write_request(modbus::kind_speed, 1, 1000))
                                    << "01 06 00 02 03 E8" << 8 << -1;
        QTest::newRow("pulse total -1") << bytes_of(*modbus::write_request(modbus::kind_pulse_total, 2, -1))
                                        << "02 78 FF FF FF FF" << 8 << -1;
        QTest::newRow("new address, answered from the old one")
            << bytes_of(*modbus::write_request(modbus::kind_device_address, 1, 5)) << "01 7A 00 00 00 05" << 8 << 5;
        QTest::newRow("a frame shorter than a request") << from_hex("01 03 00 00 00 1A") << "" << 0 << -1;
        QTest::newRow("a function the tool does not send") << with_reference_crc(from_hex("01 04 00 00 00 1A")) << ""
                                                           << 0 << -1;
    }
    void request_reply()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, body);
        QFETCH(int, reply_length);
        QFETCH(int, new_address);
        if (!body.isEmpty())
            QCOMPARE(to_hex(frame), to_hex(with_reference_crc(from_hex(body))));
        const auto *data = reinterpret_cast<const std::uint8_t *>(frame.constData());
        const auto request = modbus::Request::of(data, std::size_t(frame.size()));
        QCOMPARE(request.reply_length(), std::size_t(reply_length));
        const std::uint8_t address = data[0];
        const std::uint8_t function = data[1];
        const std::size_t length = std::size_t(reply_length);
        const bool sized = reply_length > 0;
        QCOMPARE(request.answered_by(address, function, length), sized);
        QCOMPARE(request.answered_by(address, modbus::exception_of(function), modbus::exception_length), sized);
        QVERIFY(!request.answered_by(address, modbus::exception_of(function), length));
        QVERIFY(!request.answered_by(address, function, length + 2));
        QVERIFY(!request.answered_by(std::uint8_t(address + 1), function, length));
        QVERIFY(!request.answered_by(address, std::uint8_t(function ^ 0x01), length));
        QCOMPARE(request.is_write(), frame.size() == 8 && modbus::is_write_function(function));
        if (new_address >= 0) {
            const auto write = modbus::write_request(modbus::kind_device_address, address, new_address);
            QVERIFY(write && write->new_address);
            QCOMPARE(int(*write->new_address), new_address);
        }
    }

    void refused_write_makes_no_request()
    {
        QVERIFY(!modbus::write_request(modbus::kind_speed, 1, 65536));
        QVERIFY(!modbus::write_request(modbus::send_kind_count, 1, 1));
    }

    void exception_names()
    {
        QCOMPARE(QString::fromLatin1(modbus::exception_meaning(0x02)), QStringLiteral("illegal data address"));
        QCOMPARE(QString::fromLatin1(modbus::exception_meaning(0x0B)),
                 QStringLiteral("gateway target device failed to respond"));
        QVERIFY(!modbus::exception_meaning(0x07));
        QVERIFY(!modbus::exception_meaning(0x00));
        QCOMPARE(int(modbus::refused_function(0x86)), 0x06);
        QVERIFY(!modbus::is_exception(0x7B));
    }
};

QTEST_APPLESS_MAIN(TestPdu)
#include "tst_pdu.moc"
