#include "crc16.h"
#include "hex.h"
#include "reference_crc.h"
#include "transmitter.h"

#include <QRandomGenerator>
#include <QtTest>

class TestCrc16 : public QObject
{
    Q_OBJECT
private slots:
    void tables_begin_as_published()
    {
        const quint8 hi[] = {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
        const quint8 lo[] = {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(modbus::CRC16_table_hi(i), hi[i]);
            QCOMPARE(modbus::CRC16_table_lo(i), lo[i]);
        }
    }

    void frame_crc_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("crc");
        QTest::newRow("nothing added") << QByteArray() << "FF FF";
        QTest::newRow("single 01") << from_hex("01") << "7E 80";
        QTest::newRow("poll to 1") << from_hex("01 03 00 00 00 1A") << "C4 01";
        QTest::newRow("poll to 0") << from_hex("00 03 00 00 00 1A") << "C5 D0";
        QTest::newRow("check value") << QByteArray("123456789") << "37 4B";
    }
    void frame_crc()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, crc);
        QByteArray line;
        modbus::ModbusTransmitter tx([&](std::uint8_t b) { line.append(static_cast<char>(b)); });
        tx.begin_frame();
        for (char c : bytes)
            tx.send_byte(static_cast<std::uint8_t>(c));
        tx.send_crc();
        QCOMPARE(to_hex(line), to_hex(bytes + from_hex(crc)));
    }

    void agrees_with_bitwise_form()
    {
        QRandomGenerator random(42);
        for (int n = 0; n < 500; ++n) {
            QByteArray bytes(random.bounded(1, 64), Qt::Uninitialized);
            for (char &c : bytes)
                c = static_cast<char>(random.bounded(256));
            std::uint8_t hi = modbus::crc_start, lo = modbus::crc_start;
            for (char c : bytes)
                modbus::crc16_step(static_cast<std::uint8_t>(c), hi, lo);
            const quint16 r = reference_crc(bytes);
            QCOMPARE(hi, static_cast<std::uint8_t>(r & 0xFF));
            QCOMPARE(lo, static_cast<std::uint8_t>(r >> 8));
        }
    }
};

QTEST_APPLESS_MAIN(TestCrc16)
#include "tst_crc16.moc"
