// The window never talks over the drive: a request made while an answer is
// on the line waits, as it was made, until the line is quiet; with a drive
// slower than the read cycle the cycle stretches and every answer is decoded.

#include "drive_answer.h"
#include "hex.h"
#include "line_trace.h"
#include "simulated_drive.h"
#include "window_rig.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

class TestWindowTurnaround : public QObject
{
    Q_OBJECT
private slots:
    // The write pressed before the tick goes out as it was typed then, once
    // the answer on the line has ended; what the operator types meanwhile is
    // the next write, at the next tick that finds the line free.
    void held_write_goes_out_as_typed()
    {
        WindowRig rig;
        QCOMPARE(rig.tick().size(), 8);
        const QByteArray answer = drive_answer(registers_with({}));
        QVERIFY(rig.line.deliver(answer.left(20)));
        rig.ui().Combo_send_type->setCurrentIndex(2);
        rig.ui().Text_send_data->setText("1000");
        rig.ui().Command_modbus_send->click();
        QSignalSpy sent(rig.window.get(), &Kestrune_v5_2::frameSent);
        QCOMPARE(rig.tick(), QByteArray());
        rig.ui().Text_send_data->setText("2000");
        rig.ui().Command_modbus_send->click();
        QCOMPARE(rig.tick(), QByteArray());
        QCOMPARE(sent.count(), 0);

        QSignalSpy decoded(rig.window.get(), &Kestrune_v5_2::answerDecoded);
        rig.answer(answer.mid(20));
        QCOMPARE(decoded.count(), 1);
        QTRY_COMPARE(sent.count(), 1);
        QCOMPARE(to_hex(rig.line.receive_bytes(8)), QString("01 06 00 02 03 E8 28 B4"));
        QCOMPARE(to_hex(rig.tick()), QString("01 06 00 02 07 D0 2B A6"));
    }

    // A port closed under a held frame sends nothing, and says the frame was skipped.
    void held_frame_skipped_when_the_port_closes()
    {
        WindowRig rig;
        QCOMPARE(rig.tick().size(), 8);
        QVERIFY(rig.line.deliver(drive_answer(registers_with({})).left(10)));
        QSignalSpy sent(rig.window.get(), &Kestrune_v5_2::frameSent);
        QCOMPARE(rig.tick(), QByteArray());
        rig.ui().OPEN_COM_Command->click();
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent[0][1].toBool(), false);
        QCOMPARE(to_hex(sent[0][0].toByteArray()), QString("01 03 00 00 00 1A C4 01"));
        QCOMPARE(rig.line.receive(100), QByteArray());
    }

    // The simulator answers 40 ms after each poll, so its answers run well
    // into the next 0.05 s tick: each request waits for the answer before it.
    void slow_drive_is_never_talked_over()
    {
        SimulatedDrive drive({"--turnaround", "40"});
        QVERIFY(drive.ready());
        QTemporaryDir dir;
        LineTrace trace;
        QString error;
        QVERIFY2(trace.open(dir.filePath("line.log"), &error), qPrintable(error));
        qputenv("KESTRUNE_COM1", drive.link.toLocal8Bit());
        Kestrune_v5_2 window(1, WindowDiagnostics{&trace, nullptr});

        QString events;
        connect(&window, &Kestrune_v5_2::frameSent, this,
                [&](const QByteArray &, bool ok) { events += ok ? 'S' : 'x'; });
        connect(&window, &Kestrune_v5_2::answerDecoded, this, [&] { events += 'D'; });
        QTRY_VERIFY_WITH_TIMEOUT(events.count('D') >= 20, 15000);
        // Before the first answer the window cannot know how slow the drive
        // is; closing skips a frame still held.
        const QString steady = events.mid(events.indexOf('D'));
        window.close();

        QVERIFY2(!steady.contains("SS") && !steady.contains('x'), qPrintable(events));
        QFile log(dir.filePath("line.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll().count("the drive is slower than the read cycle"), 1);
    }
};

QTEST_MAIN(TestWindowTurnaround)
#include "tst_window_turnaround.moc"
