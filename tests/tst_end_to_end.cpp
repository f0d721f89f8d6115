#include "answer_recorder.h"
#include "kestrune_v5_2.h"
#include "line_trace.h"
#include "trace_accounting.h"
#include "simulated_drive.h"
#include "stale_look.h"
#include "text_number.h"
#include "window_test_access.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

#include <unistd.h>

// The tool's window with its own timers, against the simulated drive on a
// pseudo-terminal, in real time.
struct DriveOnCom1 {
    SimulatedDrive drive;
    std::unique_ptr<Kestrune_v5_2> window;
    explicit DriveOnCom1(const WindowDiagnostics &diagnostics = {}, const QStringList &drive_options = {})
        : drive(drive_options, !drive_options.isEmpty())
    {
        qputenv("KESTRUNE_COM1", drive.link.toLocal8Bit());
        window = std::make_unique<Kestrune_v5_2>(1, diagnostics);
        window->show();
    }
    Ui::Kestrune_v5_2 &ui() { return WindowTestAccess(*window).form(); }
    int plotted() { return WindowTestAccess(*window).chart().chart_x; }
    // Chooses the send kind, types the value and presses the real Send button.
    void send(const QString &kind, const QString &value)
    {
        ui().Combo_send_type->setCurrentIndex(ui().Combo_send_type->findText(kind));
        ui().Text_send_data->setText(value);
        QTest::mouseClick(ui().Command_modbus_send, Qt::LeftButton);
    }
    // The first answers have arrived and the drive reports normal running.
    bool running()
    {
        return drive.ready()
            && QTest::qWaitFor([this] { return ui().Label_waring_code_note->text() == "runing"; }, 10000);
    }
};

class TestEndToEnd : public QObject
{
    Q_OBJECT

    static double shown(const QLabel *label) { return numbers::leading_number(label->text().toStdString()); }

private slots:
    void live_values_and_running()
    {
        DriveOnCom1 rig;
        auto &ui = rig.ui();
        QCOMPARE(ui.OPEN_COM_Command->text(), QString("CLOSE COM"));
        QVERIFY(rig.running());
        QTRY_VERIFY_WITH_TIMEOUT(shown(ui.Label_motor_V) > 20 && shown(ui.Label_motor_V) < 28, 5000);
        const QString speed = ui.Label_motor_speed_current->text();
        const auto plotted = rig.plotted();
        QTRY_VERIFY_WITH_TIMEOUT(ui.Label_motor_speed_current->text() != speed, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.plotted() > plotted + 5, 5000);
        QCOMPARE(ui.Label_drive_RunMode_explain->text().isEmpty(), false);
    }

    void write_speed_with_the_send_button()
    {
        DriveOnCom1 rig;
        auto &ui = rig.ui();
        QVERIFY(rig.running());
        rig.send("speed", "1000");
        QTRY_COMPARE_WITH_TIMEOUT(ui.Label_modbus_speed->text(), QString("1000"), 5000);
        // Polling goes on after the one write.
        const auto plotted = rig.plotted();
        QTRY_VERIFY_WITH_TIMEOUT(rig.plotted() != plotted, 5000);
    }

    // A recorded run parses with a standard CSV reader: the header, one row
    // per decoded answer, and the written value in the rows after the write.
    void recording_shows_the_written_value()
    {
        const QString python = QStandardPaths::findExecutable("python3");
        QVERIFY2(!python.isEmpty(), "python3 reads the CSV as a spreadsheet would");
        QTemporaryDir dir;
        const QString csv = dir.filePath("run.csv");
        const QString log = dir.filePath("line.log");
        {
            AnswerRecorder recorder;
            LineTrace trace;
            QString error;
            QVERIFY(recorder.open(csv, &error));
            QVERIFY(trace.open(log, &error));
            DriveOnCom1 rig({&trace, &recorder});
            auto &ui = rig.ui();
            QVERIFY(rig.running());
            rig.send("speed", "1000");
            QTRY_COMPARE_WITH_TIMEOUT(ui.Label_modbus_speed->text(), QString("1000"), 5000);
            const auto plotted = rig.plotted();
            QTRY_VERIFY_WITH_TIMEOUT(rig.plotted() > plotted + 3, 5000);
        }
        QFile trace_file(log);
        QVERIFY(trace_file.open(QIODevice::ReadOnly));
        const int decoded = trace_file.readAll().count("frame decoded:");
        QVERIFY(decoded > 5);

        QProcess reader;
        reader.start(python, {"-c", R"(
import csv, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f))
header, rows = rows[0], rows[1:]
assert all(len(r) == len(header) for r in rows), 'ragged rows'
speed = header.index('set speed (r/min)')
shown = [r[speed] for r in rows]
first = shown.index('1000')
assert all(s == '1000' for s in shown[first:]), shown
assert all(s != '1000' for s in shown[:first]), shown
print(len(rows))
)", csv});
        QVERIFY(reader.waitForFinished(10000));
        QVERIFY2(reader.exitCode() == 0, reader.readAllStandardError().constData());
        QCOMPARE(reader.readAllStandardOutput().trimmed().toInt(), decoded);
    }

    // However the adapter or the drive hands the answers over, each one is
    // decoded at the 0.05 s cycle, also when its last bytes come after the
    // next poll has gone out.
    void every_delivery_decoded_data()
    {
        QTest::addColumn<QStringList>("delivery");
        QTest::newRow("32 ms bursts") << QStringList{"--burst", "32"};
        QTest::newRow("chunks with gaps up to 25 ms") << QStringList{"--chunks", "25", "--seed", "3"};
        QTest::newRow("a stall, then the pile answered back to back")
            << QStringList{"--stall", "1", "--fault-at", "0.5", "--queued"};
    }
    void every_delivery_decoded()
    {
        QFETCH(QStringList, delivery);
        DriveOnCom1 rig({}, delivery);
        QVERIFY(rig.drive.ready());
        int polls = 0;
        int decoded = 0;
        connect(rig.window.get(), &Kestrune_v5_2::frameSent, this, [&](const QByteArray &frame, bool sent) {
            polls += sent && frame.at(1) == 0x03;
        });
        connect(rig.window.get(), &Kestrune_v5_2::answerDecoded, this, [&] { ++decoded; });
        QVERIFY(QTest::qWaitFor([&] { return decoded >= 60; }, 30000));
        // Those still on their way: the poll just sent, and one more.
        QVERIFY2(polls - decoded <= 2, qPrintable(QString("%1 polls, %2 decoded").arg(polls).arg(decoded)));
    }

    // The simulator's trace and the tool's, side by side: the tool reads the
    // bytes the simulator sent, and judges each corrupted answer a mismatch.
    void both_traces_side_by_side()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("line.log");
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(log, &error));
        QStringList sent_answers;
        int corrupted = 0;
        int polls_seen = 0;
        {
            DriveOnCom1 rig({&trace, nullptr}, {"--trace", "--bad-crc", "0.3", "--seed", "7"});
            QVERIFY(rig.drive.ready());
            // Until the window has judged some 25 answers; a busy machine
            // (the sanitizer build, tests in parallel) takes longer.
            QVERIFY(QTest::qWaitFor([&] {
                QFile so_far(log);
                return so_far.open(QIODevice::ReadOnly) && so_far.readAll().count("frame ") >= 25;
            }, 15000));
            rig.window.reset();
            QTest::qWait(200);
            for (const QByteArray &line : rig.drive.process.readAllStandardError().split('\n')) {
                const QString event = QString::fromUtf8(line.mid(13));
                polls_seen += event == "rx 01 03 00 00 00 1A C4 01";
                if (event.startsWith("tx answer ")) {
                    sent_answers << event.mid(10, 57 * 3 - 1);
                    corrupted += event.endsWith("(crc)");
                }
            }
        }
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString received;
        QStringList events;
        int mismatches = 0, decoded = 0, polls_sent = 0, incomplete = 0;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QString event = QString::fromUtf8(line.mid(13));
            events << event;
            if (event.startsWith("rx "))
                received += (received.isEmpty() ? "" : " ") + event.mid(3);
            mismatches += event.startsWith("frame CRC mismatch");
            decoded += event.startsWith("frame decoded");
            incomplete += event.startsWith("frame incomplete");
            polls_sent += event == "tx poll 01 03 00 00 00 1A C4 01";
        }
        QVERIFY2(sent_answers.size() > 10, qPrintable(QString::number(sent_answers.size())));
        QVERIFY(corrupted > 0);
        // The last poll may still be on its way when the window closes.
        QVERIFY(polls_seen >= polls_sent - 1 && polls_seen <= polls_sent);
        for (const QString &answer : sent_answers.mid(0, sent_answers.size() - 1))
            QVERIFY2(received.contains(answer), qPrintable(answer));
        // Every answer is judged, decoded or a CRC mismatch, however the
        // simulator paused inside it; only the last may have been on its way
        // when the window closed. Every byte read has its verdict.
        const TraceAccounting accounting(events);
        const QString counts = QStringLiteral("sent %1, corrupted %2, mismatches %3, decoded %4, incomplete %5, "
                                              "bytes read %6, judged %7")
                                   .arg(sent_answers.size()).arg(corrupted).arg(mismatches).arg(decoded)
                                   .arg(incomplete).arg(accounting.bytes_read).arg(accounting.bytes_judged);
        QVERIFY2(incomplete <= 1, qPrintable(counts));
        QVERIFY2(qAbs(corrupted - mismatches) <= 1, qPrintable(counts));
        const int intact = static_cast<int>(sent_answers.size()) - corrupted;
        QVERIFY2(decoded <= intact && intact - decoded <= 1, qPrintable(counts));
        QVERIFY2(accounting.bytes_read == accounting.bytes_judged, qPrintable(counts));
    }

    // Every send kind, written and read back through the poll.
    void every_kind_reads_back_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shows");
        QTest::newRow("modbus enable") << "modbus enable" << "0" << "Label_modbus_enable" << "0";
        QTest::newRow("EN") << "EN(enable)" << "1" << "Label_modbus_EN" << "1";
        QTest::newRow("speed") << "speed" << "-200" << "Label_modbus_speed" << "-200";
        QTest::newRow("acceleration") << "acceleration" << "2500" << "Label_modbus_a" << "2500";
        QTest::newRow("weak magnetic angle") << "weak magnetic angle" << "30" << "Label_modbus_speed_start" << "30";
        QTest::newRow("speed loop KP") << "speed loop KP" << "1234" << "Label_speed_Kp" << "1234";
        QTest::newRow("speed loop Ki") << "speed loop Ki" << "55" << "Label_speed_Ki" << "55";
        QTest::newRow("position Kp") << "position Kp" << "77" << "Label_position_Kp" << "77";
        QTest::newRow("speed feedforward") << "speed feedforward" << "654" << "Label_speed_feedforward" << "2";
        QTest::newRow("DIR polarity") << "DIR polarity" << "0" << "Label_DIR_polarity" << "0";
        QTest::newRow("gear molecule") << "gear molecule" << "3" << "Label_E_Gear_numerator" << "3";
        QTest::newRow("gear denominator") << "gear denominator" << "7" << "LabelE_Gear_denominator" << "7";
        QTest::newRow("save") << "save" << "2" << "Label_modbus_save_flag" << "2";
        QTest::newRow("PU_all") << "PU_all(pulse)" << "-5000000" << "Label_modbus_PU_total" << "-5000000";
        QTest::newRow("t") << "t" << "55" << "Label_motor_T" << "55";
        QTest::newRow("speed filter") << "speed filter" << "9" << "Label_speed_filter" << "9";
        QTest::newRow("specific function") << "specific function" << "4" << "Label_position_forward" << "4";
        QTest::newRow("PU absolute position") << "PU(absolute position)" << "100000000" << "Label_modbus_PU" << "~100000000";
        QTest::newRow("device address") << "device address" << "7" << "" << "";
    }
    void every_kind_reads_back()
    {
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QFETCH(QString, label);
        QFETCH(QString, shows);
        DriveOnCom1 rig;
        auto &ui = rig.ui();
        QVERIFY(rig.running());
        ui.Combo_send_type->setCurrentIndex(ui.Combo_send_type->findText(kind));
        QVERIFY(ui.Combo_send_type->currentText() == kind);
        ui.Text_send_data->setText(value);
        QTest::mouseClick(ui.Command_modbus_send, Qt::LeftButton);
        if (label.isEmpty()) {
            // The drive moves to the new address and the polls follow it.
            QTRY_COMPARE_WITH_TIMEOUT(ui.Text_device_add->text(), " " + value, 5000);
            const auto plotted = rig.plotted();
            QTRY_VERIFY_WITH_TIMEOUT(rig.plotted() > plotted + 2, 5000);
            return;
        }
        auto *target = rig.window->findChild<QLabel *>(label);
        QVERIFY(target);
        if (shows.startsWith('~')) {
            // A live count: it moves on from the written value.
            const double written = shows.mid(1).toDouble();
            QTRY_VERIFY_WITH_TIMEOUT(qAbs(shown(target) - written) < 1e6, 5000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(target->text(), shows, 5000);
        }
    }

    // The adapter pulled and plugged back at the same path, in real time:
    // the values look stale while it is away, polling comes back by itself
    // once it is back, and every byte read has its verdict in the trace.
    void unplug_and_plug_back()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("line.log");
        const QString answers = dir.filePath("answers.log");
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(log, &error));
        qint64 first_answer_back_ms = 0;
        {
            DriveOnCom1 rig({&trace, nullptr}, {"--unplug", "2", "--fault-at", "1.5", "--answer-log", answers});
            auto &ui = rig.ui();
            QVERIFY(rig.running());
            const QColor designed = ui.Label_motor_V->palette().color(QPalette::WindowText);
            QTRY_COMPARE_WITH_TIMEOUT(ui.OPEN_COM_Command->text(), QString("OPEN COM"), 10000);
            QCOMPARE(ui.Label_motor_V->palette().color(QPalette::WindowText), QColor(StaleLook::stale_text));
            QVERIFY(shown(ui.Label_motor_V) > 20); // the last value, kept
            bool back = false;
            connect(rig.window.get(), &Kestrune_v5_2::answerDecoded, this, [&] {
                if (!back && ui.OPEN_COM_Command->text() == "CLOSE COM") {
                    back = true;
                    first_answer_back_ms = QDateTime::currentMSecsSinceEpoch();
                }
            });
            QTRY_VERIFY_WITH_TIMEOUT(back, 10000);
            QCOMPARE(ui.Label_motor_V->palette().color(QPalette::WindowText), designed);
            // The warning follows at the next read-cycle tick.
            QTRY_COMPARE_WITH_TIMEOUT(ui.Label_waring_code_note->text(), QString("runing"), 5000);
        }
        const QStringList events = trace_events(log);
        QVERIFY(events.filter(QRegularExpression("^port com1 .*: closed: the device went away")).size() == 1);
        QVERIFY(events.filter(QRegularExpression("^port com1 .*: reopened: the device is back$")).size() == 1);
        const TraceAccounting accounting(events);
        QVERIFY(accounting.bytes_read > 0);
        QCOMPARE(accounting.bytes_judged, accounting.bytes_read);

        // A figure, not a verdict: how soon after the device's return its
        // first answer was shown.
        QFile answer_log(answers);
        QVERIFY(answer_log.open(QIODevice::ReadOnly));
        for (const QByteArray &line : answer_log.readAll().split('\n'))
            if (line.endsWith(" event replug"))
                qInfo("first answer shown %lld ms after the device came back",
                      first_answer_back_ms - qint64(line.split(' ').first().toDouble() * 1000));
    }

    // What scripts/run starts once it has built: options go to the tool and
    // the simulator still serves com1; only a device named replaces it, and
    // no other serial port of the machine is ever opened.
    void start_script_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("until"); // the trace line that shows where com1 went
        QTest::addColumn<bool>("simulator");
        const QString simulated = "port com1 /.*/drive: opened";
        const QString named = "port com1 /nonexistent/kestrune-tty: open failed: no such device";
        QTest::newRow("an option") << QStringList{"--trace"} << simulated << true;
        QTest::newRow("options with values")
            << QStringList{"--record", "run.csv", "-style", "fusion", "--trace"} << simulated << true;
        QTest::newRow("no window, with values") << QStringList{"--no-window", "--cycle", "0.1", "--trace"} << simulated
                                                << true;
        QTest::newRow("a device") << QStringList{"--trace", "/nonexistent/kestrune-tty"} << named << false;
        QTest::newRow("--port") << QStringList{"--port", "1=/nonexistent/kestrune-tty", "--trace"} << named << false;
        QTest::newRow("--port=") << QStringList{"--trace", "--port=1=/nonexistent/kestrune-tty"} << named << false;
        QTest::newRow("a device after --") << QStringList{"--trace", "--", "/nonexistent/kestrune-tty"} << named
                                           << false;
    }
    void start_script()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, until);
        QFETCH(bool, simulator);
        QTemporaryDir work;
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (int port = 1; port <= 12; ++port)
            env.remove(QString("KESTRUNE_COM%1").arg(port));
        script.setProcessEnvironment(env);
        script.setWorkingDirectory(work.path());
        // A group of its own, so that the script, the tool and the simulator
        // all get the signal that ends the run, as from a terminal's Ctrl-C.
        script.setChildProcessModifier([] { ::setsid(); });
        script.start(KESTRUNE_SCRIPTS_DIR "/start-tool", QStringList{KESTRUNE_BUILD_DIR} + args);
        QVERIFY(script.waitForStarted(5000));
        QString trace;
        const QRegularExpression port_line(until);
        const QRegularExpression decoded("frame decoded: address 01");
        const bool seen = QTest::qWaitFor([&] {
            trace += QString::fromLocal8Bit(script.readAllStandardError());
            return port_line.match(trace).hasMatch() && (!simulator || decoded.match(trace).hasMatch());
        }, 15000);
        ::kill(-pid_t(script.processId()), SIGINT);
        QVERIFY(script.waitForFinished(10000));
        trace += QString::fromLocal8Bit(script.readAllStandardError());
        const QString out = QString::fromLocal8Bit(script.readAllStandardOutput());
        QVERIFY2(seen, qPrintable(trace));
        QCOMPARE(out.contains("kestrune-drive-sim: serving"), simulator);
        // Every port that opened is the one expected.
        QCOMPARE(trace.count(": opened"), simulator ? 1 : 0);
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
