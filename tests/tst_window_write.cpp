#include "hex.h"
#include "reference_crc.h"
#include "requests.h"
#include "window_rig.h"

#include <QtTest>

namespace {

const QString poll_to_1 = "01 03 00 00 00 1A C4 01";
const QString speed_1000 = "01 06 00 02 03 E8 28 B4";

// A marked box is drawn in the refusal's colour.
bool marked(const QLineEdit *box) { return box->palette().color(QPalette::Base) == QColor(255, 176, 176); }

} // namespace

class TestWindowWrite : public QObject
{
    Q_OBJECT
private slots:
    // What the boxes hold and what goes out: a write only from boxes that
    // hold a number and blanks, else nothing and the box that refused it
    // marked; the poll after it by the same address rule.
    void typed_texts_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("frame");   // empty: nothing sent
        QTest::addColumn<QString>("refused"); // the box marked: "address", "data" or ""
        QTest::addColumn<QString>("poll");    // the tick after
        const int speed = modbus::kind_speed;
        QTest::newRow("speed 1000") << "1" << speed << "1000" << speed_1000 << "" << poll_to_1;
        QTest::newRow("speed -1") << "1" << speed << "-1" << "01 06 00 02 FF FF 29 BA" << "" << poll_to_1;
        QTest::newRow("speed 65535") << "1" << speed << "65535" << "01 06 00 02 FF FF 29 BA" << "" << poll_to_1;
        QTest::newRow("speed -32768") << "1" << speed << "-32768" << "01 06 00 02 80 00 49 CA" << "" << poll_to_1;
        QTest::newRow("speed 2.5 to even") << "1" << speed << "2.5" << "01 06 00 02 00 02 A9 CB" << "" << poll_to_1;
        QTest::newRow("speed 3.5 to even") << "1" << speed << "3.5" << "01 06 00 02 00 04 29 C9" << "" << poll_to_1;
        QTest::newRow("speed 12.5 to even") << "1" << speed << "12.5" << "01 06 00 02 00 0C 28 0F" << "" << poll_to_1;
        QTest::newRow("speed exponent 1e3") << "1" << speed << "1e3" << speed_1000 << "" << poll_to_1;
        QTest::newRow("speed blanks around") << "1" << speed << "  1000 " << speed_1000 << "" << poll_to_1;
        QTest::newRow("speed typed 0") << "1" << speed << "0" << "01 06 00 02 00 00 28 0A" << "" << poll_to_1;
        QTest::newRow("modbus enable 1") << "1" << 0 << "1" << "01 06 00 00 00 01 48 0A" << "" << poll_to_1;
        QTest::newRow("save 1") << "1" << 12 << "1" << "01 06 00 14 00 01 08 0E" << "" << poll_to_1;
        QTest::newRow("speed filter 3") << "1" << 16 << "3" << "01 06 00 18 00 03 49 CC" << "" << poll_to_1;
        QTest::newRow("pulse total -1") << "1" << 13 << "-1" << "01 78 FF FF FF FF A0 54" << "" << poll_to_1;
        QTest::newRow("absolute position 100000")
            << "1" << 18 << "100000" << "01 7B 00 01 86 A0 D6 18" << "" << poll_to_1;
        QTest::newRow("temperature 25") << "1" << 15 << "25" << "01 79 00 00 00 19 5D CA" << "" << poll_to_1;
        QTest::newRow("device address 300 wraps to 44")
            << "1" << 14 << "300" << "01 7A 00 00 00 2C D9 DD" << "" << "2C 03 00 00 00 1A C2 7C";
        // More than a number: its leading number is not what was typed.
        QTest::newRow("modbus enable 0x1 would write 0") << "1" << 0 << "0x1" << "" << "data" << poll_to_1;
        QTest::newRow("speed 12abc") << "1" << speed << " 12abc" << "" << "data" << poll_to_1;
        QTest::newRow("speed 1,5") << "1" << speed << "1,5" << "" << "data" << poll_to_1;
        QTest::newRow("speed 1 2 3") << "1" << speed << "1 2 3" << "" << "data" << poll_to_1;
        QTest::newRow("speed 1 000") << "1" << speed << "1 000" << "" << "data" << poll_to_1;
        QTest::newRow("speed 1e") << "1" << speed << "1e" << "" << "data" << poll_to_1;
        // No number: an empty box would write 0.
        QTest::newRow("speed empty") << "1" << speed << "" << "" << "data" << poll_to_1;
        QTest::newRow("speed abc") << "1" << speed << "abc" << "" << "data" << poll_to_1;
        QTest::newRow("modbus enable blank") << "1" << 0 << "  " << "" << "data" << poll_to_1;
        // Out of the parameter's range.
        QTest::newRow("speed 65536") << "1" << speed << "65536" << "" << "data" << poll_to_1;
        QTest::newRow("speed 1e400") << "1" << speed << "1e400" << "" << "data" << poll_to_1;
        QTest::newRow("pulse total 2147483648") << "1" << 13 << "2147483648" << "" << "data" << poll_to_1;
        QTest::newRow("device address -1") << "1" << 14 << "-1" << "" << "data" << poll_to_1;
        QTest::newRow("temperature -1") << "1" << 15 << "-1" << "" << "data" << poll_to_1;
        QTest::newRow("very long number") << "1" << speed << QString(10000, '9') << "" << "data" << poll_to_1;
        // A new address 0 would leave the drive unreachable.
        QTest::newRow("device address 256") << "1" << 14 << "256" << "" << "data" << poll_to_1;
        QTest::newRow("device address 0") << "1" << 14 << "0" << "" << "data" << poll_to_1;
        QTest::newRow("device address empty") << "1" << 14 << "" << "" << "data" << poll_to_1;
        // The address box: a whole number 0..255, nothing else.
        QTest::newRow("address after a change") << " 5" << speed << "1000" << "05 06 00 02 03 E8 29 30" << ""
                                                << "05 03 00 00 00 1A C5 85";
        QTest::newRow("address exponent") << "1e1" << speed << "1000" << "0A 06 00 02 03 E8 29 CF" << ""
                                          << "0A 03 00 00 00 1A C5 7A";
        QTest::newRow("address typed 0 broadcasts")
            << "0" << speed << "1000" << "00 06 00 02 03 E8 29 65" << "" << "00 03 00 00 00 1A C5 D0";
        QTest::newRow("address 0x01 would broadcast") << "0x01" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address 2.5 would round") << "2.5" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address 254.6 would round") << "254.6" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address 1 0") << "1 0" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address 12abc") << "12abc" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address 300") << "300" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address -1") << "-1" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address empty") << "" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address letters") << "abc" << speed << "1000" << "" << "address" << "";
        QTest::newRow("address emoji") << "\U0001F600" << speed << "1000" << "" << "address" << "";
        // Both boxes wrong: the address is named first, and nothing goes out.
        QTest::newRow("both wrong") << "0x01" << 0 << "0x1" << "" << "address" << "";
    }
    void typed_texts()
    {
        QFETCH(QString, address);
        QFETCH(int, kind);
        QFETCH(QString, value);
        QFETCH(QString, frame);
        QFETCH(QString, refused);
        QFETCH(QString, poll);
        WindowRig rig;
        rig.ui().Text_device_add->setText(address);
        rig.ui().Combo_send_type->setCurrentIndex(kind);
        rig.ui().Text_send_data->setText(value);
        rig.ui().Command_modbus_send->click();
        QCOMPARE(to_hex(rig.tick()), frame);
        QVERIFY(!rig.in().session().writePending());
        QCOMPARE(!rig.ui().Text_device_add->toolTip().isEmpty(), refused == "address");
        QCOMPARE(!rig.ui().Text_send_data->toolTip().isEmpty(), refused == "data");
        // Polling goes on by the same address rule, and its mark stays while
        // the box is as it was.
        QCOMPARE(to_hex(rig.tick()), poll);
        QCOMPARE(!rig.ui().Text_device_add->toolTip().isEmpty(), refused == "address");
    }

    void refusals_say_why_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("why");
        QTest::newRow("out of range") << "1" << int(modbus::kind_speed) << "70000"
                                      << "Value out of range for this parameter (-32768 to 65535); not sent";
        QTest::newRow("more than a number")
            << "1" << int(modbus::kind_speed) << "1,5"
            << "Only one decimal number may stand in the box (no letters, commas or blanks inside it); not sent";
        QTest::newRow("no number") << "1" << int(modbus::kind_speed) << "" << "No number in the box; not sent";
        QTest::newRow("address") << "2.5" << int(modbus::kind_speed) << "1"
                                 << "Address must be a whole decimal number 0 to 255; nothing is sent";
        QTest::newRow("no address") << "" << int(modbus::kind_speed) << "1" << "No address in the box; nothing is sent";
    }
    void refusals_say_why()
    {
        QFETCH(QString, address);
        QFETCH(int, kind);
        QFETCH(QString, value);
        QFETCH(QString, why);
        WindowRig rig;
        rig.ui().Text_device_add->setText(address);
        rig.ui().Combo_send_type->setCurrentIndex(kind);
        rig.ui().Text_send_data->setText(value);
        rig.ui().Command_modbus_send->click();
        QVERIFY(rig.tick().isEmpty());
        QLineEdit *box = address == "1" ? rig.ui().Text_send_data : rig.ui().Text_device_add;
        QCOMPARE(box->toolTip(), why);
        QVERIFY(marked(box));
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
    // with the transmit queue full the write is skipped, the box keeps the
    // address the drive still answers at, and the data box says so.
    void device_address_change_not_sent_leaves_the_box()
    {
        WindowRig rig;
        QVERIFY(rig.line.fill_towards_drive('\x55') > 0);
        rig.ui().Combo_send_type->setCurrentIndex(14);
        rig.ui().Text_send_data->setText("7");
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QVERIFY(rig.tick().isEmpty());
        QCOMPARE(rig.ui().Text_device_add->text(), QString("1"));
        QCOMPARE(rig.ui().Text_send_data->toolTip(), QString("The port's transmit queue is full; not sent"));
    }

    // A second Send before the tick would replace the first write unseen:
    // Send is off, with a tooltip, until the write has gone out.
    void pending_write_holds_send()
    {
        WindowRig rig;
        QPushButton *send = rig.ui().Command_modbus_send;
        QVERIFY(send->isEnabled());
        QVERIFY(send->toolTip().isEmpty());
        rig.ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        rig.ui().Text_send_data->setText("100");
        QTest::mouseClick(send, Qt::LeftButton);
        QVERIFY(!send->isEnabled());
        QVERIFY(send->toolTip().contains("waits for the next read cycle"));
        QSignalSpy clicks(send, &QPushButton::clicked);
        QTest::mouseClick(send, Qt::LeftButton);
        QCOMPARE(clicks.count(), 0);
        QCOMPARE(to_hex(rig.tick()), QString("01 06 00 02 00 64 29 E1"));
        // Gone out: Send is as designed again, and the next write follows.
        QVERIFY(send->isEnabled());
        QVERIFY(send->toolTip().isEmpty());
        rig.ui().Combo_send_type->setCurrentIndex(modbus::kind_acceleration);
        rig.ui().Text_send_data->setText("200");
        QTest::mouseClick(send, Qt::LeftButton);
        QCOMPARE(to_hex(rig.tick()), QString("01 06 00 03 00 C8 78 5C"));
        QCOMPARE(to_hex(rig.tick()), poll_to_1);
    }

    // Greying a focused Send must not hand the keyboard to the next box,
    // where the operator's next keys would change an address or a value.
    void pending_write_moves_no_focus()
    {
        WindowRig rig;
        rig.window->show();
        rig.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
        QPushButton *send = rig.ui().Command_modbus_send;
        send->setFocus();
        QVERIFY(send->hasFocus());
        QTest::keyClick(send, Qt::Key_Space);
        QVERIFY(!send->isEnabled());
        QCOMPARE(rig.window->focusWidget(), nullptr);
        QTest::keyClick(rig.window.get(), Qt::Key_5);
        QCOMPARE(rig.ui().Text_device_add->text(), QString("1"));
        QCOMPARE(rig.ui().Text_send_data->text(), QString("1"));
        QCOMPARE(rig.tick().size(), 8);
        QVERIFY(send->hasFocus());
    }

    // The drive's verdict on a write stays on the data box until the next Send.
    void write_outcome_marks_the_data_box_data()
    {
        QTest::addColumn<QString>("reply"); // from the drive; empty: none
        QTest::addColumn<QString>("mark");
        QTest::newRow("slave device failure") << "01 86 04"
                                              << "The drive refused the write: slave device failure (exception 04)";
        QTest::newRow("illegal data value") << "01 86 03"
                                            << "The drive refused the write: illegal data value (exception 03)";
        QTest::newRow("illegal function") << "01 86 01"
                                          << "The drive refused the write: illegal function (exception 01)";
        QTest::newRow("undefined code") << "01 86 2A"
                                        << "The drive refused the write: a code Modbus does not define (exception 2A)";
        QTest::newRow("no answer") << "" << "No answer from the drive to this write; it may not have been carried out";
        QTest::newRow("echo") << "01 06 00 02 00 64 29 E1" << "";
        // A poll's exception says nothing about the write.
        QTest::newRow("exception to a poll") << "01 83 02" << "No answer from the drive to this write; it may not have been carried out";
    }
    void write_outcome_marks_the_data_box()
    {
        QFETCH(QString, reply);
        QFETCH(QString, mark);
        WindowRig rig;
        rig.idle();
        rig.ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        rig.ui().Text_send_data->setText("100");
        rig.ui().Command_modbus_send->click();
        QCOMPARE(to_hex(rig.tick()), QString("01 06 00 02 00 64 29 E1"));
        QByteArray bytes = from_hex(reply);
        if (bytes.size() == 3)
            bytes = with_reference_crc(bytes);
        if (!bytes.isEmpty())
            rig.answer(bytes);
        QCOMPARE(to_hex(rig.tick()), poll_to_1); // its read cycle is over
        QCOMPARE(rig.ui().Text_send_data->toolTip(), mark);
        QCOMPARE(marked(rig.ui().Text_send_data), !mark.isEmpty());
        // Polls leave it; the next Send clears it.
        QCOMPARE(to_hex(rig.tick()), poll_to_1);
        QCOMPARE(rig.ui().Text_send_data->toolTip(), mark);
        rig.ui().Command_modbus_send->click();
        QVERIFY(rig.ui().Text_send_data->toolTip().isEmpty());
    }

    // Nothing can reach the drive through a closed port: said at the press,
    // and at the tick for a write pending when the port went.
    void write_on_a_closed_port()
    {
        WindowRig rig;
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"));
        rig.ui().Text_send_data->setText("100");
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QCOMPARE(rig.ui().Text_send_data->toolTip(), QString("Port closed; not sent"));
        QVERIFY(rig.ui().Command_modbus_send->isEnabled());
        QVERIFY(!rig.in().session().writePending());
        QVERIFY(rig.tick().isEmpty());

        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"));
        QTest::mouseClick(rig.ui().Command_modbus_send, Qt::LeftButton);
        QVERIFY(rig.ui().Text_send_data->toolTip().isEmpty());
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QVERIFY(rig.tick().isEmpty());
        QCOMPARE(rig.ui().Text_send_data->toolTip(), QString("Port closed; not sent"));
        QVERIFY(rig.ui().Command_modbus_send->isEnabled());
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
        QCOMPARE(to_hex(rig.tick()), speed_1000);
        QVERIFY(rig.tick().isEmpty());
    }
};

QTEST_MAIN(TestWindowWrite)
#include "tst_window_write.moc"
