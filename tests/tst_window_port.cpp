#include "hex.h"
#include "window_rig.h"

#include <QtTest>

class TestWindowPort : public QObject
{
    Q_OBJECT
private slots:
    void startup_opens_com1_and_polls()
    {
        WindowRig rig;
        QVERIFY(rig.line.ok());
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"));
        QVERIFY(!rig.ui().COM_Combo->isEnabled());
        QCOMPARE(rig.ui().COM_Combo->currentText(), QString("com1"));
        QVERIFY(rig.ui().Check_begin_read_modbus->isChecked());
        QVERIFY(rig.ui().Check_begin_read_modbus->isEnabled());
        QCOMPARE(rig.in().state().read_reg_count, std::uint8_t(26));
        QCOMPARE(rig.in().read_cycle_interval_ms(), 100);
        QVERIFY(!rig.in().byte_timer_active()); // nothing received, nothing to time
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("label"));
        QCOMPARE(rig.ui().Combo_send_type->currentIndex(), 0);

        QCOMPARE(to_hex(rig.tick()), QString("01 03 00 00 00 1A C4 01"));
        QCOMPARE(rig.in().read_cycle_interval_ms(), 50);
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("wait for driver singal"));
        QCOMPARE(to_hex(rig.tick()), QString("01 03 00 00 00 1A C4 01"));
    }

    void read_cycle_follows_caption_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("interval");
        QTest::newRow("0.05s") << "Option_100ms" << 50;
        QTest::newRow("0.1s") << "Option_200ms" << 100;
        QTest::newRow("0.2s") << "Option_500ms" << 200;
        QTest::newRow("0.5s") << "Option_1s" << 500;
    }
    void read_cycle_follows_caption()
    {
        QFETCH(QString, option);
        QFETCH(int, interval);
        WindowRig rig;
        rig->findChild<QRadioButton *>(option)->setChecked(true);
        rig.ui().Check_begin_read_modbus->setChecked(false);
        QVERIFY(rig.tick().isEmpty()); // nothing sent, cycle still applied
        QCOMPARE(rig.in().read_cycle_interval_ms(), interval);
    }

    void poll_address_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("frame"); // empty: refused, nothing sent
        QTest::newRow("1") << "1" << "01 03 00 00 00 1A C4 01";
        QTest::newRow("255") << "255" << "FF 03 00 00 00 1A D1 DF";
        QTest::newRow("typed 0") << "0" << "00 03 00 00 00 1A C5 D0";
        // Only a whole number: the receiver takes no other, and "0x01" or a
        // box without a number would read as 0.
        QTest::newRow("not a number") << "abc" << "";
        QTest::newRow("0x01") << "0x01" << "";
        QTest::newRow("2.5") << "2.5" << "";
        QTest::newRow("254.6") << "254.6" << "";
        QTest::newRow("300") << "300" << "";
        QTest::newRow("-1") << "-1" << "";
        QTest::newRow("1e10") << "1e10" << "";
    }
    void poll_address()
    {
        QFETCH(QString, text);
        QFETCH(QString, frame);
        WindowRig rig;
        rig.ui().Text_device_add->setText(text);
        QCOMPARE(to_hex(rig.tick()), frame);
        // A refused address is marked on the box until a frame goes out again.
        QCOMPARE(rig.ui().Text_device_add->toolTip().isEmpty(), !frame.isEmpty());
        rig.ui().Text_device_add->setText("1");
        QCOMPARE(to_hex(rig.tick()), QString("01 03 00 00 00 1A C4 01"));
        QVERIFY(rig.ui().Text_device_add->toolTip().isEmpty());
    }

    void missing_port_starts_closed()
    {
        WindowRig rig(false);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"));
        QVERIFY(rig.ui().COM_Combo->isEnabled());
        QCOMPARE(rig.ui().COM_Combo->currentText(), QString("com1"));
        QVERIFY(!rig.ui().Check_begin_read_modbus->isChecked());
        QVERIFY(!rig.ui().Check_begin_read_modbus->isEnabled());
        rig.in().read_cycle_tick();
        rig.in().byte_timer_ran_out();
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("cann't open the COM , check the COM ID"));
        // The warning keeps its one text; the entry's tooltip says why.
        QTRY_COMPARE(rig.ui().COM_Combo->itemData(0, Qt::ToolTipRole).toString(),
                 QString("/nonexistent/kestrune-tty\nlast open failed: no such device: /nonexistent/kestrune-tty"));
    }

    void button_closes_and_reopens()
    {
        WindowRig rig;
        rig.tick();
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"));
        QVERIFY(!rig.ui().Check_begin_read_modbus->isEnabled());
        QVERIFY(rig.tick().isEmpty());
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("cann't open the COM , check the COM ID"));
        // Send on a closed port is dropped without failing the tick.
        rig.ui().Command_modbus_send->click();
        QVERIFY(rig.tick().isEmpty());

        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"));
        QVERIFY(rig.ui().Check_begin_read_modbus->isChecked());
        QCOMPARE(to_hex(rig.tick()), QString("01 03 00 00 00 1A C4 01"));
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("wait for driver singal"));
    }

    void failed_open_then_other_port()
    {
        WindowRig rig(false);
        PtyLine com3;
        qputenv("KESTRUNE_COM3", com3.device.toLocal8Bit());
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton); // com1 still missing
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"));
        rig.ui().COM_Combo->setCurrentIndex(2);
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.in().port().CommPort(), 3);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"));
        rig.in().read_cycle_tick();
        QCOMPARE(to_hex(com3.receive()), QString("01 03 00 00 00 1A C4 01"));
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("wait for driver singal"));
        qunsetenv("KESTRUNE_COM3");
    }

    // Found gone by a read, or by the next poll's write with the event loop
    // left to show it.
    void unplugged_adapter_shows_closed_port_data()
    {
        QTest::addColumn<bool>("found_by_write");
        QTest::newRow("a read") << false;
        QTest::newRow("a write") << true;
    }
    void unplugged_adapter_shows_closed_port()
    {
        QFETCH(bool, found_by_write);
        WindowRig rig;
        rig.tick();
        rig.line.hang_up();
        if (found_by_write) {
            rig.in().read_cycle_tick();
            QTRY_COMPARE_WITH_TIMEOUT(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"), 2000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT((rig.in().byte_timer_ran_out(), rig.ui().OPEN_COM_Command->text() == "OPEN COM"), 2000);
        }
        QVERIFY(rig.ui().COM_Combo->isEnabled());
        QVERIFY(!rig.ui().Check_begin_read_modbus->isChecked());
        QVERIFY(!rig.ui().Check_begin_read_modbus->isEnabled());
        rig.in().read_cycle_tick();
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("cann't open the COM , check the COM ID"));
    }

    // Real timers: the window polls by itself, on the cycle the options
    // choose; the interval the timer takes is the cycle, whatever the machine's load.
    void polls_on_the_running_timer()
    {
        PtyLine line;
        qputenv("KESTRUNE_COM1", line.device.toLocal8Bit());
        Kestrune_v5_2 window;
        WindowTestAccess in(window);
        const QByteArray poll = from_hex("01 03 00 00 00 1A C4 01");
        QByteArray got;
        const auto polls_came = [&](int n) {
            return QTest::qWaitFor([&] { return (got += line.receive(0, 0)).size() >= n * poll.size(); }, 5000);
        };
        QVERIFY(polls_came(5));
        QCOMPARE(got, poll.repeated(int(got.size() / poll.size())));
        QCOMPARE(in.read_cycle_interval_ms(), 50);

        in.form().Option_1s->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(in.read_cycle_interval_ms(), 500, 5000);
        got.clear();
        QVERIFY(polls_came(1));
        QCOMPARE(got, poll);
    }
};

QTEST_MAIN(TestWindowPort)
#include "tst_window_port.moc"
