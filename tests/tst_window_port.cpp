#include "drive_answer.h"
#include "hex.h"
#include "line_trace.h"
#include "stale_look.h"
#include "window_rig.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Running, 1500 r/min, 24 V: a drive that answers.
QByteArray running_answer() { return drive_answer(registers_with({{2, 1500}, {16, 15000}, {17, 7848}})); }

// The text colour of every label that shows a value or explains one, and
// of the gear's stroke between two values.
QList<QColor> value_colours(Kestrune_v5_2 &window)
{
    static const QStringList shown = {
        "Label_motor_I", "Label_motor_T", "Label_motor_V", "Label_motor_pwm", "Label_motor_speed_current",
        "Label_drive_RunMode", "Label_drive_EN", "Label_drive_DIR", "Label_modbus_enable", "Label_modbus_EN",
        "Label_modbus_PU", "Label_modbus_speed", "Label_modbus_a", "Label_modbus_speed_start", "Label_speed_Kp",
        "Label_speed_Ki", "Label_position_Kp", "Label_modbus_save_flag", "Label_speed_feedforward",
        "Label_DIR_polarity", "Label_E_Gear_numerator", "LabelE_Gear_denominator", "Label_modbus_PU_total",
        "Label_speed_filter", "Label_position_forward", "Label_drive_RunMode_explain", "Label_drive_EN_explain",
        "Label_modbus_enable_explain", "Label_modbus_EN_explain", "Label_modbus_save_flag_explain",
        "Label_DIR_polarity_explain", "Label29"};
    QList<QColor> colours;
    for (const QString &name : shown)
        colours << window.findChild<QLabel *>(name)->palette().color(QPalette::WindowText);
    return colours;
}

bool all_stale(Kestrune_v5_2 &window)
{
    const QList<QColor> colours = value_colours(window);
    return std::all_of(colours.begin(), colours.end(),
                       [](const QColor &c) { return c == QColor(StaleLook::stale_text); });
}

// Where standard error goes while a window is made: a terminal, or a file.
class StandardErrorTo
{
public:
    explicit StandardErrorTo(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }
    ~StandardErrorTo() { restore(); }
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_;
};

} // namespace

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
        QCOMPARE(rig.in().session().readRegisterCount(), std::uint8_t(26));
        QCOMPARE(rig.in().read_cycle_interval_ms(), 100);
        // The form's checked option is the one a session without a window takes.
        QVERIFY(rig.window->findChild<QRadioButton *>(
                    QLatin1String(read_cycle_options[designed_read_cycle_option].button))->isChecked());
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
        // The closed list says why under the pointer, not only in its entry.
        QCOMPARE(rig.ui().COM_Combo->toolTip(),
                 QString("com1: last open failed: no such device: /nonexistent/kestrune-tty"));
        rig.ui().COM_Combo->setCurrentIndex(2);
        QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(rig.in().port().CommPort(), 3);
        QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("CLOSE COM"));
        QCOMPARE(rig.ui().COM_Combo->toolTip(), QString());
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

    // Started from a terminal, the tool says there once why a port did not
    // open; started from a menu (standard error a file or a journal) it does not.
    void open_failure_said_on_the_terminal_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::newRow("a terminal") << true;
        QTest::newRow("a file") << false;
    }
    void open_failure_said_on_the_terminal()
    {
        QFETCH(bool, terminal);
        PtyLine tty;
        QTemporaryFile file;
        QVERIFY(tty.ok() && file.open());
        StandardErrorTo redirect(terminal ? tty.slave() : file.handle());
        {
            WindowRig rig(false);
            QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton); // the same failure again
            QCOMPARE(rig.ui().OPEN_COM_Command->text(), QString("OPEN COM"));
        }
        redirect.restore();
        const QString said = QString::fromLocal8Bit(terminal ? tty.receive(200) : file.readAll());
        const QString line = "kestrune: com1 /nonexistent/kestrune-tty: open failed: no such device: "
                             "/nonexistent/kestrune-tty";
        QCOMPARE(said.count(line), terminal ? 1 : 0);
    }

    // The values stay where they were when the drive falls silent or the port
    // closes, in grey, and come back in their colours with the next answer;
    // the status texts stay the designed ones.
    void stale_values_look_stale_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("warning");
        QTest::newRow("the drive falls silent") << "silent" << "wait for driver singal";
        QTest::newRow("the operator closes the port") << "closed" << "cann't open the COM , check the COM ID";
        QTest::newRow("the adapter is pulled") << "lost" << "cann't open the COM , check the COM ID";
    }
    void stale_values_look_stale()
    {
        QFETCH(QString, cause);
        QFETCH(QString, warning);
        WindowRig rig;
        // Before the first answer the labels hold no values, and look as designed.
        const QList<QColor> designed = value_colours(*rig.window);
        QCOMPARE(designed.size(), 32);
        for (int i = 0; i < 5; ++i)
            rig.tick();
        QCOMPARE(value_colours(*rig.window), designed);
        rig.answer(running_answer());
        rig.tick();
        QCOMPARE(rig.ui().Label_waring_code_note->text(), QString("runing"));
        QCOMPARE(value_colours(*rig.window), designed);
        const QString speed = rig.ui().Label_modbus_speed->text();

        if (cause == "silent") {
            // Three polls in a row without an answer (the one above and
            // two more); the next poll finds the drive silent.
            for (int i = 0; i < 2; ++i)
                rig.tick();
            QCOMPARE(value_colours(*rig.window), designed);
            rig.tick();
        } else if (cause == "closed") {
            QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
            rig.tick();
        } else {
            rig.line.hang_up();
            QTRY_VERIFY_WITH_TIMEOUT((rig.in().byte_timer_ran_out(), rig.ui().OPEN_COM_Command->text() == "OPEN COM"),
                                     2000);
            rig.tick();
        }
        QVERIFY(all_stale(*rig.window));
        QCOMPARE(rig.ui().Label_modbus_speed->text(), speed);
        QCOMPARE(rig.ui().Label_waring_code_note->text(), warning);
        if (cause == "lost")
            return; // its return is the test below
        if (cause == "closed") {
            QTest::mouseClick(rig.ui().OPEN_COM_Command, Qt::LeftButton);
            rig.tick();
            QVERIFY(all_stale(*rig.window)); // open again, but nothing from the drive yet
        }
        rig.answer(running_answer());
        QCOMPARE(value_colours(*rig.window), designed);
    }

    // An adapter pulled and plugged back: the window opens the same device
    // again by itself, says so in the trace, and polls; values look stale
    // until its first answer. A port the operator closes stays closed.
    void lost_port_reopens_once_back()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("usb-Kestrune_Adapter_0001-if00-port0");
        auto first = std::make_unique<PtyLine>();
        QVERIFY(QFile::link(first->device, link));
        qputenv("KESTRUNE_COM1", link.toLocal8Bit());
        QTemporaryFile trace_file;
        QVERIFY(trace_file.open());
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(trace_file.fileName(), &error));
        Kestrune_v5_2 window(1, {&trace, nullptr});
        WindowTestAccess in(window);
        in.stop_read_cycle_timer();
        const QList<QColor> designed = value_colours(window);
        in.read_cycle_tick();
        QVERIFY(first->deliver(running_answer()));
        in.port_has_bytes();
        QCOMPARE(in.form().Label_motor_V->text(), QString("24"));

        first->hang_up();
        QTRY_VERIFY_WITH_TIMEOUT((in.byte_timer_ran_out(), in.form().OPEN_COM_Command->text() == "OPEN COM"), 2000);
        QVERIFY(all_stale(window));
        QVERIFY(in.waits_to_reopen());
        QCOMPARE(in.form().COM_Combo->toolTip(),
                 QString("com1: the device went away; it is opened again once it is back"));
        first.reset();

        // Back at the same path, as udev makes the by-id link again.
        PtyLine second;
        QFile::remove(link);
        QVERIFY(QFile::link(second.device, link));
        QTRY_COMPARE_WITH_TIMEOUT(in.form().OPEN_COM_Command->text(), QString("CLOSE COM"), 5000);
        QVERIFY(!in.waits_to_reopen());
        QVERIFY(in.form().Check_begin_read_modbus->isChecked());
        QVERIFY(all_stale(window));
        in.read_cycle_tick();
        QCOMPARE(to_hex(second.receive()), QString("01 03 00 00 00 1A C4 01"));
        QCOMPARE(in.form().Label_waring_code_note->text(), QString("wait for driver singal"));
        QVERIFY(second.deliver(running_answer()));
        in.port_has_bytes();
        QCOMPARE(value_colours(window), designed);

        QTest::mouseClick(in.form().OPEN_COM_Command, Qt::LeftButton);
        QCOMPARE(in.form().OPEN_COM_Command->text(), QString("OPEN COM"));
        QVERIFY(!in.waits_to_reopen());

        const QString traced = QString::fromUtf8(trace_file.readAll());
        QVERIFY2(traced.contains(QString("port com1 %1: closed: the device went away; it is opened again once it is back")
                                     .arg(link)),
                 qPrintable(traced));
        QVERIFY2(traced.contains(QString("port com1 %1: reopened: the device is back").arg(link)), qPrintable(traced));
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
