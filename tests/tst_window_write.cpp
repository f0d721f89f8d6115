#include "hex.h"
#include "window_rig.h"

#include <QtTest>

class TestWindowWrite : public QObject
{
    Q_OBJECT
private slots:
    void write_frames_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("frame");
        QTest::newRow("speed 1000") << 2 << "1000" << "01 06 00 02 03 E8 28 B4";
        QTest::newRow("speed -1") << 2 << "-1" << "01 06 00 02 FF FF 29 BA";
        QTest::newRow("speed 65535") << 2 << "65535" << "01 06 00 02 FF FF 29 BA";
        QTest::newRow("speed -32768") << 2 << "-32768" << "01 06 00 02 80 00 49 CA";
        QTest::newRow("speed 2.5") << 2 << "2.5" << "01 06 00 02 00 02 A9 CB";
        QTest::newRow("speed 3.5") << 2 << "3.5" << "01 06 00 02 00 04 29 C9";
        QTest::newRow("speed ' 12abc'") << 2 << " 12abc" << "01 06 00 02 00 0C 28 0F";
        QTest::newRow("modbus enable 1") << 0 << "1" << "01 06 00 00 00 01 48 0A";
        QTest::newRow("save 1") << 12 << "1" << "01 06 00 14 00 01 08 0E";
        QTest::newRow("speed filter 3") << 16 << "3" << "01 06 00 18 00 03 49 CC";
        QTest::newRow("pulse total -1") << 13 << "-1" << "01 78 FF FF FF FF A0 54";
        QTest::newRow("absolute position 100000") << 18 << "100000" << "01 7B 00 01 86 A0 D6 18";
        QTest::newRow("temperature 25") << 15 << "25" << "01 79 00 00 00 19 5D CA";
        QTest::newRow("device address 300") << 14 << "300" << "01 7A 00 00 00 2C D9 DD";
        // Refused: no byte goes out.
        QTest::newRow("speed 65536") << 2 << "65536" << "";
        QTest::newRow("speed 1e400") << 2 << "1e400" << "";
        QTest::newRow("pulse total 2147483648") << 13 << "2147483648" << "";
        QTest::newRow("device address -1") << 14 << "-1" << "";
        QTest::newRow("temperature -1") << 15 << "-1" << "";
        QTest::newRow("very long text") << 2 << QString(10000, '9') << "";
        // A box without a number would write 0.
        QTest::newRow("speed empty") << 2 << "" << "";
        QTest::newRow("speed abc") << 2 << "abc" << "";
        QTest::newRow("modbus enable blank") << 0 << "  " << "";
        QTest::newRow("speed typed 0") << 2 << "0" << "01 06 00 02 00 00 28 0A";
        QTest::newRow("speed '1 000'") << 2 << "1 000" << "01 06 00 02 03 E8 28 B4";
        // A new address 0 would leave the drive unreachable.
        QTest::newRow("device address 256") << 14 << "256" << "";
        QTest::newRow("device address 512") << 14 << "512" << "";
        QTest::newRow("device address 0") << 14 << "0" << "";
        QTest::newRow("device address empty") << 14 << "" << "";
    }
    void write_frames()
    {
        QFETCH(int, kind);
        QFETCH(QString, value);
        QFETCH(QString, frame);
        WindowRig rig;
        rig.ui().Combo_send_type->setCurrentIndex(kind);
        rig.ui().Text_send_data->setText(value);
        rig.ui().Command_modbus_send->click();
        QCOMPARE(to_hex(rig.tick()), frame);
        QVERIFY(!rig.in().state().send_request);
        // Refused values are marked on the box, and polling goes on either way.
        QCOMPARE(rig.ui().Text_send_data->toolTip().isEmpty(), !frame.isEmpty());
        QCOMPARE(to_hex(rig.tick()).mid(3, 2), QString("03"));
    }

    // Without a number the address box reads as 0, the broadcast to every
    // drive on the bus; only a typed 0 broadcasts. Polls keep the old rule.
    void address_box_without_a_number_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("poll");
        QTest::newRow("empty") << "" << "" << "00 03 00 00 00 1A C5 D0";
        QTest::newRow("letters") << "abc" << "" << "00 03 00 00 00 1A C5 D0";
        QTest::newRow("emoji") << "\U0001F600" << "" << "00 03 00 00 00 1A C5 D0";
        QTest::newRow("typed 0") << "0" << "00 06 00 02 03 E8 29 65" << "00 03 00 00 00 1A C5 D0";
        QTest::newRow("blank inside") << "1 0" << "0A 06 00 02 03 E8 29 CF" << "0A 03 00 00 00 1A C5 7A";
    }
    void address_box_without_a_number()
    {
        QFETCH(QString, address);
        QFETCH(QString, frame);
        QFETCH(QString, poll);
        WindowRig rig;
        rig.ui().Text_device_add->setText(address);
        rig.ui().Combo_send_type->setCurrentIndex(2);
        rig.ui().Text_send_data->setText("1000");
        rig.ui().Command_modbus_send->click();
        QCOMPARE(to_hex(rig.tick()), frame);
        QCOMPARE(rig.ui().Text_device_add->toolTip().isEmpty(), !frame.isEmpty());
        QCOMPARE(to_hex(rig.tick()), poll);
        // The refusal stays marked while the box still holds no number.
        QCOMPARE(rig.ui().Text_device_add->toolTip().isEmpty(), !frame.isEmpty());
    }

    void device_address_change_moves_the_polls()
    {
        WindowRig rig;
        rig.ui().Combo_send_type->setCurrentIndex(14);
        rig.ui().Text_send_data->setText("5");
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QCOMPARE(to_hex(rig.tick()), QString("01 7A 00 00 00 05 18 03"));
        QCOMPARE(rig.ui().Text_device_add->text(), QString(" 5"));
        QCOMPARE(to_hex(rig.tick()), QString("05 03 00 00 00 1A C5 85"));
    }

    // A new address that never reached the drive must not move the polls:
    // with the transmit queue full the write is skipped and the box keeps
    // the address the drive still answers at.
    void device_address_change_not_sent_leaves_the_box()
    {
        WindowRig rig;
        QVERIFY(rig.line.fill_towards_drive('\x55') > 0);
        rig.ui().Combo_send_type->setCurrentIndex(14);
        rig.ui().Text_send_data->setText("7");
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QVERIFY(rig.tick().isEmpty());
        QCOMPARE(rig.ui().Text_device_add->text(), QString("1"));
    }

    void clicks_between_ticks_give_one_write()
    {
        WindowRig rig;
        rig.ui().Combo_send_type->setCurrentIndex(2);
        rig.ui().Text_send_data->setText("7");
        rig.ui().Check_begin_read_modbus->setChecked(false);
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        rig.ui().Text_send_data->setText("1000"); // read when the request is built
        QCOMPARE(to_hex(rig.tick()), QString("01 06 00 02 03 E8 28 B4"));
        QVERIFY(rig.tick().isEmpty());
    }
};

QTEST_MAIN(TestWindowWrite)
#include "tst_window_write.moc"
