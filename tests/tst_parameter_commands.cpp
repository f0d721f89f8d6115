#include "answer_recorder.h"
#include "drive_answer.h"
#include "hex.h"
#include "parameter_file.h"
#include "pty_line.h"
#include "simulated_drive.h"
#include "small_filesystem.h"
#include "tool_run.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace {

// The simulator's parameters as it starts.
const QVector<int> factory = {1500, 1000, 0, 300, 20, 200, 327, 1, 1, 1, 5, 0};

// With `stdin_text` on its standard input; into `started`, where given, to
// be ended by the test.
Run kestrune(const QStringList &args, const QString &stdin_text = {}, QProcess *started = nullptr)
{
    QProcess local;
    QProcess &program = started ? *started : local;
    if (!start_tool(program, args, stdin_text.toUtf8()) || started)
        return {};
    return finished_run(program);
}

bool write_text(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
}

// The registers that the drive's echoes of function-06 writes name, from the
// simulator's answer log.
QList<int> echoed_registers(const QString &answer_log)
{
    QList<int> registers;
    for (const QString &line : file_text(answer_log).split('\n')) {
        const QStringList fields = line.split(' ');
        if (fields.size() == 3 && fields[1] == "ok" && fields[2].mid(2, 2) == "06")
            registers << fields[2].mid(4, 4).toInt(nullptr, 16);
    }
    return registers;
}

// A drive that the test plays on the far end of a pseudo-terminal: it answers
// polls with its registers and stores and echoes function-06 writes, except
// on one register, where it plays a fault. Another master may change one of
// its registers at a moment the test chooses.
class PlayedDrive
{
public:
    enum class Fault { silent, refused, not_stored };
    // Another master's write of `value` to `reg`: when the write of register
    // `on_write` arrives, or, with `after_read_back`, once the first poll
    // after that write has been answered.
    struct OtherMaster {
        int on_write = -1;
        bool after_read_back = false;
        int reg = 0;
        int value = 0;
    };
    PlayedDrive(Fault fault, int fault_register) : fault_(fault), fault_register_(fault_register)
    {
        registers_ = registers_with({{0, 1}, {1, 5}, {2, 1500}, {3, 1000}, {5, 300}, {6, 20}, {7, 200}, {8, 327},
                                     {9, 1}, {10, 1}, {11, 1}, {24, 5}, {17, 7848}});
        serving_ = std::thread([this] { serve(); });
    }
    ~PlayedDrive()
    {
        stop_ = true;
        serving_.join();
    }
    QList<int> written_registers()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    void set_register(int reg, int value)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        registers_[reg] = value;
    }
    void other_master(OtherMaster change)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        other_ = change;
    }
    // Answers that carry only the first `count` registers.
    void answer_registers(int count)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        answered_ = count;
    }
    PtyLine line;

private:
    void serve()
    {
        QByteArray held;
        while (!stop_) {
            held += line.receive(50, 5);
            while (held.size() >= 8) {
                const QByteArray request = held.left(8);
                held.remove(0, 8);
                if (with_reference_crc(request.left(6)) != request)
                    continue;
                if (request[1] == char(0x03)) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    line.send(drive_answer(registers_.mid(0, answered_)));
                    if (other_armed_) {
                        registers_[other_.reg] = other_.value;
                        other_armed_ = false;
                    }
                } else if (request[1] == char(0x06)) {
                    const int reg = quint8(request[2]) * 256 + quint8(request[3]);
                    const int value = quint8(request[4]) * 256 + quint8(request[5]);
                    const std::lock_guard<std::mutex> lock(mutex_);
                    written_ << reg;
                    if (reg == other_.on_write) {
                        other_.on_write = -1;
                        if (other_.after_read_back)
                            other_armed_ = true;
                        else
                            registers_[other_.reg] = other_.value;
                    }
                    if (reg == fault_register_ && fault_ == Fault::silent)
                        continue;
                    if (reg == fault_register_ && fault_ == Fault::refused) {
                        line.send(with_reference_crc(QByteArray::fromHex("0186") + QByteArray(1, char(0x03))));
                        continue;
                    }
                    if (reg != fault_register_ && reg < registers_.size())
                        registers_[reg] = value;
                    line.send(request);
                }
            }
        }
    }

    Fault fault_;
    int fault_register_;
    std::mutex mutex_;
    QVector<int> registers_;
    QList<int> written_;
    OtherMaster other_;
    bool other_armed_ = false;
    int answered_ = 26;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

// Something at `path` that only looks like a file: a FIFO, a link to a
// device, a folder.
bool make_no_file(const QString &kind, const QString &path)
{
    if (kind == "fifo")
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    if (kind == "device")
        return QFile::link("/dev/null", path);
    if (kind == "zero")
        return QFile::link("/dev/zero", path);
    if (kind == "folder")
        return QDir().mkdir(path);
    return false;
}

} // namespace

// The parameter commands and polling without a window, through the built
// tool, against the simulator or a drive played by the test, with no display.
class TestParameterCommands : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", runtime_dir_.path().toLocal8Bit()); }

    // Save, compare, and a restore with every write checked; the enable
    // registers and "save" are never written unasked.
    void save_compare_restore()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive drive({"--answer-log", log});
        QVERIFY(drive.ready());
        const QString saved = dir.filePath("drive.ini");

        Run run = kestrune({"--save-parameters", saved, drive.link});
        QCOMPARE(run.err, QString());
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains("saved the 12 parameters of the drive at address 1 to " + saved), qPrintable(run.out));
        const QByteArray text = file_text(saved).toUtf8();
        const auto read = modbus::read_parameter_file(std::string_view(text.constData(), text.size()));
        QVERIFY2(read.file, read.error.c_str());
        for (int i = 0; i < modbus::parameter_count; ++i)
            QCOMPARE(int(read.file->values[i]), factory[i]);
        QCOMPARE(read.file->address, 1);
        QVERIFY(read.file->tool == "kestrune " KESTRUNE_VERSION);

        run = kestrune({"--compare-parameters", saved, drive.link});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains("all 12 parameters are as in the drive at address 1"), qPrintable(run.out));

        const QString changed = dir.filePath("changed.ini");
        QVERIFY(write_text(changed, file_text(saved)
                                        .replace("speed = register 2, value 1500", "speed = register 2, value 1400")
                                        .replace("position Kp = register 7, value 200", "position Kp = register 7, value 250")));
        run = kestrune({"--compare-parameters", saved, "--compare-parameters", changed});
        QCOMPARE(run.code, 1); // as diff: they differ
        QVERIFY2(run.out.contains(QRegularExpression("\nspeed +2 +1500 +1400  differs\n")), qPrintable(run.out));
        QVERIFY2(run.out.contains("2 of 12 parameters differ"), qPrintable(run.out));

        run = kestrune({"--restore-parameters", changed, "--yes", drive.link});
        QCOMPARE(run.err, QString());
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains(QRegularExpression("\nspeed +2 +1400 +1500  differs\n")), qPrintable(run.out));
        QVERIFY2(run.out.contains("\"speed\" (register 2): 1500 -> 1400, echoed and read back\n"), qPrintable(run.out));
        QVERIFY2(run.out.contains("\"position Kp\" (register 7): 200 -> 250, echoed and read back\n"), qPrintable(run.out));
        QVERIFY2(run.out.contains("restored 2 parameters"), qPrintable(run.out));
        QVERIFY2(run.out.contains("not saved"), qPrintable(run.out));
        QCOMPARE(echoed_registers(log), (QList<int>{2, 7}));

        run = kestrune({"--compare-parameters", changed, drive.link});
        QVERIFY2(run.out.contains("all 12 parameters are as in the drive"), qPrintable(run.out));

        // "save" only when asked for, after the restore.
        run = kestrune({"--restore-parameters", saved, "--yes", "--then-save", drive.link});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains("wrote \"save\""), qPrintable(run.out));
        QCOMPARE(echoed_registers(log), (QList<int>{2, 7, 2, 7, 20}));

        // Nothing differs: nothing written, nothing asked.
        run = kestrune({"--restore-parameters", saved, drive.link});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains("nothing to write"), qPrintable(run.out));
        QCOMPARE(echoed_registers(log).size(), 5);
    }

    // A restore asks once, on a terminal; without one to ask on it writes nothing.
    void restore_unconfirmed_writes_nothing()
    {
        const QString answer = "y\n";
        const QString why = "standard input is no terminal";
        PlayedDrive drive(PlayedDrive::Fault::silent, -1);
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.values = {1400, 1000, 0, 300, 20, 200, 327, 1, 1, 1, 5, 0};
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = kestrune({"--restore-parameters", dir.filePath("p.ini"), drive.line.device}, answer);
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(why) && run.err.contains("nothing written"), qPrintable(run.err));
        QCOMPARE(drive.written_registers(), QList<int>());
    }

    // The first write that fails stops the restore and is named; nothing
    // after it goes out.
    void restore_stops_at_first_failed_write_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("why");
        QTest::newRow("unanswered") << int(PlayedDrive::Fault::silent)
                                    << "\"acceleration\" (register 3, value 2000): write unanswered";
        QTest::newRow("refused") << int(PlayedDrive::Fault::refused)
                                 << "\"acceleration\" (register 3, value 2000): refused by the drive: exception code 3 "
                                    "(illegal data value)";
        QTest::newRow("not read back") << int(PlayedDrive::Fault::not_stored)
                                       << "\"acceleration\" (register 3, value 2000): not read back: the drive echoed "
                                          "the write, then showed 1000";
    }
    void restore_stops_at_first_failed_write()
    {
        QFETCH(int, fault);
        QFETCH(QString, why);
        PlayedDrive drive(PlayedDrive::Fault(fault), 3);
        QVERIFY(drive.line.ok());
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.values = {1400, 2000, 0, 300, 20, 250, 327, 1, 1, 1, 5, 0};
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = kestrune({"--restore-parameters", dir.filePath("p.ini"), "--yes", "--then-save", drive.line.device});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains("restore stopped at " + why), qPrintable(run.err));
        QVERIFY2(run.out.contains("\"speed\" (register 2): 1500 -> 1400, echoed and read back"), qPrintable(run.out));
        QVERIFY2(run.out.contains("written: \"speed\" 1500 -> 1400\n"), qPrintable(run.out));
        // Speed, then acceleration; never position Kp after it, nor "save".
        QCOMPARE(drive.written_registers(), (QList<int>{2, 3}));
    }

    // "save" goes out only over a drive whose 12 parameters, in an answer
    // polled after the last read-back, are the file's. Another master's
    // change between the writes, or outside the plan right after the check
    // before writing, leaves "save" unwritten and is named.
    void save_only_over_a_matching_drive_data()
    {
        QTest::addColumn<int>("on_write");
        QTest::addColumn<bool>("after_read_back");
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("differs");
        QTest::newRow("put back after its read-back")
            << 2 << true << 2 << 1500 << "\"speed\" (register 2): drive 1500, file 1400";
        QTest::newRow("outside the plan, after the check")
            << 2 << false << 8 << 400 << "\"speed feedforward\" (register 8): drive 400, file 327";
    }
    void save_only_over_a_matching_drive()
    {
        QFETCH(int, on_write);
        QFETCH(bool, after_read_back);
        QFETCH(int, reg);
        QFETCH(int, value);
        QFETCH(QString, differs);
        PlayedDrive drive(PlayedDrive::Fault::silent, -1);
        QVERIFY(drive.line.ok());
        drive.other_master({on_write, after_read_back, reg, value});
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.values = {1400, 1000, 0, 300, 20, 250, 327, 1, 1, 1, 5, 0};
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = kestrune({"--restore-parameters", dir.filePath("p.ini"), "--yes", "--then-save", drive.line.device});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.out.contains("restored 2 parameters, each echoed by the drive and read back"), qPrintable(run.out));
        QVERIFY2(run.err.contains("\"save\" not written: the drive differs from the file in 1 parameter:\n  " + differs),
                 qPrintable(run.err));
        QCOMPARE(drive.written_registers(), (QList<int>{2, 7}));
    }

    // The save flag is reported as it was seen, before the write and after it.
    void save_flag_as_seen_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<bool>("ignored");
        QTest::addColumn<QString>("said");
        QTest::newRow("already saved, the write ignored")
            << 2 << true << "the drive's save flag read 2 before and after; whether it saved cannot be told from here";
        QTest::newRow("unsaved, then saving") << 0 << false << "wrote \"save\": the drive's save flag went from 0 to 1 (saving)";
    }
    void save_flag_as_seen()
    {
        QFETCH(int, before);
        QFETCH(bool, ignored);
        QFETCH(QString, said);
        PlayedDrive drive(ignored ? PlayedDrive::Fault::not_stored : PlayedDrive::Fault::silent, ignored ? 20 : -1);
        QVERIFY(drive.line.ok());
        drive.set_register(20, before);
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.values = {1400, 1000, 0, 300, 20, 200, 327, 1, 1, 1, 5, 0};
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = kestrune({"--restore-parameters", dir.filePath("p.ini"), "--yes", "--then-save", drive.line.device});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains(said + "\n"), qPrintable(run.out));
        QCOMPARE(drive.written_registers(), (QList<int>{2, 20}));
    }

    // An echo later than its read cycle: the write may have been carried out,
    // so the drive's values are read once more and shown for the plan.
    void late_echo_may_have_been_written()
    {
        SimulatedDrive drive({"--turnaround", "80"});
        QVERIFY(drive.ready());
        QTemporaryDir dir;
        modbus::ParameterFile file;
        for (int i = 0; i < modbus::parameter_count; ++i)
            file.values[i] = std::uint16_t(factory[i]);
        file.values[0] = 1400;
        file.values[5] = 250;
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = kestrune({"--restore-parameters", dir.filePath("p.ini"), "--yes", "--cycle", "0.05", drive.link});
        QCOMPARE(run.code, 1);
        // Which write's echo is the first to come too late depends on when
        // the tool has learnt the drive's turnaround.
        QVERIFY2(QRegularExpression("restore stopped at \"(speed|position Kp)\" \\(register [27], value (1400|250)\\): "
                                    "write unanswered")
                     .match(run.err)
                     .hasMatch(),
                 qPrintable(run.err));
        QVERIFY2(!run.out.contains("nothing written"), qPrintable(run.out));
        QVERIFY2(QRegularExpression("\nmay have been written: \"(speed\" 1500 -> 1400|position Kp\" 200 -> 250)\n"
                                    "the drive now holds: \"speed\" 1400, \"position Kp\" (200|250)\n")
                     .match(run.out)
                     .hasMatch(),
                 qPrintable(run.out));
    }

    // A signal in the middle of a restore: said on standard error, with each
    // write that went out and what became of it, and a non-zero exit.
    void interrupted_restore_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void interrupted_restore()
    {
        QFETCH(int, signal);
        PlayedDrive drive(PlayedDrive::Fault::silent, 3);
        QVERIFY(drive.line.ok());
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.values = {1400, 2000, 0, 300, 20, 250, 327, 1, 1, 1, 5, 0};
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        QProcess program;
        kestrune({"--restore-parameters", dir.filePath("p.ini"), "--yes", "--cycle", "0.5", drive.line.device}, {},
                 &program);
        QTRY_VERIFY_WITH_TIMEOUT(drive.written_registers().contains(3), 20000);
        ::kill(pid_t(program.processId()), signal);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(err.contains("kestrune: restore interrupted; the writes that went out:\n"
                              "  \"speed\" (register 2): 1500 -> 1400, echoed and read back\n"
                              "  \"acceleration\" (register 3): 1000 -> 2000, "),
                 qPrintable(err));
        QVERIFY2(err.contains("may have been written\n"), qPrintable(err));
        QCOMPARE(drive.written_registers(), (QList<int>{2, 3}));
    }

    // Answers that carry too few registers are named as such, not as silence.
    void short_answers_named()
    {
        PlayedDrive drive(PlayedDrive::Fault::silent, -1);
        QVERIFY(drive.line.ok());
        drive.answer_registers(10);
        QTemporaryDir dir;
        const Run run = kestrune({"--save-parameters", dir.filePath("p.ini"), "--cycle", "0.05", drive.line.device});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains("the drive at address 1 answers too short: 10 of the 26 registers polled; nothing done"),
                 qPrintable(run.err));
        QVERIFY(!QFile::exists(dir.filePath("p.ini")));
    }

    // A file that fails any check ends the tool before the port is opened.
    void bad_file_refused_before_any_write_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("error");
        QTest::newRow("another model") << "model = Kestrune_v5_2" << "model = Other" << "p.ini, line 5: a file for another drive model";
        QTest::newRow("out of range") << "value 1000" << "value 70000" << "p.ini, line 12: value 70000 is out of the register's range";
        QTest::newRow("does not parse") << "register 7, value" << "register 7 value" << "p.ini, line 16, column 26: ',' is wanted";
        QTest::newRow("enable register") << "speed filter" << "EN(enable)" << "p.ini, line 21: \"EN(enable)\" acts rather than sets";
    }
    void bad_file_refused_before_any_write()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, error);
        PtyLine line;
        QVERIFY(line.ok());
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.values = {1400, 1000, 0, 300, 20, 200, 327, 1, 1, 1, 5, 0};
        QString text = QString::fromStdString(modbus::write_parameter_file(file));
        QVERIFY(text.contains(from));
        QVERIFY(write_text(dir.filePath("p.ini"), text.replace(from, to)));
        for (const QString option : {"--restore-parameters", "--compare-parameters"}) {
            const bool restore = option == QString("--restore-parameters");
            const Run run = kestrune(restore ? QStringList{option, dir.filePath("p.ini"), "--yes", line.device}
                                             : QStringList{option, dir.filePath("p.ini"), line.device});
            // A comparison that could not be made exits 2, as diff does.
            QCOMPARE(run.code, restore ? 1 : 2);
            QVERIFY2(run.err.startsWith("kestrune: " + error), qPrintable(run.err));
            QVERIFY2(run.err.endsWith("; nothing done\n"), qPrintable(run.err));
        }
        QCOMPARE(to_hex(line.receive(200)), QString());
    }

    void no_answer()
    {
        PtyLine line;
        QVERIFY(line.ok());
        QTemporaryDir dir;
        const Run run = kestrune({"--save-parameters", dir.filePath("p.ini"), "--cycle", "0.05", "--address", "9", line.device});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains("no answer from the drive at address 9 to 5 polls; nothing done"), qPrintable(run.err));
        QVERIFY(!QFile::exists(dir.filePath("p.ini")));
    }

    // Without a window, the rows are the drive's answers as the window
    // records them: every answer the simulator sent, but for one at either end.
    void no_window_records_the_answers_data()
    {
        QTest::addColumn<bool>("by_signal");
        QTest::newRow("--duration") << false;
        QTest::newRow("SIGTERM") << true;
    }
    void no_window_records_the_answers()
    {
        QFETCH(bool, by_signal);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive drive({"--answer-log", log, "--address", "5"});
        QVERIFY(drive.ready());
        const QString csv = dir.filePath("run.csv");
        const QString trace = dir.filePath("line.log");
        QStringList args = {"--no-window", drive.link, "--record", csv, "--address", "5", "--cycle", "0.1",
                            "--trace=" + trace};
        Run run;
        if (by_signal) {
            QProcess program;
            kestrune(args, {}, &program);
            QTRY_VERIFY_WITH_TIMEOUT(file_text(csv).count('\n') > 10, 20000);
            ::kill(pid_t(program.processId()), SIGTERM);
            QVERIFY(program.waitForFinished(10000));
            run = finished_run(program);
        } else {
            run = kestrune(args + QStringList{"--duration", "2"});
        }
        QCOMPARE(run.code, 0);
        // No terminal: nothing but errors, and there were none.
        QCOMPARE(run.err, QString());
        QVERIFY(file_text(trace).contains("tx poll 05 03 00 00 00 1A"));
        QVERIFY(file_text(trace).contains("frame decoded: address 05"));

        QStringList rows = file_text(csv).remove(QChar(0xFEFF)).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
        QVERIFY(rows.size() > 5);
        const QString header = rows.takeFirst();
        QCOMPARE(header, QString::fromUtf8(AnswerRecorder::header()).remove(QChar(0xFEFF)).trimmed());
        const int address_column = header.split(',').indexOf("address");
        const int first_register = header.split(',').indexOf("reg 0");
        QStringList recorded;
        for (const QString &row : rows) {
            const QStringList fields = row.split(',');
            QCOMPARE(fields.value(address_column), QString("5"));
            QStringList regs = fields.mid(first_register, 26);
            recorded << regs.join(',');
        }
        QStringList answered;
        for (const QString &line : file_text(log).split('\n')) {
            const QStringList fields = line.split(' ');
            if (fields.size() != 3 || fields[1] != "ok" || fields[2].mid(2, 2) != "03")
                continue;
            const QByteArray bytes = from_hex(fields[2]);
            QStringList regs;
            for (int k = 0; k < 26; ++k)
                regs << QString::number(quint8(bytes[3 + 2 * k]) * 256 + quint8(bytes[4 + 2 * k]));
            answered << regs.join(',');
        }
        // The first answer may come before the line's first quiet spell, the
        // last after the port closed.
        while (!answered.isEmpty() && !recorded.isEmpty() && answered.first() != recorded.first())
            answered.removeFirst();
        QVERIFY(answered.size() >= recorded.size());
        QVERIFY(answered.size() <= recorded.size() + 1);
        QCOMPARE(answered.mid(0, recorded.size()), recorded);
    }

    // On a terminal a restore shows the comparison and asks once, then offers
    // "save" as a question of its own.
    void restore_asks_on_a_terminal_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<int>>("echoed");
        QTest::newRow("yes, not saved") << QStringList{"y", "n"} << 0 << QList<int>{2};
        QTest::newRow("yes and saved") << QStringList{"y", "y"} << 0 << QList<int>{2, 20};
        QTest::newRow("no") << QStringList{"n"} << 1 << QList<int>{};
    }
    void restore_asks_on_a_terminal()
    {
        QFETCH(QStringList, answers);
        QFETCH(int, code);
        QFETCH(QList<int>, echoed);
        QTemporaryDir dir;
        const QString log = dir.filePath("answers.log");
        SimulatedDrive drive({"--answer-log", log});
        QVERIFY(drive.ready());
        modbus::ParameterFile file;
        for (int i = 0; i < modbus::parameter_count; ++i)
            file.values[i] = std::uint16_t(factory[i]);
        file.values[0] = 1400;
        QVERIFY(write_text(dir.filePath("p.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = tool_on_terminal({"--restore-parameters", dir.filePath("p.ini"), drive.link}, answers);
        QCOMPARE(run.code, code);
        QVERIFY2(run.out.contains("Write the 1 parameter that differs to the drive at address 1? [y/N] "), qPrintable(run.out));
        QVERIFY2(code || run.out.contains("restored 1 parameter, echoed by the drive and read back"), qPrintable(run.out));
        QCOMPARE(run.out.count("[y/N] "), answers.size());
        QCOMPARE(echoed_registers(log), echoed);
    }

    // On a terminal, one status line rewritten in place.
    void no_window_status_line()
    {
        SimulatedDrive drive;
        QVERIFY(drive.ready());
        const Run run = tool_on_terminal({"--no-window", drive.link, "--duration", "1.5"});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.count('\r') > 2, qPrintable(run.out));
        QVERIFY2(!run.out.trimmed().contains('\n'), qPrintable(run.out));
        // The terminal ends the last line with CR LF.
        const QString last = run.out.trimmed().section('\r', -1).trimmed();
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(drive.link)
                                    + ": answers decoded [1-9][0-9]*, CRC failures 0, silent polls [0-9]+, drive: runing$")
                     .match(last)
                     .hasMatch(),
                 qPrintable(last));
    }

    void no_window_port_that_does_not_open()
    {
        const Run run = kestrune({"--no-window", "/nonexistent/kestrune-tty"});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.startsWith("kestrune: com1 (/nonexistent/kestrune-tty) did not open: no such device"),
                 qPrintable(run.err));
    }

    // The comparison exits as diff and cmp do: 0 when all match, 1 when any
    // differs, 2 when it could not be made.
    void compare_exits_as_diff_data()
    {
        // SAME and OTHER are files as the drive is and with one value
        // changed, BAD one that fails a check, DRIVE the simulator, SILENT a
        // line nobody answers on.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said"); // on standard output for 0 and 1, standard error for 2
        QTest::newRow("with the drive, the same") << QStringList{"SAME", "DRIVE"} << 0
                                                  << "all 12 parameters are as in the drive at address 1\n";
        QTest::newRow("with the drive, one differs") << QStringList{"OTHER", "DRIVE"} << 1
                                                     << "1 of 12 parameters differ from the drive at address 1\n";
        QTest::newRow("two files, the same") << QStringList{"SAME", "--compare-parameters", "SAME"} << 0
                                             << "all 12 parameters are the same\n";
        QTest::newRow("two files that differ") << QStringList{"SAME", "--compare-parameters", "OTHER"} << 1
                                               << "1 of 12 parameters differ\n";
        QTest::newRow("a file that cannot be read") << QStringList{"SAME", "--compare-parameters", "MISSING"} << 2
                                                    << "; nothing done\n";
        QTest::newRow("a file that fails a check") << QStringList{"BAD", "DRIVE"} << 2 << "line 5: a file for another drive model";
        QTest::newRow("a drive that does not answer") << QStringList{"SAME", "SILENT"} << 2
                                                      << "no answer from the drive at address 1 to 5 polls; nothing done\n";
        QTest::newRow("a port that does not open") << QStringList{"SAME", "/nonexistent/kestrune-tty"} << 2
                                                   << "com1 (/nonexistent/kestrune-tty) did not open";
    }
    void compare_exits_as_diff()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, said);
        QTemporaryDir dir;
        SimulatedDrive drive;
        QVERIFY(drive.ready());
        PtyLine silent;
        QVERIFY(silent.ok());
        modbus::ParameterFile file;
        for (int i = 0; i < modbus::parameter_count; ++i)
            file.values[i] = std::uint16_t(factory[i]);
        const QString same = QString::fromStdString(modbus::write_parameter_file(file));
        QVERIFY(write_text(dir.filePath("SAME.ini"), same));
        QVERIFY(write_text(dir.filePath("BAD.ini"), QString(same).replace("model = Kestrune_v5_2", "model = Other")));
        file.values[0] = 1400;
        QVERIFY(write_text(dir.filePath("OTHER.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        args.replaceInStrings(QRegularExpression("^(SAME|OTHER|BAD|MISSING)$"), dir.path() + "/\\1.ini");
        args.replaceInStrings(QRegularExpression("^DRIVE$"), drive.link);
        args.replaceInStrings(QRegularExpression("^SILENT$"), silent.device);
        const Run run = kestrune(QStringList{"--compare-parameters"} + args);
        QCOMPARE(run.code, code);
        QVERIFY2((code == 2 ? run.err : run.out).contains(said), qPrintable(run.out + run.err));
        if (code != 2)
            QCOMPARE(run.err, QString());
    }

    // A run without a window that decoded no answer at all failed, however
    // it ended, and says why on standard error.
    void no_window_without_an_answer_data()
    {
        QTest::addColumn<QString>("device"); // SILENT: a line nobody answers on
        QTest::addColumn<bool>("by_signal");
        QTest::addColumn<QString>("why");
        QTest::newRow("a silent drive, --duration") << "SILENT" << false
                                                    << "^kestrune: no answer decoded: the drive at address 1 on SILENT "
                                                       "left all [1-9][0-9]* polls unanswered\n$";
        QTest::newRow("a silent drive, SIGTERM") << "SILENT" << true
                                                 << "^kestrune: no answer decoded: the drive at address 1 on SILENT "
                                                    "left all [1-9][0-9]* polls unanswered\n$";
        // Port 1 of the loopback, where nothing listens: the port opens
        // later, by connecting, and never does.
        QTest::newRow("a gateway that refuses") << "tcp://127.0.0.1:1" << false
                                                << "^kestrune: no answer decoded: tcp://127.0.0.1:1 never opened: "
                                                   "connection refused\n$";
    }
    void no_window_without_an_answer()
    {
        QFETCH(QString, device);
        QFETCH(bool, by_signal);
        QFETCH(QString, why);
        PtyLine silent;
        QVERIFY(silent.ok());
        device.replace("SILENT", silent.device);
        why.replace("SILENT", QRegularExpression::escape(silent.device));
        Run run;
        if (by_signal) {
            QProcess program;
            kestrune({"--no-window", device}, {}, &program);
            QVERIFY(silent.receive_bytes(16, 10000).size() == 16); // two polls went out
            ::kill(pid_t(program.processId()), SIGTERM);
            QVERIFY(program.waitForFinished(10000));
            run = finished_run(program);
        } else {
            run = kestrune({"--no-window", device, "--duration", "1"});
        }
        QCOMPARE(run.code, 1);
        QVERIFY2(QRegularExpression(why).match(run.err).hasMatch(), qPrintable(run.err));
    }

    // The status line's last word is the run's final count: as many answers
    // as the recording holds rows.
    void no_window_status_line_ends_on_the_final_counts()
    {
        SimulatedDrive drive;
        QVERIFY(drive.ready());
        QTemporaryDir dir;
        const QString csv = dir.filePath("run.csv");
        // A duration that ends between two rounds of the status line.
        const Run run = tool_on_terminal({"--no-window", drive.link, "--duration", "1.13", "--record", csv});
        QCOMPARE(run.code, 0);
        const QString last = run.out.trimmed().section('\r', -1).trimmed();
        const QRegularExpressionMatch counts = QRegularExpression("answers decoded ([0-9]+),").match(last);
        QVERIFY2(counts.hasMatch(), qPrintable(last));
        const int rows = int(file_text(csv).count('\n')) - 1;
        QVERIFY(rows > 5);
        QCOMPARE(counts.captured(1).toInt(), rows);
    }

    // A file's own text reaches the terminal with its control characters
    // shown: an escape in its "tool" cannot hide the table after it.
    void file_text_shown_with_its_escapes()
    {
        QTemporaryDir dir;
        modbus::ParameterFile file;
        file.tool = "kestrune\x1b[8m";
        file.time = "2027-01-01\r";
        QVERIFY(write_text(dir.filePath("a.ini"), QString::fromStdString(modbus::write_parameter_file(file))));
        const Run run = kestrune({"--compare-parameters", dir.filePath("a.ini"), "--compare-parameters", dir.filePath("a.ini")});
        QCOMPARE(run.code, 0);
        QVERIFY2(run.out.contains("a.ini: saved 2027-01-01 by kestrune\\x1b[8m from the drive at address 0\n"),
                 qPrintable(run.out));
        QVERIFY(!run.out.contains(QChar(0x1b)));
    }

    // A save over a backup on a disk that is full leaves the backup as it
    // was and says why; the temporary file goes too.
    void save_on_a_full_disk_keeps_the_backup()
    {
        SmallFilesystem small;
        if (!small.mounted)
            QSKIP(qPrintable(small.why_not));
        SimulatedDrive drive;
        QVERIFY(drive.ready());
        const QString backup = small.file("drive.ini");
        QCOMPARE(kestrune({"--save-parameters", backup, drive.link}).code, 0);
        const QString before = file_text(backup);
        QVERIFY(before.size() > 700);
        QVERIFY(small.fill());
        const Run run = kestrune({"--save-parameters", backup, drive.link});
        QCOMPARE(run.code, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.contains("cannot write " + backup + ": No space left on device; the file there is as it was"),
                 qPrintable(run.err));
        QCOMPARE(file_text(backup), before);
        QCOMPARE(QDir(small.path).entryList(QDir::Files | QDir::Hidden), QStringList({"drive.ini", "filler"}));
    }

    // A name that is no file is never replaced by one.
    void save_refuses_what_is_no_file_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("words");
        QTest::newRow("FIFO") << "fifo" << "is a FIFO, not a file";
        QTest::newRow("device") << "device" << "is a device, not a file";
        QTest::newRow("folder") << "folder" << "is a folder, not a file";
    }
    void save_refuses_what_is_no_file()
    {
        QFETCH(QString, kind);
        QFETCH(QString, words);
        QTemporaryDir dir;
        const QString target = dir.filePath("target.ini");
        QVERIFY(make_no_file(kind, target));
        SimulatedDrive drive;
        QVERIFY(drive.ready());
        const Run run = kestrune({"--save-parameters", target, drive.link});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(target + " " + words), qPrintable(run.err));
        const QFileInfo info(target);
        QVERIFY(kind == "fifo" ? !info.isFile() && info.exists() : kind == "device" ? info.isSymLink() : info.isDir());
        // Refused before any port is opened, as a recording's target is.
        const Run early = kestrune({"--save-parameters", target, "/nonexistent/kestrune-tty"});
        QCOMPARE(early.code, 1);
        QVERIFY2(early.err.contains(target + " " + words) && !early.err.contains("did not open"), qPrintable(early.err));
    }

    // A parameter file that never ends, or never begins, is refused with its
    // reason instead of read without end.
    void compare_refuses_what_never_ends_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("words");
        QTest::newRow("link to /dev/zero") << "zero" << "is a device, not a file";
        QTest::newRow("FIFO nobody writes") << "fifo" << "nothing came from %1 for 3 s";
        QTest::newRow("more than 1 MiB") << "large" << "holds more than 1048576 bytes, too many for a parameter file";
    }
    void compare_refuses_what_never_ends()
    {
        QFETCH(QString, kind);
        QFETCH(QString, words);
        QTemporaryDir dir;
        const QString file = dir.filePath("drive.ini");
        if (kind == "large")
            QVERIFY(write_text(file, QString(1 << 20, '#') + "\n"));
        else
            QVERIFY(make_no_file(kind, file));
        // A read without end would be killed by the harness and end as -1.
        const Run run = kestrune({"--compare-parameters", file, "--compare-parameters", file});
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains(words.contains("%1") ? words.arg(file) : file + " " + words), qPrintable(run.err));
    }

private:
    QTemporaryDir runtime_dir_;
};

QTEST_MAIN(TestParameterCommands)
#include "tst_parameter_commands.moc"
