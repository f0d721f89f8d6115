#include "drive_answer.h"
#include "hex.h"
#include "line_trace.h"
#include "output_stop_mark.h"
#include "requests.h"
#include "trace_accounting.h"
#include "window_rig.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The window on a pty, tracing into a file the test reads back.
struct TracedRig {
    QTemporaryDir dir;
    QString path = dir.filePath("line.log");
    LineTrace trace;
    std::unique_ptr<WindowRig> rig;

    TracedRig()
    {
        QString error;
        if (trace.open(path, &error))
            rig = std::make_unique<WindowRig>(true, WindowDiagnostics{&trace, nullptr});
    }
    QStringList events() const { return trace_events(path); }
};

} // namespace

// A pipe for the trace, by a name the trace opens, with one page of room.
struct TracePipe {
    int fds[2] = {-1, -1};
    TracePipe()
    {
        if (::pipe2(fds, O_CLOEXEC) == 0)
            fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~TracePipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    QString path() const { return QStringLiteral("/proc/self/fd/%1").arg(fds[1]); }
    QByteArray read_all()
    {
        QByteArray got;
        char buffer[4096];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            got.append(buffer, int(n));
        return got;
    }
    void reader_goes_away()
    {
        ::close(fds[0]);
        ::close(fds[1]);
        fds[0] = fds[1] = -1;
    }
};

class TestLineTrace : public QObject
{
    Q_OBJECT
private slots:
    // As the tool does: a reader that goes away is a write error, not the end.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }

    // A reader that stops holds no poll up; what it could not take is said
    // in the trace once it reads again.
    void reader_that_stops_holds_nothing_up()
    {
        TracePipe pipe;
        LineTrace trace;
        QString error;
        QVERIFY2(trace.open(pipe.path(), &error), qPrintable(error));
        int lagging = 0;
        trace.lagging = [&] { ++lagging; };
        WindowRig rig(true, WindowDiagnostics{&trace, nullptr});
        // Past what the pipe and the queue hold together.
        const int ticks = 2 * int(OutputSink::queue_limit) / 45;
        for (int i = 0; i < ticks; ++i)
            QCOMPARE(to_hex(rig.tick()), QString("01 03 00 00 00 1A C4 01"));
        QCOMPARE(lagging, 1);
        // The reader reads again: first what waited, then the note, then on.
        QByteArray got;
        for (int i = 0; i < 100 && !got.contains("given up"); ++i) {
            got += pipe.read_all();
            rig.tick();
        }
        got += pipe.read_all();
        const QStringList lines = QString::fromUtf8(got).split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.size() > 20);
        QVERIFY(lines.at(0).contains(" trace started "));
        QVERIFY(lines.at(1).endsWith("port com1 " + rig.line.device + ": opened"));
        const QRegularExpression whole("^ +\\d+\\.\\d{3} (tx poll 01 03 00 00 00 1A C4 01|no decoded answer to the last 3 "
                                       "polls|\\d+ trace lines given up here: the reader did not keep up)$");
        for (const QString &line : lines)
            QVERIFY2(whole.match(line).hasMatch() || line == lines.at(0) || line == lines.at(1), qPrintable(line));
        QCOMPARE(lines.filter("given up here").size(), 1);
        QVERIFY(!lines.last().contains("given up"));
    }

    // A trace that cannot be written any more is said in the window's
    // title until the operator clicks in the window.
    void stopped_trace_is_shown_in_the_title()
    {
        TracePipe pipe;
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(pipe.path(), &error));
        WindowRig rig(true, WindowDiagnostics{&trace, nullptr});
        OutputStopMark mark(rig.window.get());
        trace.stopped = [&](const QString &reason) { mark.stopped("trace", reason); };
        QCOMPARE(rig->windowTitle(), QString("Kestrune_v5_2"));
        pipe.reader_goes_away();
        rig.tick();
        QVERIFY2(QRegularExpression("^Kestrune_v5_2 — trace stopped at \\d\\d:\\d\\d: nothing reads it any more "
                                    "\\(Broken pipe\\)$")
                     .match(rig->windowTitle())
                     .hasMatch(),
                 qPrintable(rig->windowTitle()));
        QCOMPARE(to_hex(rig.tick()), QString("01 03 00 00 00 1A C4 01"));
        rig->show();
        QTest::mouseClick(rig.ui().Frame_modbus_read, Qt::LeftButton);
        QCOMPARE(rig->windowTitle(), QString("Kestrune_v5_2"));
    }

    void timestamps_and_frames_sent()
    {
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        t.rig->in().read_cycle_tick();
        t.rig->line.receive(200, 20);
        t.rig->ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        t.rig->ui().Text_send_data->setText("1000");
        t.rig->ui().Command_modbus_send->click();
        t.rig->in().read_cycle_tick();
        t.rig->line.receive(200, 20);

        QFile file(t.path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QVERIFY(QRegularExpression("^ +\\d+\\.\\d{3} trace started ").match(QString(lines[0])).hasMatch());
        const QStringList events = t.events();
        QVERIFY2(events.contains(QString("port com1 %1: opened").arg(t.rig->line.device)), qPrintable(events.join('\n')));
        QVERIFY2(events.contains("tx poll 01 03 00 00 00 1A C4 01"), qPrintable(events.join('\n')));
        QVERIFY2(events.contains("tx speed 01 06 00 02 03 E8 28 B4"), qPrintable(events.join('\n')));
    }

    // Nothing comes back: the trace says so once three polls went unanswered.
    void silent_drive_and_full_queue()
    {
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        for (int i = 0; i < 6; ++i) {
            t.rig->in().read_cycle_tick();
            t.rig->idle();
        }
        t.rig->line.receive(200, 20);
        QStringList events = t.events();
        QCOMPARE(events.filter("no decoded answer to the last 3 polls").size(), 1);
        QCOMPARE(events.filter(QRegularExpression("^tx poll .*C4 01$")).size(), 6);

        // A peer that reads nothing: the skipped poll is traced as such.
        QVERIFY(t.rig->line.fill_towards_drive('\x55') > 0);
        t.rig->in().read_cycle_tick();
        events = t.events();
        QVERIFY2(events.last() == "tx poll 01 03 00 00 00 1A C4 01 (not sent: transmit queue full)",
                 qPrintable(events.join('\n')));
    }

    // "|" is the byte timer running out on a quiet line, "," a wake-up of
    // the line that finds bytes; a quiet line follows the last part.
    void verdicts_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QByteArray>("waiting_at_open");
        const QString good = to_hex(drive_answer(registers_with({{2, 1500}})));
        QString bad_crc = good;
        bad_crc.replace(bad_crc.size() - 5, 5, "12 34");
        QTest::newRow("decoded") << good << "frame decoded: address 01, byte count 52, 57 bytes" << QByteArray();
        QTest::newRow("wrong CRC") << bad_crc
                                   << "frame CRC mismatch: address 01, function 03, expected "
                                          + good.right(5) + ", got 12 34, 57 bytes"
                                   << QByteArray();
        QTest::newRow("another address") << to_hex(drive_answer(registers_with({}), 2))
                                         << "frame from another address: 02, function 03, 57 bytes" << QByteArray();
        QTest::newRow("exception") << "01 83 02 C0 F1"
                                   << "frame exception reply: address 01, function 83, code 02 (illegal data address), 5 bytes"
                                   << QByteArray();
        QTest::newRow("a write's reply, no write sent")
            << "01 06 00 02 03 E8 28 B4" << "frame write reply that echoes no write sent: address 01, function 06, 8 bytes"
            << QByteArray();
        QTest::newRow("another function") << "01 10 00 01 00 02 11 C8"
                                          << "frame with another function: address 01, function 10, 8 bytes"
                                          << QByteArray();
        QTest::newRow("too short") << to_hex(drive_answer(QVector<int>(2, 9)))
                                   << "frame too short to decode: address 01, byte count 4, 9 bytes" << QByteArray();
        QTest::newRow("incomplete, the line fell quiet")
            << good.left(60) << "frame incomplete: address 01, function 03, 20 of 57 bytes" << QByteArray();
        QTest::newRow("incomplete, the next answer began")
            << good.left(59) + " " + good << "frame incomplete: address 01, function 03, 20 of 57 bytes" << QByteArray();
        QTest::newRow("noise") << "FF 00 13 " + good << "line noise: 3 bytes that begin no frame" << QByteArray();
        QTest::newRow("before the first request")
            << "" << "frame bytes from before the first request: 10 bytes ignored" << from_hex(good.left(30));
    }
    void verdicts()
    {
        QFETCH(QString, line);
        QFETCH(QString, verdict);
        QFETCH(QByteArray, waiting_at_open);
        QTemporaryDir dir;
        LineTrace trace;
        QString error;
        QVERIFY(trace.open(dir.filePath("line.log"), &error));
        WindowRig rig(true, WindowDiagnostics{&trace, nullptr}, waiting_at_open);
        QVERIFY(rig.line.ok());
        if (!waiting_at_open.isEmpty())
            rig.in().port_has_bytes();
        for (const QString &quiet_part : line.split('|')) {
            for (const QString &chunk : quiet_part.split(',', Qt::SkipEmptyParts))
                rig.answer(from_hex(chunk));
            rig.idle();
        }
        const QStringList events = trace_events(dir.filePath("line.log"));
        QVERIFY2(events.contains(verdict), qPrintable(events.join('\n')));
        // The bytes as they were read come before the verdict.
        const QString first_chunk = line.split(QRegularExpression("[|,]")).value(0).trimmed();
        if (!first_chunk.isEmpty())
            QVERIFY2(events.indexOf("rx " + first_chunk) >= 0 && events.indexOf("rx " + first_chunk) < events.indexOf(verdict),
                     qPrintable(events.join('\n')));
    }

    // A write's echo reads as its acknowledgement, and a write that brings
    // none by the next poll as unanswered.
    void writes_acknowledged_or_unanswered()
    {
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        WindowRig &rig = *t.rig;
        rig.ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        rig.ui().Text_send_data->setText("1000");
        rig.ui().Command_modbus_send->click();
        QCOMPARE(rig.tick(), from_hex("01 06 00 02 03 E8 28 B4"));
        rig.answer(from_hex("01 06 00 02 03 E8 28 B4"));
        rig.ui().Command_modbus_send->click();
        rig.tick();
        rig.tick();
        const QStringList events = t.events();
        QVERIFY2(events.contains("frame acknowledges the write: address 01, function 06, its echo, 8 bytes"),
                 qPrintable(events.join('\n')));
        QVERIFY2(events.filter("write unanswered: address 01, function 06, no reply within its read cycle").size() == 1,
                 qPrintable(events.join('\n')));
    }

    // Said once, with the share, when enough answers failed their CRC.
    void noisy_line_said_once()
    {
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        const QByteArray good = drive_answer(registers_with({{2, 1500}}));
        QByteArray bad = good;
        bad[10] = char(bad[10] ^ 0x40);
        for (int i = 0; i < LineTrace::noisy_fewest_answers - 1; ++i)
            t.rig->answer(good);
        t.rig->answer(bad);
        t.rig->answer(bad);
        t.rig->idle();
        const QStringList noisy = t.events().filter("line noisy");
        QCOMPARE(noisy, QStringList{"line noisy: 1 of 20 answers in the last 60 s failed their CRC (5 %)"});
    }

    // An adapter that sends every request back: each echo has a verdict of
    // its own, the habit is said once, and the line is not called noisy.
    void echoing_adapter_said_once()
    {
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        t.rig->idle();
        const QByteArray good = drive_answer(registers_with({{2, 1500}}));
        const int polls = LineTrace::noisy_fewest_answers + 5;
        for (int i = 0; i < polls; ++i) {
            const QByteArray poll = t.rig->tick();
            QCOMPARE(poll.size(), 8);
            t.rig->answer(poll + good);
        }
        t.rig->idle();
        const QStringList events = t.events();
        QCOMPARE(events.filter("frame echoes the request just sent").size(), polls);
        QCOMPARE(events.filter("frame decoded").size(), polls);
        QCOMPARE(events.filter("line echoes").size(), 1);
        QCOMPARE(events.filter("line noisy").size(), 0);
        QCOMPARE(events.filter("CRC mismatch").size(), 0);
    }
};

QTEST_MAIN(TestLineTrace)
#include "tst_line_trace.moc"
