#include "drive_answer.h"
#include "hex.h"
#include "line_trace.h"
#include "requests.h"
#include "trace_accounting.h"
#include "window_rig.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <atomic>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

class TestWindowReceive : public QObject
{
    Q_OBJECT
private slots:
    void split_answer_decoded_and_plotted_once()
    {
        WindowRig rig;
        rig.idle(); // leaves the startup state
        const QByteArray answer = drive_answer(registers_with({{2, 1500}, {16, 987}, {17, 7848}}));
        QCOMPARE(answer.size(), 57);
        rig.answer(answer.left(20));
        rig.answer(answer.mid(20, 20));
        QCOMPARE(rig.chart().chart_x, std::int16_t(0));
        rig.answer(answer.mid(40));
        QCOMPARE(rig.chart().chart_x, std::int16_t(1));
        QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("1500"));
        QCOMPARE(rig.ui().Label_motor_speed_current->text(), QString("98.7"));
        QCOMPARE(rig.ui().Label_motor_V->text(), QString("24"));
        QCOMPARE(rig.chart().prev_wave_4, std::int16_t(7848));
        QCOMPARE(rig.chart().prev_wave_3, std::int16_t(987));
        rig.idle();
        QCOMPARE(rig.chart().chart_x, std::int16_t(1));
    }

    // "|" is the byte timer running out (a quiet line), "," a wake-up of
    // the line that finds bytes.
    void line_traces_data()
    {
        QTest::addColumn<QString>("trace");
        QTest::addColumn<int>("decodes");
        const QString good = to_hex(drive_answer(registers_with({{2, 1500}})));
        const QString second = to_hex(drive_answer(registers_with({{2, 7}})));
        QTest::newRow("quiet line inside") << good.left(90) + "|" + good.mid(90) << 0;
        QTest::newRow("pauses inside, none too long") << good.left(90) + "," + good.mid(90, 30) + "," + good.mid(120) << 1;
        QTest::newRow("wrong CRC") << good.left(good.size() - 2) + "00" << 0;
        QTest::newRow("two frames back to back") << good + " " + second << 2;
        QTest::newRow("two frames, a pause between") << good + "," + second << 2;
        QTest::newRow("two frames, a quiet line between") << good + "|" + second << 2;
        QTest::newRow("other address") << to_hex(drive_answer(registers_with({}), 2)) << 0;
        QTest::newRow("exception response") << "01 83 02 C0 F1" << 0;
        QTest::newRow("write echo then answer") << "01 06 00 02 03 E8 28 B4," + good << 1;
        QTest::newRow("short answer passes but is not shown") << to_hex(drive_answer(QVector<int>(24, 9))) << 0;
    }
    void line_traces()
    {
        QFETCH(QString, trace);
        QFETCH(int, decodes);
        WindowRig rig;
        const QString design_speed = rig.ui().Label_modbus_speed->text();
        const QStringList parts = trace.split('|');
        for (int i = 0; i < parts.size(); ++i) {
            if (i > 0)
                rig.idle();
            for (const QString &chunk : parts[i].split(',', Qt::SkipEmptyParts))
                rig.answer(from_hex(chunk));
        }
        rig.idle();
        QCOMPARE(int(rig.chart().chart_x), decodes);
        if (decodes == 0)
            QCOMPARE(rig.ui().Label_modbus_speed->text(), design_speed);
    }

    // Noise on the line is no frame, even when it opens like one, and the
    // next answer after it is decoded.
    void noise_burst_then_answer()
    {
        WindowRig rig;
        rig.idle();
        QRandomGenerator random(7);
        QByteArray noise = from_hex("01 03 34");
        while (noise.size() < 5000)
            noise.append(static_cast<char>(random.bounded(256)));
        for (int at = 0; at < noise.size(); at += 1000)
            rig.answer(noise.mid(at, 1000));
        rig.idle();
        QCOMPARE(rig.chart().chart_x, std::int16_t(0));
        QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("0"));
        rig.answer(drive_answer(registers_with({{2, 1500}})));
        QCOMPARE(rig.chart().chart_x, std::int16_t(1));
        QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("1500"));
    }

    // A flood much larger than the tool takes per wake-up: what the kernel
    // still holds when it ends is taken within a second of wake-ups spaced
    // by the flood rest, and the next answer decodes.
    void flood_then_answer()
    {
        WindowRig rig;
        QByteArray flood(4 << 20, '\x01');
        QThread *writer = QThread::create([&] { rig.line.send(flood); });
        writer->start();
        while (!writer->isFinished())
            rig.in().port_has_bytes();
        writer->wait();
        delete writer;
        int wakes = 0;
        while (rig.in().port().InBufferCount() > 0 && wakes < 1000)
            rig.in().port_has_bytes(), ++wakes;
        QVERIFY2(wakes * SerialPortControl::flood_rest_ms <= 1000, qPrintable(QString::number(wakes)));
        rig.idle();
        rig.answer(drive_answer(registers_with({{2, 1500}})));
        QCOMPARE(rig.chart().chart_x, std::int16_t(1));
    }

    // A restart against a drive still answering: answers of the last run
    // wait at open, and the answers to this run's polls come every 20 ms
    // with no quiet line between. The stale ones are read and judged at
    // open; the first answer to the first poll is decoded, and every one
    // after it, each as it comes; every byte read has its verdict.
    void restart_against_an_answering_drive()
    {
        QTemporaryDir dir;
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(dir.filePath("line.log"), &error));
        QByteArray waiting;
        for (int i = 0; i < 80; ++i)
            waiting += drive_answer(registers_with({{2, 111}}));
        waiting += drive_answer(registers_with({{2, 111}})).left(20);
        WindowRig rig(true, WindowDiagnostics{&trace, nullptr}, waiting);
        for (int i = 1; i <= 5; ++i) {
            QCOMPARE(rig.tick().size(), 8);
            rig.answer(drive_answer(registers_with({{2, 200 + i}})));
            QCOMPARE(int(rig.chart().chart_x), i);
            QCOMPARE(rig.ui().Label_modbus_speed->text(), QString::number(200 + i));
        }
        rig.ui().OPEN_COM_Command->click();
        const QStringList events = trace_events(dir.filePath("line.log"));
        const TraceAccounting accounting(events);
        QCOMPARE(accounting.bytes_judged, accounting.bytes_read);
        QCOMPARE(events.filter("from before the first request").size(), 1);
        QVERIFY(events.filter("from before the first request")[0].endsWith(QString("%1 bytes ignored").arg(waiting.size())));
    }

    // The window closing, by its button or by going away, judges what the
    // receiver still holds: the trace ends with every byte it read accounted for.
    void closing_judges_what_is_held_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("the button") << false;
        QTest::newRow("the window destroyed") << true;
    }
    void closing_judges_what_is_held()
    {
        QFETCH(bool, destroyed);
        QTemporaryDir dir;
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(dir.filePath("line.log"), &error));
        {
            WindowRig rig(true, WindowDiagnostics{&trace, nullptr});
            QCOMPARE(rig.tick().size(), 8);
            rig.answer(drive_answer(registers_with({{2, 100}})).left(30));
            if (destroyed)
                rig.window.reset();
            else
                rig.ui().OPEN_COM_Command->click();
        }
        const QStringList events = trace_events(dir.filePath("line.log"));
        const TraceAccounting accounting(events);
        QCOMPARE(accounting.bytes_read, 30);
        QCOMPARE(accounting.bytes_judged, accounting.bytes_read);
    }

    // An answer that ran into the next read cycle holds that cycle's poll
    // until it has ended on a frame boundary; the look for the held poll's
    // answer is armed when it goes, and its answer is taken when it comes,
    // with no tick.
    void look_for_the_reply_outlives_a_read_on_a_frame_boundary()
    {
        WindowRig rig;
        rig.idle();
        const QByteArray late = drive_answer(registers_with({{2, 301}}));
        QCOMPARE(rig.tick().size(), 8);
        rig.answer(late.left(30));
        int polls = 0;
        QObject::connect(rig.window.get(), &Kestrune_v5_2::frameSent, [&](const QByteArray &, bool) { ++polls; });
        QCOMPARE(rig.tick().size(), 0);
        rig.answer(late.mid(30));
        QCOMPARE(int(rig.chart().chart_x), 1);
        QTRY_COMPARE(polls, 1);
        QCOMPARE(rig.line.receive_bytes(8).size(), 8);
        QVERIFY(rig.line.deliver(drive_answer(registers_with({{2, 302}}))));
        QTRY_COMPARE(int(rig.chart().chart_x), 2);
        QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("302"));
    }

    // Each verdict is handed out as a value: a slot of answerDecoded that
    // sends a poll (and so takes new reports) leaves the answers of the
    // same read to be shown, each once.
    void answers_of_one_read_survive_a_slot_that_polls()
    {
        WindowRig rig;
        rig.idle();
        int shown = 0;
        QObject::connect(rig.window.get(), &Kestrune_v5_2::answerDecoded, [&](const modbus::FrameReport &) {
            ++shown;
            rig.in().read_cycle_tick();
        });
        rig.tick();
        rig.answer(drive_answer(registers_with({{2, 401}})) + drive_answer(registers_with({{2, 402}}))
                   + drive_answer(registers_with({{2, 403}})));
        QCOMPARE(shown, 3);
        QCOMPARE(int(rig.chart().chart_x), 3);
        QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("403"));
    }

    // A reopen starts as the first open did: what waits on the port then is
    // stale, on the same device or another, and a write left open on the
    // last one is not acknowledged by a copy waiting on the next.
    void reopen_data()
    {
        QTest::addColumn<bool>("another_device");
        QTest::newRow("the same device") << false;
        QTest::newRow("another device") << true;
    }
    void reopen()
    {
        QFETCH(bool, another_device);
        QTemporaryDir dir;
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(dir.filePath("line.log"), &error));
        WindowRig rig(true, WindowDiagnostics{&trace, nullptr});
        PtyLine other;
        QVERIFY(other.ok());
        PtyLine &next = another_device ? other : rig.line;
        rig.idle();
        rig.tick();
        rig.answer(drive_answer(registers_with({{2, 501}})));
        rig.ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        rig.ui().Text_send_data->setText("1000");
        rig.ui().Command_modbus_send->click();
        const QByteArray write = rig.tick();
        QCOMPARE(write.size(), 8);
        rig.ui().OPEN_COM_Command->click();  // closed with the write unanswered
        if (another_device)
            qputenv("KESTRUNE_COM1", other.device.toLocal8Bit());
        next.send(write + drive_answer(registers_with({{2, 502}})));
        rig.ui().OPEN_COM_Command->click();
        QVERIFY(rig.window->findChild<QCheckBox *>("Check_begin_read_modbus")->isEnabled());
        QCOMPARE(int(rig.chart().chart_x), 1);
        rig.tick();
        QVERIFY(next.deliver(drive_answer(registers_with({{2, 503}}))));
        rig.in().port_has_bytes();
        QCOMPARE(int(rig.chart().chart_x), 2);
        QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("503"));
        QFile file(dir.filePath("line.log"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(!text.contains("acknowledges the write"), qPrintable(text));
        QVERIFY2(text.contains("write unanswered"), qPrintable(text));
    }

    // A flood is no answer on its way: a read cycle that finds noise
    // arriving waits the gap between frames once, then sends its poll, and
    // bytes that go on coming do not hold it again.
    void polls_go_out_through_a_flood()
    {
        WindowRig rig;
        rig.idle();
        int polls = 0;
        QObject::connect(rig.window.get(), &Kestrune_v5_2::frameSent,
                         [&](const QByteArray &, bool sent) { polls += sent; });
        std::atomic<bool> stop{false};
        // 64 bytes every half millisecond: never 2 ms quiet, and less than
        // the window takes from a flood, so that the writer never blocks.
        QThread *writer = QThread::create([&] {
            QRandomGenerator random(11);
            QByteArray noise(64, Qt::Uninitialized);
            QElapsedTimer running;
            running.start();
            while (!stop && running.elapsed() < 20000) {
                for (char &c : noise)
                    c = char(random.bounded(256));
                rig.line.send(noise);
                QThread::usleep(500);
            }
        });
        writer->start();
        for (int tick = 1; tick <= 5; ++tick) {
            QTRY_VERIFY(rig.in().port().InBufferCount() > 0);
            rig.in().read_cycle_tick();
            QTRY_COMPARE(polls, tick);
        }
        stop = true;
        writer->wait();
        delete writer;
    }

    // Bytes waiting when the port opens are no answer: they are read and
    // judged at open, and the answer after them is decoded.
    void bytes_before_the_first_quiet_line()
    {
        const QByteArray answer = drive_answer(registers_with({{2, 1500}}));
        WindowRig rig(true, {}, answer);
        rig.in().port_has_bytes();
        QCOMPARE(rig.chart().chart_x, std::int16_t(0));
        rig.answer(answer);
        QCOMPARE(rig.chart().chart_x, std::int16_t(1));
    }

    // Any byte count passes the receiver; only answers that carry every
    // register, 0..25, reach the labels and the chart (byte count 50 leaves
    // register 25 to the array's spare entry), and nothing reads past the array.
    void every_byte_count()
    {
        WindowRig rig;
        int decoded = 0;
        for (int count = 0; count <= 255; ++count) {
            QByteArray frame = from_hex("01 03");
            frame.append(static_cast<char>(count));
            const int registers = qMax(1, (count + 1) / 2);
            for (int i = 0; i < registers * 2; ++i)
                frame.append(static_cast<char>((count * 7 + i * 13) & 0xFF));
            rig.idle();
            const auto before = rig.chart().chart_x;
            rig.answer(with_reference_crc(frame));
            const bool plotted = rig.chart().chart_x != before;
            QVERIFY2(plotted == (count >= 52), qPrintable(QString::number(count)));
            decoded += plotted;
        }
        QCOMPARE(decoded, 204);
    }

    void address_box_number_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("01") << "01" << true;
        QTest::newRow("1.0") << "1.0" << true;
        QTest::newRow("leading blanks") << "  1" << true;
        QTest::newRow("1.5") << "1.5" << false;
        QTest::newRow("257") << "257" << false;
    }
    void address_box_number()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        WindowRig rig;
        rig.ui().Text_device_add->setText(text);
        rig.idle();
        rig.answer(drive_answer(registers_with({{2, 1}})));
        rig.idle();
        QCOMPARE(rig.chart().chart_x == 1, accepted);
    }

    void every_label_from_its_register()
    {
        WindowRig rig;
        rig.idle();
        rig.ui().Check_search_read_modbus_add->setChecked(true);
        QVector<int> regs(26);
        for (int r = 0; r < 26; ++r)
            regs[r] = 100 + r;
        regs[1] = 13;
        regs[14] = 0;
        regs[12] = 0, regs[13] = 1;
        regs[22] = 65535, regs[23] = 65535;
        rig.answer(drive_answer(regs));
        auto &ui = rig.ui();
        const QList<QPair<QLabel *, QString>> expected = {
            {ui.Label_modbus_enable, "100"}, {ui.Label_modbus_EN, "1"}, {ui.Label_drive_RunMode, "0"},
            {ui.Label_drive_EN, "1"}, {ui.Label_drive_DIR, "1"}, {ui.Label_modbus_speed, "102"},
            {ui.Label_modbus_a, "103"}, {ui.Label_modbus_speed_start, "104"}, {ui.Label_speed_Kp, "105"},
            {ui.Label_speed_Ki, "106"}, {ui.Label_position_Kp, "107"}, {ui.Label_speed_feedforward, "0.3"},
            {ui.Label_DIR_polarity, "109"}, {ui.Label_E_Gear_numerator, "110"},
            {ui.LabelE_Gear_denominator, "111"}, {ui.Label_modbus_PU, "65536"}, {ui.Label_motor_I, "0.1"},
            {ui.Label_motor_speed_current, "11.6"}, {ui.Label_motor_V, "0.4"}, {ui.Label_motor_T, "118"},
            {ui.Label_motor_pwm, "0.4"}, {ui.Label_modbus_save_flag, "120"}, {ui.Label_modbus_PU_total, "-1"},
            {ui.Label_speed_filter, "124"}, {ui.Label_position_forward, "125"},
        };
        for (const auto &[label, text] : expected)
            QVERIFY2(label->text() == text, qPrintable(label->objectName() + ": " + label->text()));
        QVERIFY(!ui.Check_search_read_modbus_add->isChecked());
        rig.in().read_cycle_tick();
        QCOMPARE(ui.Label_waring_code_note->text(), QString("runing"));
        QCOMPARE(ui.Label_DIR_polarity_explain->text(), QString("positive"));
    }

    // Each read-cycle tick in turn: "a" the drive answers the poll, "-" it
    // stays silent, "p" polling is paused; and the warning each tick shows.
    void silent_drive_data()
    {
        QTest::addColumn<QString>("ticks");
        QTest::addColumn<QStringList>("warnings");
        const QString run = "runing", wait = "wait for driver singal";
        // A tick shows what the answers before it said; the answer to its own
        // poll shows at the next tick.
        QTest::newRow("falls silent and comes back")
            << "a-----aa" << QStringList{wait, run, run, run, wait, wait, wait, run};
        QTest::newRow("two silent polls are no silence") << "a--a--a" << (QStringList{wait} + QStringList(6, run));
        QTest::newRow("paused polls neither count nor break the row")
            << "a--ppppp--" << (QStringList{wait} + QStringList(8, run) + QStringList{wait});
    }
    void silent_drive()
    {
        QFETCH(QString, ticks);
        QFETCH(QStringList, warnings);
        WindowRig rig;
        rig.idle();
        const QByteArray answer = drive_answer(registers_with({{2, 1500}, {14, 0}}));
        QStringList shown;
        for (const QChar step : ticks) {
            rig.ui().Check_begin_read_modbus->setChecked(step != 'p');
            const QByteArray sent = rig.tick();
            QCOMPARE(sent.isEmpty(), step == 'p');
            shown << rig.ui().Label_waring_code_note->text();
            if (step == 'a')
                rig.answer(answer);
            rig.idle();
        }
        QCOMPARE(shown, warnings);
        // The labels keep what the drive last said.
        if (ticks.contains('a'))
            QCOMPARE(rig.ui().Label_modbus_speed->text(), QString("1500"));
    }

    void status_register_and_scan_box_data()
    {
        QTest::addColumn<int>("status_register");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("scan_still_on");
        QTest::newRow("running ends the scan") << 0 << "runing" << false;
        QTest::newRow("overheating leaves it") << 16 << "Driver overheating( >70\u2103 )" << true;
        QTest::newRow("unknown waits") << 34 << "wait for driver singal" << true;
    }
    void status_register_and_scan_box()
    {
        QFETCH(int, status_register);
        QFETCH(QString, warning);
        QFETCH(bool, scan_still_on);
        WindowRig rig;
        rig.idle();
        rig.ui().Check_search_read_modbus_add->setChecked(true);
        rig.answer(drive_answer(registers_with({{14, status_register}})));
        rig.in().read_cycle_tick();
        QCOMPARE(rig.ui().Label_waring_code_note->text(), warning);
        QCOMPARE(rig.ui().Check_search_read_modbus_add->isChecked(), scan_still_on);
    }
};

QTEST_MAIN(TestWindowReceive)
#include "tst_window_receive.moc"
