#include "answer_recorder.h"
#include "command_line.h"
#include "hex.h"
#include "simulated_drive.h"
#include "tool_run.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <map>

namespace {

Run kestrune(const QStringList &args)
{
    QProcess program;
    start_tool(program, args);
    return finished_run(program);
}

// Registers 0..25 of a read answer's bytes, as a recording writes them.
QString registers_of(const QByteArray &bytes)
{
    QStringList regs;
    for (int k = 0; k < 26; ++k)
        regs << QString::number(quint8(bytes[3 + 2 * k]) * 256 + quint8(bytes[4 + 2 * k]));
    return regs.join(',');
}

// Each drive's answers as the simulator sent them unchanged, in order.
std::map<int, QStringList> logged_answers(const QString &answer_log)
{
    std::map<int, QStringList> answers;
    for (const QString &line : file_text(answer_log).split('\n')) {
        const QStringList fields = line.split(' ');
        if (fields.size() != 4 || fields[1] != "ok" || fields[2].mid(2, 2) != "03" || !fields[3].startsWith("drive="))
            continue;
        answers[fields[3].mid(6).toInt()] << registers_of(from_hex(fields[2]));
    }
    return answers;
}

// Each address's rows of a recording, their registers in order.
std::map<int, QStringList> recorded_rows(const QString &csv)
{
    return recorded_rows_as<QString>(csv, 26, [](const QStringList &registers) { return registers.join(','); });
}

// Every row of the recording is, by order, the answer its own drive sent
// then: none missing but one at either end, none from another drive.
QString recording_differs(const QString &csv, const QString &answer_log)
{
    const std::map<int, QStringList> logged = logged_answers(answer_log);
    for (const auto &[address, rows] : recorded_rows(csv)) {
        if (!logged.count(address))
            return QStringLiteral("rows of address %1, which no drive answers").arg(address);
        QStringList answered = logged.at(address);
        // The first answer may come before the line's first quiet spell, the
        // last after the port closed.
        if (!answered.isEmpty() && answered.first() != rows.first())
            answered.removeFirst();
        if (answered.size() < rows.size() || answered.size() > rows.size() + 1)
            return QStringLiteral("drive %1: %2 rows of %3 answers").arg(address).arg(rows.size()).arg(answered.size());
        if (answered.mid(0, rows.size()) != rows)
            return QStringLiteral("drive %1: the rows are not its answers").arg(address);
    }
    return {};
}

// How many of a drive's answers the log has between two of its events.
int answers_between(const QString &answer_log, int drive, const QString &from, const QString &to)
{
    int count = 0;
    bool inside = false;
    for (const QString &line : file_text(answer_log).split('\n')) {
        if (line.contains(from))
            inside = true;
        else if (!to.isEmpty() && line.contains(to))
            inside = false;
        else if (inside && line.contains(" ok ") && line.endsWith(QStringLiteral(" drive=%1").arg(drive)))
            ++count;
    }
    return count;
}

QRegularExpression end_line(int address, const QString &decoded, const QString &state)
{
    return QRegularExpression(
        QStringLiteral("^drive %1: answers decoded %2, CRC failures 0, silent polls [0-9]+, %3$").arg(address).arg(decoded, state),
        QRegularExpression::MultilineOption);
}

} // namespace

class TestBusCommands : public QObject
{
    Q_OBJECT

private slots:
    // Each drive of the list polled in turn and recorded with its address;
    // an address with no drive costs its turns and is never recorded, not
    // even when another drive's answer claims it.
    void several_drives_recorded_exact_data()
    {
        QTest::addColumn<QStringList>("simulator");
        QTest::addColumn<QStringList>("cycle");
        QTest::newRow("read cycle") << QStringList{} << QStringList{"--cycle", "0.05"};
        QTest::newRow("as fast as the line allows") << QStringList{} << QStringList{"--cycle", "line"};
        // Now and then an answer comes from the next address up: drive 5's
        // as 6, which is polled and has no drive, drive 1's as 2.
        QTest::newRow("answers under the next address")
            << QStringList{"--other-address", "0.3"} << QStringList{"--cycle", "line"};
    }
    void several_drives_recorded_exact()
    {
        QFETCH(QStringList, simulator);
        QFETCH(QStringList, cycle);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive drive(simulator + QStringList{"--address", "1,2,5", "--answer-log", log});
        QVERIFY(drive.ready());
        const QString csv = dir.filePath("drives.csv");
        const Run run = kestrune(QStringList{"--no-window", drive.link, "--address", "1,2,5-6", "--record", csv,
                                             "--duration", "3"}
                                 + cycle);
        QCOMPARE(run.code, 0);
        QCOMPARE(run.err, QString());
        const auto rows = recorded_rows(csv);
        QVERIFY(rows.count(1) && rows.count(2) && rows.count(5));
        QVERIFY(!rows.count(6));
        for (int address : {1, 2, 5})
            QVERIFY2(rows.at(address).size() >= 5, qPrintable(QString::number(rows.at(address).size())));
        const QString differs = recording_differs(csv, log);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        for (int address : {1, 2, 5})
            QVERIFY2(end_line(address, "[1-9][0-9]*", "runing").match(run.out).hasMatch(), qPrintable(run.out));
        QVERIFY2(end_line(6, "0", "silent").match(run.out).hasMatch(), qPrintable(run.out));
        QCOMPARE(run.out.count('\n'), 4);
    }

    // One drive unplugged while the others answer: they go on, it turns
    // silent, and once back it is polled and recorded again by itself.
    void one_drive_unplugged_data()
    {
        QTest::addColumn<QString>("silence");
        QTest::addColumn<QString>("last_state");
        QTest::newRow("for good") << "2:0.8" << "silent";
        QTest::newRow("and back") << "2:0.8:1.2" << "runing";
    }
    void one_drive_unplugged()
    {
        QFETCH(QString, silence);
        QFETCH(QString, last_state);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive drive({"--address", "1,2,5", "--answer-log", log, "--silence-after", silence});
        QVERIFY(drive.ready());
        const QString csv = dir.filePath("drives.csv");
        const QString trace = dir.filePath("line.log");
        const Run run = kestrune({"--no-window", drive.link, "--address", "1,2,5", "--cycle", "line", "--record", csv,
                                  "--trace=" + trace, "--duration", "3.5"});
        QCOMPARE(run.code, 0);
        const QString differs = recording_differs(csv, log);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        // The others answered all through the silence, every round.
        QVERIFY(file_text(log).contains("event silence-begin drive=2"));
        const QString end = last_state == "silent" ? QString() : QStringLiteral("silence-end drive=2");
        for (int address : {1, 5})
            QVERIFY(answers_between(log, address, "silence-begin drive=2", end) >= 5);
        QCOMPARE(answers_between(log, 2, "silence-begin drive=2", end), 0);
        QVERIFY(file_text(trace).contains("the drive at address 2: no decoded answer to the last 3 polls"));
        if (!end.isEmpty())
            QVERIFY(answers_between(log, 2, end, {}) >= 5);
        QVERIFY2(end_line(2, "[1-9][0-9]*", last_state).match(run.out).hasMatch(), qPrintable(run.out));
        for (int address : {1, 5})
            QVERIFY2(end_line(address, "[1-9][0-9]*", "runing").match(run.out).hasMatch(), qPrintable(run.out));
    }

    // On a terminal: one status line of every drive, rewritten in place,
    // then a line for each.
    void several_drives_on_a_terminal()
    {
        SimulatedDrive drive({"--address", "1,2"});
        QVERIFY(drive.ready());
        const Run run = tool_on_terminal({"--no-window", drive.link, "--address", "1,2,9", "--duration", "2"});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.count('\r') > 2, qPrintable(run.out));
        const QStringList lines = run.out.trimmed().split("\r\n");
        QCOMPARE(lines.size(), 4);
        const QString status = lines.first().section('\r', -1).trimmed();
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(drive.link)
                                    + ": 1 [1-9][0-9]*, 2 [1-9][0-9]*, 9 silent 0$")
                     .match(status)
                     .hasMatch(),
                 qPrintable(status));
        QVERIFY2(end_line(9, "0", "silent").match(lines.last()).hasMatch(), qPrintable(lines.last()));
    }

    // The survey finds exactly the drives there are, polling each address once.
    void survey_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<int>("code");
        QTest::newRow("three drives") << "1-10" << QStringList{"2", "5", "7"} << 0;
        QTest::newRow("one of them") << "5" << QStringList{"5"} << 0;
        QTest::newRow("a silent range") << "8-20" << QStringList{} << 1;
    }
    void survey()
    {
        QFETCH(QString, range);
        QFETCH(QStringList, found);
        QFETCH(int, code);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive drive({"--address", "2,5,7", "--answer-log", log});
        QVERIFY(drive.ready());
        const Run run = kestrune({"--survey", drive.link, "--address", range});
        QCOMPARE(run.code, code);
        QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        const QString count = lines.takeLast();
        const QStringList ends = range.split('-');
        QCOMPARE(count, QStringLiteral("%1 answered of addresses %2 to %3")
                            .arg(found.size() == 1 ? QStringLiteral("1 drive") : QStringLiteral("%1 drives").arg(found.size()))
                            .arg(ends.first(), ends.last()));
        QCOMPARE(lines.size(), found.size());
        for (int i = 0; i < found.size(); ++i)
            QVERIFY2(QRegularExpression("^address " + found[i] + ": speed -?[0-9]+(\\.[0-9])? r/min, warning 0 \\(runing\\)$")
                         .match(lines[i])
                         .hasMatch(),
                     qPrintable(lines[i]));
        QCOMPARE(run.err, code ? QStringLiteral("kestrune: no drive answered at addresses %1 to %2 on %3\n")
                                     .arg(ends.first(), ends.last(), drive.link)
                               : QString());
        // Once each, reads only.
        const auto logged = logged_answers(log);
        int answers = 0;
        for (const auto &[address, registers] : logged) {
            QVERIFY(found.contains(QString::number(address)));
            QCOMPARE(registers.size(), 1);
            ++answers;
        }
        QCOMPARE(answers, found.size());
        QCOMPARE(file_text(log).count('\n'), found.size());
    }

    // On a terminal the progress is rewritten in place, each drive's line
    // whole; a signal stops it with what was found so far.
    void survey_on_a_terminal_stopped_by_a_signal()
    {
        SimulatedDrive drive({"--address", "2,5"});
        QVERIFY(drive.ready());
        bool signalled = false;
        const Run run = tool_on_terminal({"--survey", drive.link}, {}, [&](pid_t pid, const QByteArray &out) {
            if (!signalled && out.contains("surveying address 8 of 1 to 247")) {
                ::kill(pid, SIGINT);
                signalled = true;
            }
        });
        QVERIFY(signalled);
        QCOMPARE(run.code, 1);
        // Each rewrite of the progress, and each line found, begins a row of its own.
        QStringList rows;
        for (const QString &line : run.out.split("\r\n"))
            rows << line.section('\r', -1).trimmed();
        rows.removeAll(QString());
        QCOMPARE(rows.size(), 4);
        QVERIFY2(rows[0].startsWith("address 2: speed "), qPrintable(rows[0]));
        QVERIFY2(rows[1].startsWith("address 5: speed "), qPrintable(rows[1]));
        QVERIFY2(QRegularExpression("^2 drives answered of addresses 1 to ([7-9]|[1-9][0-9]+)$").match(rows[2]).hasMatch(),
                 qPrintable(rows[2]));
        QVERIFY2(rows[3].startsWith("kestrune: survey interrupted at address "), qPrintable(rows[3]));
        QVERIFY(run.out.count('\r') > 8);
    }

    void survey_of_a_port_that_does_not_open()
    {
        const Run run = kestrune({"--survey", "/nonexistent/kestrune-tty"});
        QCOMPARE(run.code, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith("kestrune: com1 (/nonexistent/kestrune-tty) did not open: no such device"),
                 qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);
    }

    // The address list and the survey as the command line takes them.
    void command_line_taken_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("address");
        QTest::addColumn<QList<int>>("addresses");
        QTest::addColumn<bool>("cycle_line");
        QTest::addColumn<QList<int>>("survey");
        const QList<int> none;
        const QList<int> all = {1, 247};
        QTest::newRow("a list") << QStringList{"--no-window", "--address", "1,2,5-8"} << -1
                                << QList<int>{1, 2, 5, 6, 7, 8} << false << all;
        QTest::newRow("in the order written") << QStringList{"--no-window", "--address", "9,3-4,1"} << -1
                                              << QList<int>{9, 3, 4, 1} << false << all;
        QTest::newRow("one address") << QStringList{"--no-window", "--address", "200"} << 200 << none << false << all;
        QTest::newRow("a range of one") << QStringList{"--no-window", "--address", "7-7"} << 7 << none << false << all;
        QTest::newRow("as fast as the line allows")
            << QStringList{"--no-window", "--address", "1,2", "--cycle", "line"} << -1 << QList<int>{1, 2} << true << all;
        QTest::newRow("one drive as fast as the line allows")
            << QStringList{"--no-window", "--cycle", "line"} << -1 << none << true << all;
        QTest::newRow("survey") << QStringList{"--survey"} << -1 << none << false << all;
        QTest::newRow("survey of a range") << QStringList{"--survey", "--address", "10-20"} << -1 << none << false
                                           << QList<int>{10, 20};
        QTest::newRow("survey of one address") << QStringList{"--survey", "--address", "12"} << -1 << none << false
                                               << QList<int>{12, 12};
    }
    void command_line_taken()
    {
        QFETCH(QStringList, args);
        QFETCH(int, address);
        QFETCH(QList<int>, addresses);
        QFETCH(bool, cycle_line);
        QFETCH(QList<int>, survey);
        const CommandLine line = parse_command_line(QStringList{"kestrune"} + args);
        QVERIFY2(line.action == CommandLine::Action::run, qPrintable(line.message));
        QCOMPARE(line.service.address.value_or(-1), address);
        QList<int> taken;
        for (std::uint8_t a : line.service.addresses)
            taken << a;
        QCOMPARE(taken, addresses);
        QCOMPARE(line.service.cycle_line, cycle_line);
        QCOMPARE(line.service.survey_first, survey.first());
        QCOMPARE(line.service.survey_last, survey.last());
    }

    void command_line_mistakes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("not a number") << QStringList{"--no-window", "--address", "1,x"}
                                      << "'--address 1,x': 'x' is neither an address from 1 to 247 nor a range a-b of them";
        QTest::newRow("above 247 in a list") << QStringList{"--no-window", "--address", "1,248"} << "'248' is neither";
        QTest::newRow("0 in a range") << QStringList{"--no-window", "--address", "0-3"} << "'0-3' is neither";
        QTest::newRow("a range downwards") << QStringList{"--no-window", "--address", "8-5"} << "'8-5' is neither";
        QTest::newRow("a range of ranges") << QStringList{"--no-window", "--address", "1-2-3"} << "'1-2-3' is neither";
        QTest::newRow("an empty item") << QStringList{"--no-window", "--address", "1,,2"} << "an item is empty";
        QTest::newRow("twice") << QStringList{"--no-window", "--address", "1,2,2"}
                               << "'--address 1,2,2': '2' names address 2 a second time";
        QTest::newRow("twice in a range") << QStringList{"--no-window", "--address", "3,1-5"}
                                          << "'1-5' names address 3 a second time";
        QTest::newRow("a list to save") << QStringList{"--save-parameters", "p.ini", "--address", "1,2"}
                                        << "the parameter commands take one drive's address, not a list";
        QTest::newRow("a list to restore") << QStringList{"--restore-parameters", "p.ini", "--address", "1-2"}
                                           << "the parameter commands take one drive's address, not a list";
        QTest::newRow("a line cycle for a parameter job")
            << QStringList{"--compare-parameters", "p.ini", "--cycle", "line"} << "'--cycle line' goes with '--no-window'";
        QTest::newRow("a survey of a list") << QStringList{"--survey", "--address", "1,5"}
                                            << "a survey takes one range FIRST-LAST";
        QTest::newRow("a survey of a bad range") << QStringList{"--survey", "--address", "1-300"} << "'1-300' is neither";
        QTest::newRow("a survey with a cycle") << QStringList{"--survey", "--cycle", "0.1"}
                                               << "'--cycle' does not go with '--survey'";
        QTest::newRow("a survey recorded") << QStringList{"--survey", "--record", "s.csv"}
                                           << "'--record' does not go with '--survey'";
        QTest::newRow("a survey for a while") << QStringList{"--survey", "--duration", "1"}
                                              << "'--duration' goes with '--no-window'";
        QTest::newRow("a survey without a window") << QStringList{"--survey", "--no-window"} << "go one at a time";
        QTest::newRow("a list in the window") << QStringList{"--address", "1,2"} << "'--address' goes with";
    }
    void command_line_mistakes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        const CommandLine line = parse_command_line(QStringList{"kestrune"} + args);
        QVERIFY(line.action == CommandLine::Action::fail);
        QCOMPARE(line.exit_code(), 2);
        QVERIFY2(line.message.startsWith("kestrune: ") && line.message.contains(says), qPrintable(line.message));
        QVERIFY(!line.message.contains('\n'));
    }

    // As the tool says it: one line, status 2, nothing opened.
    void command_line_mistake_ends_the_tool()
    {
        const Run run = kestrune({"--no-window", "--address", "1,2,x", "--record", "/nonexistent/dir/x.csv"});
        QCOMPARE(run.code, 2);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, QStringLiteral("kestrune: '--address 1,2,x': 'x' is neither an address from 1 to 247 nor a "
                                         "range a-b of them; see 'kestrune --help'\n"));
    }
};

QTEST_GUILESS_MAIN(TestBusCommands)
#include "tst_bus_commands.moc"
