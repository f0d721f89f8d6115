#include "answer_recorder.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::vector<std::int32_t> registers(std::int32_t speed)
{
    std::vector<std::int32_t> regs(27, 0);
    regs[modbus::reg_modbus_speed] = speed;
    regs[modbus::reg_motor_current] = 3000;
    regs[modbus::reg_motor_voltage] = 7848;
    regs[modbus::reg_gear_numerator] = 1;
    return regs;
}

void record(AnswerRecorder &recorder, std::int32_t speed)
{
    modbus::DriveRegisters drive;
    const auto regs = registers(speed);
    modbus::decode_registers(regs, drive);
    recorder.record(QDateTime::currentDateTime(), 1, regs, drive, 0);
}

QList<QByteArray> lines_of(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestAnswerRecorder : public QObject
{
    Q_OBJECT
private slots:
    void header_and_rows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("run.csv");
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        {
            AnswerRecorder recorder;
            QString error;
            QVERIFY2(recorder.open(path, &error), qPrintable(error));
            record(recorder, 1500);
            QTest::qWait(20);
            record(recorder, 65336);
        }
        const auto lines = lines_of(path);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith("\xEF\xBB\xBFtime,time zone,seconds,address,reg 0,"));
        QVERIFY(lines[0].contains(",current (A),temperature (℃),"));
        const auto columns = lines[0].trimmed().split(',');
        QCOMPARE(columns.size(), 4 + 26 + modbus::display_field_count + 1);
        const auto first = lines[1].trimmed().split(',');
        const auto second = lines[2].trimmed().split(',');
        QCOMPARE(first.size(), columns.size());
        // A date and time as spreadsheets read it, the local clock, to the millisecond.
        const QDateTime when = QDateTime::fromString(QString(first[0]), AnswerRecorder::time_format);
        QVERIFY2(when.isValid(), first[0].constData());
        QVERIFY(when >= before && when <= QDateTime::currentDateTime());
        QCOMPARE(first[1], AnswerRecorder::time_zone_text(when.offsetFromUtc()));
        QVERIFY(QRegularExpression("^UTC[+-]\\d\\d:\\d\\d$").match(QString(first[1])).hasMatch());
        QVERIFY(QRegularExpression("^\\d+\\.\\d{3}$").match(QString(first[2])).hasMatch());
        QVERIFY(first[2].toDouble() < 1.0);
        QVERIFY(second[2].toDouble() >= first[2].toDouble() + 0.015);
        QCOMPARE(first[4 + modbus::reg_modbus_speed], QByteArray("1500"));
        QCOMPARE(first[columns.indexOf("current (A)")], QByteArray("1.5"));
        QCOMPARE(first[columns.indexOf("voltage (V)")], QByteArray("24"));
        QCOMPARE(second[columns.indexOf("set speed (r/min)")], QByteArray("-200"));
    }

    void time_zone_texts()
    {
        QCOMPARE(AnswerRecorder::time_zone_text(0), QByteArray("UTC+00:00"));
        QCOMPARE(AnswerRecorder::time_zone_text(19800), QByteArray("UTC+05:30"));
        QCOMPARE(AnswerRecorder::time_zone_text(-12600), QByteArray("UTC-03:30"));
    }

    void existing_file_gets_rows_appended()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("run.csv");
        for (int run = 0; run < 2; ++run) {
            AnswerRecorder recorder;
            QString error;
            QVERIFY(recorder.open(path, &error));
            record(recorder, 100 + run);
        }
        const auto lines = lines_of(path);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(std::count_if(lines.begin(), lines.end(), [](const QByteArray &l) { return l.contains("time,time zone"); }), 1);
        // Each run counts its seconds from its own start.
        QVERIFY(lines[2].split(',')[2].toDouble() < 1.0);
    }

    // A file an earlier version began goes on in its own columns; a file that
    // is not a recording is not touched.
    void older_and_foreign_files()
    {
        QTemporaryDir dir;
        const QString older = dir.filePath("older.csv");
        modbus::DriveRegisters drive;
        const auto regs = registers(7);
        modbus::decode_registers(regs, drive);
        const QByteArray old_row = AnswerRecorder::row(AnswerRecorder::Columns::before_seconds,
                                                       QDateTime::currentDateTime(), 0, 1, regs, drive, 0);
        {
            QFile file(older);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("\xEF\xBB\xBF" + AnswerRecorder::header(AnswerRecorder::Columns::before_seconds) + old_row);
        }
        {
            AnswerRecorder recorder;
            QString error;
            QVERIFY2(recorder.open(older, &error), qPrintable(error));
            QVERIFY(recorder.columns() == AnswerRecorder::Columns::before_seconds);
            record(recorder, 8);
        }
        auto lines = lines_of(older);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith("\xEF\xBB\xBFtime,address,reg 0,"));
        QCOMPARE(lines[2].split(',').size(), lines[0].split(',').size());
        QVERIFY(QDateTime::fromString(QString(lines[2].split(',')[0]), Qt::ISODateWithMs).isValid());

        const QString notes = dir.filePath("notes.csv");
        {
            QFile file(notes);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("name,value\r\nspeed,3\r\n");
        }
        AnswerRecorder recorder;
        QString error;
        QVERIFY(!recorder.open(notes, &error));
        QVERIFY2(error.contains("is not a recording"), qPrintable(error));
        QVERIFY(!recorder.recording());
        QCOMPARE(lines_of(notes).size(), 2);
    }

    void unwritable_paths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "/nonexistent-kestrune/run.csv" << "does not exist";
        QTest::newRow("a folder") << QDir::tempPath() << "is a folder";
#ifdef Q_OS_UNIX
        QTest::newRow("full disk") << "/dev/full" << "No space left on device";
#endif
    }
    void unwritable_paths()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        AnswerRecorder recorder;
        QString error;
        QVERIFY(!recorder.open(path, &error));
        QVERIFY2(error.contains(reason, Qt::CaseInsensitive), qPrintable(error));
        QVERIFY(!error.contains('\n'));
    }

    // A file size limit stands in for a full disk; Windows has neither it
    // nor a device that is always full.
#ifdef Q_OS_UNIX
    void write_failure_stops_once_and_keeps_whole_rows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("run.csv");
        AnswerRecorder recorder;
        QString error;
        QVERIFY(recorder.open(path, &error));
        record(recorder, 1);
        QStringList reports;
        recorder.stopped = [&](const QString &why) { reports << why; };

        // The disk fills up a little past the rows already written.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = static_cast<rlim_t>(QFileInfo(path).size() + 500);
        setrlimit(RLIMIT_FSIZE, &small);
        for (int i = 0; i < 20; ++i)
            record(recorder, i);
        setrlimit(RLIMIT_FSIZE, &old);

        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0].contains("recording to"), qPrintable(reports[0]));
        QVERIFY(!recorder.recording());
        const auto lines = lines_of(path);
        QVERIFY(lines.size() >= 2);
        QVERIFY(lines.size() < 21);
        for (const QByteArray &line : lines)
            QVERIFY(line.endsWith('\r'));
        QCOMPARE(lines.last().split(',').size(), lines.first().split(',').size());
    }

    // A disk that really fills up: a small tmpfs. The reason is the system's.
    void full_disk_gives_the_systems_reason()
    {
        struct SmallDisk {
            QTemporaryDir dir;
            bool mounted = geteuid() == 0
                           && ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=16k") == 0;
            ~SmallDisk()
            {
                if (mounted)
                    ::umount(QFile::encodeName(dir.path()).constData());
            }
        } disk;
        if (!disk.mounted)
            QSKIP("needs root to mount a small tmpfs");
        const QTemporaryDir &dir = disk.dir;
        QStringList reports;
        {
            AnswerRecorder recorder;
            QString error;
            QVERIFY(recorder.open(dir.filePath("run.csv"), &error));
            recorder.stopped = [&](const QString &why) { reports << why; };
            for (int i = 0; i < 200 && recorder.recording(); ++i)
                record(recorder, i);
            QCOMPARE(recorder.stop_reason(), QString("No space left on device"));
        }
        const auto lines = lines_of(dir.filePath("run.csv"));
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0].endsWith("stopped: No space left on device"), qPrintable(reports[0]));
        QCOMPARE(lines.last().split(',').size(), lines.first().split(',').size());
    }

    // A FIFO whose reader stops: the recording stops with a reason instead
    // of holding up the window's thread in a write.
    void fifo_reader_that_stops()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("rows");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        AnswerRecorder recorder;
        QString error;
        QVERIFY2(recorder.open(path, &error), qPrintable(error));
        QStringList reports;
        recorder.stopped = [&](const QString &why) { reports << why; };
        for (int i = 0; i < 2000 && recorder.recording(); ++i)
            record(recorder, i);
        ::close(reader);
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports[0].endsWith("stopped: the program reading it did not keep up"), qPrintable(reports[0]));
    }
#endif
};

QTEST_GUILESS_MAIN(TestAnswerRecorder)
#include "tst_answer_recorder.moc"
