#include "drive_answer.h"
#include "hex.h"
#include "line_trace.h"
#include "requests.h"
#include "window_rig.h"

#include <QTemporaryDir>
#include <QtTest>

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
    // Trace lines without their timestamps.
    QStringList events() const
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QStringList out;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.size() > 13)
                out << QString::fromUtf8(line.mid(13));
        return out;
    }
};

} // namespace

class TestLineTrace : public QObject
{
    Q_OBJECT
private slots:
    void timestamps_and_frames_sent()
    {
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        (*t.rig)->Timer1_Timer();
        t.rig->line.receive(200, 20);
        t.rig->ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        t.rig->ui().Text_send_data->setText("1000");
        (*t.rig)->Command_modbus_send_Click();
        (*t.rig)->Timer1_Timer();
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
            (*t.rig)->Timer1_Timer();
            t.rig->idle();
        }
        t.rig->line.receive(200, 20);
        QStringList events = t.events();
        QCOMPARE(events.filter("no decoded answer to the last 3 polls").size(), 1);
        QCOMPARE(events.filter(QRegularExpression("^tx poll .*C4 01$")).size(), 6);

        // A peer that reads nothing: the skipped poll is traced as such.
        QVERIFY(t.rig->line.fill_towards_drive('\x55') > 0);
        (*t.rig)->Timer1_Timer();
        events = t.events();
        QVERIFY2(events.last() == "tx poll 01 03 00 00 00 1A C4 01 (not sent: transmit queue full)",
                 qPrintable(events.join('\n')));
    }

    // "|" is an idle receive tick, "," a tick that finds bytes.
    void verdicts_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("verdict");
        const QString good = to_hex(drive_answer(registers_with({{2, 1500}})));
        QString bad_crc = good;
        bad_crc.replace(bad_crc.size() - 5, 5, "12 34");
        QTest::newRow("decoded") << "|" + good << "frame decoded: address 01, byte count 52";
        QTest::newRow("wrong CRC") << "|" + bad_crc
                                   << "frame CRC mismatch: address 01, expected " + good.right(5) + ", got 12 34";
        QTest::newRow("another address") << "|" + to_hex(drive_answer(registers_with({}), 2))
                                         << "frame from another address: 02";
        QTest::newRow("exception") << "|01 83 02 C0 F1" << "frame exception reply: address 01, function 83, code 02 (illegal data address)";
        QTest::newRow("another function") << "|01 06 00 02 03 E8 28 B4" << "frame with another function: address 01, function 06";
        QTest::newRow("too short") << "|" + to_hex(drive_answer(QVector<int>(2, 9)))
                                   << "frame too short to decode: address 01, byte count 4";
        QTest::newRow("cut by an idle tick") << "|" + good.left(60) + "|"
                                             << "frame cut by an idle tick: address 01, 20 bytes";
        QTest::newRow("before the first idle tick") << good.left(30) + "|"
                                                    << "frame bytes before the first idle tick: 10 bytes ignored";
    }
    void verdicts()
    {
        QFETCH(QString, line);
        QFETCH(QString, verdict);
        TracedRig t;
        QVERIFY(t.rig && t.rig->line.ok());
        for (const QString &tick : line.split('|')) {
            for (const QString &chunk : tick.split(',', Qt::SkipEmptyParts))
                t.rig->answer(from_hex(chunk));
            t.rig->idle();
        }
        const QStringList events = t.events();
        QVERIFY2(events.contains(verdict), qPrintable(events.join('\n')));
        // The bytes as the receive tick read them come before the verdict.
        const QString first_chunk = line.split('|', Qt::SkipEmptyParts).value(0);
        if (!first_chunk.isEmpty())
            QVERIFY2(events.indexOf("rx " + first_chunk.trimmed()) >= 0, qPrintable(events.join('\n')));
    }
};

QTEST_MAIN(TestLineTrace)
#include "tst_line_trace.moc"
