#include "answer_recorder.h"
#include "input_file.h"
#include "drive_answer.h"
#include "recording.h"
#include "recording_player.h"
#include "window_rig.h"

#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <thread>

#include <sys/stat.h>

namespace {

// Answers that move every value label and explanation text: run mode,
// enables, direction, the save flag, the status, and the four chart channels.
QVector<int> varied_registers(int i)
{
    return registers_with({{0, i % 3}, {1, (i / 3) % 8}, {2, 1500 + 7 * i}, {3, 100 + i}, {10, 1}, {11, 1 + i % 4},
                           {12, 40000 + 997 * i}, {14, (i / 10) % 3 == 1 ? 3 : 0}, {15, (700 * i) % 30000},
                           {16, (1300 * i) % 65536}, {17, 7800 + 37 * (i % 90)}, {18, 300 + i % 7},
                           {19, (2100 * i) % 32000}, {20, i % 3}, {21, i % 2}, {22, 0xFFFF - i}});
}

// What an operator reads: every label a decoded answer or the tick rewrites.
const QStringList shown_labels = {
    "Label_motor_I", "Label_motor_T", "Label_motor_V", "Label_motor_pwm", "Label_motor_speed_current",
    "Label_drive_RunMode", "Label_drive_EN", "Label_drive_DIR", "Label_modbus_enable", "Label_modbus_EN",
    "Label_modbus_PU", "Label_modbus_speed", "Label_modbus_a", "Label_modbus_speed_start", "Label_speed_Kp",
    "Label_speed_Ki", "Label_position_Kp", "Label_modbus_save_flag", "Label_speed_feedforward",
    "Label_DIR_polarity", "Label_E_Gear_numerator", "LabelE_Gear_denominator", "Label_modbus_PU_total",
    "Label_speed_filter", "Label_position_forward", "Label_drive_RunMode_explain", "Label_drive_EN_explain",
    "Label_modbus_enable_explain", "Label_modbus_EN_explain", "Label_modbus_save_flag_explain",
    "Label_DIR_polarity_explain", "Label_waring_code_note"};

QList<QImage> grab_labels(QWidget &window)
{
    QList<QImage> grabs;
    for (const QString &name : shown_labels) {
        auto *label = window.findChild<QLabel *>(name);
        grabs << (label ? label->grab().toImage() : QImage());
    }
    return grabs;
}

QByteArray recorder_row(AnswerRecorder::Columns columns, const QDateTime &when, double seconds,
                        const QVector<int> &registers)
{
    const std::vector<std::int32_t> regs(registers.begin(), registers.end());
    modbus::DriveRegisters drive;
    modbus::decode_registers(regs, drive);
    return AnswerRecorder::row(columns, when, seconds, 1, regs, drive, 0);
}

struct Run {
    int code = -1;
    QString err;
};

} // namespace

class TestReplay : public QObject
{
    Q_OBJECT
private slots:
    // A run recorded from the live window and played back ends with the same
    // labels, pixel for pixel, and the same chart.
    void replay_shows_the_run_as_it_was()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("run.csv");
        QList<QImage> live_labels;
        QImage live_chart;
        {
            AnswerRecorder recorder;
            QString error;
            QVERIFY2(recorder.open(path, &error), qPrintable(error));
            WindowRig live(true, {nullptr, &recorder});
            // The window's start-up steps that wait for the event loop, as the replay's do.
            QCoreApplication::processEvents();
            live.idle();
            for (int i = 0; i < 120; ++i) {
                live.answer(drive_answer(varied_registers(i)));
                live.idle();
                live.tick();
            }
            live.tick();
            QCOMPARE(live.ui().Label_waring_code_note->text(), QString("runing"));
            live_labels = grab_labels(*live.window);
            live_chart = live.ui().Pic1->image();
        }

        Recording recording;
        QString error;
        QVERIFY2(recording.read(path, &error), qPrintable(error));
        QCOMPARE(int(recording.answers.size()), 120);
        QCOMPARE(recording.skipped, 0);
        WindowDiagnostics diagnostics;
        diagnostics.replay = &recording;
        diagnostics.replay_speed = 1000;
        qputenv("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        Kestrune_v5_2 replay(1, diagnostics);
        WindowTestAccess access(replay);
        access.stop_read_cycle_timer();
        QVERIFY(replay.windowTitle().endsWith(" — replaying run.csv"));
        QVERIFY(!access.port().PortOpen());
        QVERIFY(!access.form().OPEN_COM_Command->isEnabled());
        QVERIFY(!access.form().Command_modbus_send->isEnabled());
        QTRY_VERIFY(access.replay_player() && access.replay_player()->done());
        access.read_cycle_tick();
        QCOMPARE(replay.windowTitle(), QString("Kestrune_v5_2 — replayed run.csv: 120 answers"));
        const QList<QImage> replayed = grab_labels(replay);
        for (int i = 0; i < shown_labels.size(); ++i)
            QVERIFY2(!replayed[i].isNull() && replayed[i] == live_labels[i],
                     qPrintable(shown_labels[i] + ": " + replay.findChild<QLabel *>(shown_labels[i])->text()));
        QCOMPARE(access.form().Pic1->image(), live_chart);
        // The replay can be paused and looked back through like the live chart.
        access.look_back().pause();
        access.look_back().scroll(-10);
        QCOMPARE(access.look_back().samplesBack(), 10);
    }

    void reading_recordings_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("refusal"); // empty: read
        QTest::addColumn<int>("answers");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<int>("first_skipped_line");
        const QDateTime at = QDateTime::fromString("2026-03-01T10:00:00.000+01:00", Qt::ISODateWithMs);
        const auto current = AnswerRecorder::Columns::current;
        const auto older = AnswerRecorder::Columns::before_seconds;
        const QByteArray head = "\xEF\xBB\xBF" + AnswerRecorder::header();
        const QByteArray old_head = "\xEF\xBB\xBF" + AnswerRecorder::header(older);
        const QByteArray good = recorder_row(current, at, 0.5, registers_with({{16, 1500}}));
        const QByteArray old_good = recorder_row(older, at, 0, registers_with({{16, 1500}}));
        QByteArray bad_register = good, too_big = good, bad_address = good;
        bad_register.replace(",1500,", ",15x0,");
        too_big.replace(",1500,", ",65536,");
        bad_address.replace(",UTC+01:00,0.500,1,", ",UTC+01:00,0.500,256,");
        QByteArray bad_time = good, bad_zone = good, bad_seconds = good;
        bad_time.replace("2026-03-01 10:00:00.000", "2026-03-01T10:00:00.000");
        bad_zone.replace("UTC+01:00", "+01:00");
        bad_seconds.replace(",0.500,", ",half,");

        QTest::newRow("current columns") << head + good + good << "" << 2 << 0 << 0;
        QTest::newRow("older columns") << old_head + old_good + old_good + old_good << "" << 3 << 0 << 0;
        QByteArray lf_only = head + good + good;
        lf_only.replace("\r\n", "\n");
        QTest::newRow("line ends without CR") << lf_only << "" << 2 << 0 << 0;
        QTest::newRow("blank lines and no BOM") << AnswerRecorder::header() + good + "\r\n" + good << "" << 2 << 0 << 0;
        QTest::newRow("registers that do not parse") << head + good + bad_register + good + too_big + bad_address
                                                     << "" << 2 << 3 << 3;
        QTest::newRow("not a recording") << QByteArray("name,value\r\nspeed,3\r\n") << "line 1: not the header" << 0
                                         << 0 << 0;
        QTest::newRow("empty") << QByteArray() << "is empty" << 0 << 0 << 0;
        QTest::newRow("a short row") << head + good + good.left(good.lastIndexOf(',')) + "\r\n"
                                     << "line 3: 55 fields where a recording's rows have 56" << 0 << 0 << 0;
        QTest::newRow("time not as recorded") << head + good + good + bad_time << "line 4: '2026-03-01T10" << 0 << 0
                                              << 0;
        QTest::newRow("time zone not as recorded") << head + bad_zone << "line 2: " << 0 << 0 << 0;
        QTest::newRow("seconds not a number") << head + bad_seconds << "line 2: 'half' is not a number" << 0 << 0 << 0;
        QTest::newRow("older header, newer rows") << old_head + good << "line 2: 56 fields where a recording's rows have 54" << 0 << 0 << 0;
        QByteArray escape_in_seconds = good;
        escape_in_seconds.replace(",0.500,", ",\x1b[8m,");
        QTest::newRow("an escape quoted in a refusal") << head + escape_in_seconds
                                                       << "line 2: '\\x1b[8m' is not a number" << 0 << 0 << 0;
    }
    void reading_recordings()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, refusal);
        QFETCH(int, answers);
        QFETCH(int, skipped);
        QFETCH(int, first_skipped_line);
        QTemporaryDir dir;
        const QString path = dir.filePath("run.csv");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        Recording recording;
        QString error;
        const bool read = recording.read(path, &error);
        if (!refusal.isEmpty()) {
            QVERIFY(!read);
            QVERIFY2(error.contains(refusal), qPrintable(error));
            return;
        }
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(int(recording.answers.size()), answers);
        QCOMPARE(recording.skipped, skipped);
        QCOMPARE(recording.first_skipped_line, first_skipped_line);
        for (const RecordedAnswer &answer : recording.answers) {
            QCOMPARE(answer.time_ms, QDateTime::fromString("2026-03-01T09:00:00.000Z", Qt::ISODateWithMs).toMSecsSinceEpoch());
            QCOMPARE(answer.utc_offset_s, 3600);
            QCOMPARE(answer.registers.at(16), 1500);
            QCOMPARE(answer.seconds.has_value(), recording.columns == AnswerRecorder::Columns::current);
        }
    }

    // The pace: the seconds within a run, the time of day across appended
    // runs, long gaps cut short, and the drive's silences where the live
    // window would have shown them.
    void schedule()
    {
        Recording recording;
        auto add = [&](std::int64_t time_ms, std::optional<double> seconds) {
            RecordedAnswer answer;
            answer.time_ms = time_ms;
            answer.seconds = seconds;
            recording.answers.push_back(answer);
        };
        add(1000, 0.0);
        add(1100, 0.1);
        add(1150, 0.2);    // the clock was set back a little: the seconds hold
        add(1300, 0.3);
        add(2300, 1.3);    // a second of silence at a 0.1 s cycle
        add(2400, 1.4);
        add(3 * 3600000, 0.0); // a run appended hours later
        add(3 * 3600000 - 500, std::nullopt); // a clock set back, no seconds
        using E = RecordingPlayer::Event;
        const std::vector<E> expected = {{0, 0},          {100, 1},   {200, 2},   {300, 3},  {650, -1},
                                         {1300, 4},       {1400, 5},  {1750, -1}, {11400, 6}, {11400, 7}};
        const auto events = RecordingPlayer::schedule(recording);
        QCOMPARE(events.size(), expected.size());
        for (std::size_t i = 0; i < events.size(); ++i)
            QVERIFY2(events[i] == expected[i], qPrintable(QString("event %1: %2 %3").arg(i).arg(events[i].at_ms).arg(events[i].answer)));
    }

    // The built tool: a file that is not a recording is refused with its
    // line before any window opens; a good one is played and its skipped
    // rows counted at the end.
    void the_tool_replays()
    {
        QTemporaryDir dir;
        const QDateTime at = QDateTime::currentDateTime();
        const QByteArray good = recorder_row(AnswerRecorder::Columns::current, at, 0.5, registers_with({{16, 1500}}));
        QByteArray bad = good;
        bad.replace(",1500,", ",-1,");
        const QString bad_file = dir.filePath("bad.csv"), good_file = dir.filePath("good.csv");
        {
            QFile file(bad_file);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(AnswerRecorder::header() + good + "2026-03-01 10:00:00.000,UTC+01:00,1.0\r\n");
            QFile other(good_file);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(AnswerRecorder::header() + good + bad + good + bad + good);
        }
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, {"--replay", bad_file});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitCode(), 2);
        QVERIFY2(program.readAllStandardError().contains("line 3: 3 fields where a recording's rows have 56"),
                 "refusal names the line");

        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, {"--replay", good_file, "--replay-speed", "100"});
        QVERIFY(program.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += program.readAllStandardError()).contains("kestrune: replayed"), 20000);
        QVERIFY2(err.contains("replayed good.csv: 3 answers, 2 rows skipped whose registers do not parse (the first on line 3)"),
                 err.constData());
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);

        // From a pipe, as a compressed recording is played: every row.
        program.start("bash", {"-c", "exec \"$0\" --replay <(cat \"$1\") --replay-speed 100", KESTRUNE_BIN, good_file});
        QVERIFY(program.waitForStarted());
        err.clear();
        QTRY_VERIFY_WITH_TIMEOUT((err += program.readAllStandardError()).contains("kestrune: replayed"), 20000);
        QVERIFY2(err.contains(": 3 answers, 2 rows skipped"), err.constData());
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(10000));

        // Nothing to play is refused, never played as 0 answers.
        program.start("bash", {"-c", "exec \"$0\" --replay <(head -1 \"$1\")", KESTRUNE_BIN, good_file});
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitCode(), 2);
        QVERIFY2(program.readAllStandardError().contains("holds no answer to replay: no row after its header"),
                 "refused");
    }

    // A FIFO whose writer takes its time is read to its end, with progress
    // told along the way; one that brings nothing is given up.
    void reading_from_a_fifo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("run.fifo");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
        const QDateTime at = QDateTime::fromString("2026-03-01T10:00:00.000+01:00", Qt::ISODateWithMs);
        const QByteArray row = recorder_row(AnswerRecorder::Columns::current, at, 0.5, registers_with({{16, 1500}}));
        constexpr int rows = 40;
        std::thread writer([&] {
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                return;
            out.write(AnswerRecorder::header());
            for (int i = 0; i < rows; ++i) {
                out.write(row);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        });
        Recording recording;
        std::vector<std::pair<qint64, int>> told;
        recording.progress = [&](qint64, qint64 size, int read_rows) { told.emplace_back(size, read_rows); };
        QString error;
        const bool read = recording.read(path, &error);
        writer.join();
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(int(recording.answers.size()), rows);
        QVERIFY(!told.empty());
        QCOMPARE(told.front().first, qint64(-1));
        QCOMPARE(told.back().second, rows);

        QVERIFY(!Recording().read(path, &error));
        QCOMPARE(error, QString("nothing came from %1 for 3 s").arg(path));
    }

    // One skipped row is one row, in the title and on standard error.
    void the_tool_counts_one_skipped_row()
    {
        QTemporaryDir dir;
        const QByteArray good = recorder_row(AnswerRecorder::Columns::current, QDateTime::currentDateTime(), 0.5,
                                             registers_with({{16, 1500}}));
        QByteArray bad = good;
        bad.replace(",1500,", ",-1,");
        const QString path = dir.filePath("one.csv");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(AnswerRecorder::header() + good + bad);
        }
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(KESTRUNE_BIN, {"--replay", path, "--replay-speed", "100"});
        QVERIFY(program.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += program.readAllStandardError()).contains("kestrune: replayed"), 20000);
        QVERIFY2(err.contains("replayed one.csv: 1 answer, 1 row skipped whose registers do not parse (on line 3)\n"),
                 err.constData());
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(10000));
    }
};

QTEST_MAIN(TestReplay)
#include "tst_replay.moc"
