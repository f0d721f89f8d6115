#include "drive_answer.h"
#include "drive_session.h"
#include "hex.h"
#include "pty_line.h"
#include "requests.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

// The drive session with no window and no GUI application, on a real
// pseudo-terminal as com1: what the command line's jobs run on. Its timers
// are stopped and the test runs each tick and each look itself.
class TestDriveSession : public QObject
{
    Q_OBJECT

    struct Rig {
        PtyLine line;
        std::unique_ptr<DriveSession> session;
        Rig()
        {
            qputenv("KESTRUNE_COM1", line.device.toLocal8Bit());
            session = std::make_unique<DriveSession>();
            session->open(1, DriveSession::OpenBy::startup);
            session->readCycleTimer().stop();
        }
        QByteArray tick()
        {
            session->tick();
            return line.receive();
        }
        void answer(const QByteArray &bytes)
        {
            QVERIFY(line.deliver(bytes));
            session->receive(false);
        }
        // The next frame the session puts on the line, its timers running.
        QByteArray next_frame(int timeout_ms = 1000)
        {
            QElapsedTimer clock;
            clock.start();
            QByteArray got;
            while (got.isEmpty() && clock.elapsed() < timeout_ms) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                got = line.receive(2, 5);
            }
            return got;
        }
    };

    static QByteArray frame_of(const modbus::Request &request)
    {
        return QByteArray(reinterpret_cast<const char *>(request.data()), qsizetype(request.size()));
    }

private slots:
    void runs_without_a_gui()
    {
        QVERIFY(QCoreApplication::instance());
        QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
        Rig rig;
        QVERIFY(rig.line.ok());
        QVERIFY(rig.session->portOpen());
        QVERIFY(rig.session->polling());
        // The read cycle the window's form starts on, with no form to say it.
        rig.tick();
        QCOMPARE(rig.session->cycleMs(), 50);
    }

    void poll_answered_and_decoded()
    {
        Rig rig;
        QSignalSpy answers(rig.session.get(), &DriveSession::answer);
        rig.session->setAddressText(QStringLiteral("7"));
        QCOMPARE(to_hex(rig.tick()), to_hex(frame_of(modbus::poll_request(7, 26))));
        rig.answer(drive_answer(registers_with({{2, 1500}, {15, 0}}), 7));
        QCOMPARE(answers.count(), 1);
        const Answer answer = answers.at(0).at(0).value<Answer>();
        QCOMPARE(answer.address, 7);
        QCOMPARE(answer.drive.modbus_speed, 1500);
        QCOMPARE(answer.registers.size(), std::size_t(26));
        QVERIFY(answer.at.isValid());
        QCOMPARE(rig.session->statusCode(), std::int16_t(0));
    }

    // The fourth poll with nothing decoded since finds the drive silent.
    void silent_drive_goes_stale()
    {
        Rig rig;
        QSignalSpy stale(rig.session.get(), &DriveSession::valuesStale);
        QSignalSpy notes(rig.session.get(), &DriveSession::note);
        rig.tick();
        rig.answer(drive_answer(registers_with({})));
        for (int poll = 1; poll <= 3; ++poll) {
            rig.tick();
            QCOMPARE(stale.count(), 0);
        }
        rig.tick();
        QCOMPARE(stale.count(), 1);
        QCOMPARE(rig.session->statusCode(), std::int16_t(modbus::status_waiting));
        QVERIFY(std::any_of(notes.begin(), notes.end(), [](const QList<QVariant> &n) {
            return n.at(0).toString() == QLatin1String("no decoded answer to the last 3 polls");
        }));
    }

    void write_goes_at_the_next_tick_and_its_echo_marks_it()
    {
        Rig rig;
        QSignalSpy marks(rig.session.get(), &DriveSession::writeMarked);
        QVERIFY(rig.session->write(modbus::kind_speed, "speed", QStringLiteral("1500")));
        QVERIFY(rig.session->writePending());
        const QByteArray frame = rig.tick();
        QCOMPARE(to_hex(frame), to_hex(frame_of(*modbus::write_request(modbus::kind_speed, 1, 1500))));
        QVERIFY(!rig.session->writePending());
        rig.answer(frame); // the drive echoes a write it carried out
        rig.tick();        // the next poll ends the write's wait
        QVERIFY(!marks.isEmpty());
        QCOMPARE(marks.last().at(0).toString(), QString());
    }

    void write_refused_while_closed()
    {
        Rig rig;
        rig.session->close();
        QSignalSpy marks(rig.session.get(), &DriveSession::writeMarked);
        QVERIFY(!rig.session->write(modbus::kind_speed, "speed", QStringLiteral("1500")));
        QCOMPARE(marks.last().at(0).toString(), QStringLiteral("Port closed; not sent"));
        QCOMPARE(rig.session->statusCode(), DriveSession::status_port_closed);
    }

    // Each drive of the list has its turn; one that does not begin to answer
    // in time costs its own turn and no more, and the next poll goes.
    void several_drives_in_turn()
    {
        Rig rig;
        rig.session->setAddresses({1, 2, 3});
        QSignalSpy answers(rig.session.get(), &DriveSession::answer);
        QSignalSpy silent(rig.session.get(), &DriveSession::driveTurnedSilent);
        for (int round = 0; round < 5; ++round) {
            QCOMPARE(to_hex(round == 0 ? rig.tick() : rig.next_frame()), to_hex(frame_of(modbus::poll_request(1, 26))));
            // The next drive's poll keeps 3.5 characters (1.8 ms) of silence
            // after the answer, so that the drive hears the answer's end first.
            QElapsedTimer since_answer;
            qint64 gap_ns = -1;
            const auto taken = connect(rig.session.get(), &DriveSession::answer, [&] { since_answer.start(); });
            const auto sent = connect(rig.session.get(), &DriveSession::frameSent,
                                      [&] { gap_ns = since_answer.nsecsElapsed(); });
            rig.answer(drive_answer(registers_with({{2, 100}}), 1));
            QCOMPARE(to_hex(rig.next_frame()), to_hex(frame_of(modbus::poll_request(2, 26))));
            disconnect(taken);
            disconnect(sent);
            QVERIFY2(gap_ns >= 1700000, qPrintable(QString::number(gap_ns)));
            // Drive 2 is silent: drive 3's poll follows after its turn.
            QCOMPARE(to_hex(rig.next_frame()), to_hex(frame_of(modbus::poll_request(3, 26))));
            // An answer from another drive is nobody's answer to this turn.
            rig.answer(drive_answer(registers_with({{2, 999}}), 1));
            rig.session->tick();
        }
        QCOMPARE(answers.count(), 5);
        for (const QList<QVariant> &a : answers)
            QCOMPARE(a.at(0).value<Answer>().address, 1);
        QCOMPARE(silent.count(), 2);  // drives 2 and 3, at their fourth turn
        QVERIFY(rig.session->driveSilent(2));
        QVERIFY(!rig.session->driveSilent(1));
    }

    void survey_finds_the_drives_that_answer()
    {
        Rig rig;
        QSignalSpy found(rig.session.get(), &DriveSession::surveyFound);
        QSignalSpy finished(rig.session.get(), &DriveSession::surveyFinished);
        QSignalSpy answers(rig.session.get(), &DriveSession::answer);
        QVERIFY(rig.session->startSurvey(1, 4));
        for (int address = 1; address <= 4; ++address) {
            QCOMPARE(to_hex(rig.next_frame()), to_hex(frame_of(modbus::poll_request(std::uint8_t(address), 26))));
            if (address == 3)
                rig.answer(drive_answer(registers_with({{2, 300}}), 3));
        }
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(found.count(), 1);
        QCOMPARE(found.at(0).at(0).value<Answer>().address, 3);
        QCOMPARE(finished.at(0).at(0).toInt(), 1);
        QCOMPARE(finished.at(0).at(1).toBool(), false);
        QCOMPARE(answers.count(), 0);  // the survey shows nothing as the drive's state
        QVERIFY(!rig.session->surveying());
        // The polls of the address go on afterwards.
        QCOMPARE(to_hex(rig.tick()), to_hex(frame_of(modbus::poll_request(1, 26))));
    }

    void lost_port_waits_to_reopen()
    {
        Rig rig;
        QSignalSpy lost(rig.session.get(), &DriveSession::portLost);
        QSignalSpy closed(rig.session.get(), &DriveSession::portClosed);
        rig.line.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT((rig.session->receive(false), lost.count() == 1), 3000);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!rig.session->shownOpen());
        QVERIFY(rig.session->waitsToReopen());
        QCOMPARE(rig.session->lostPort(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDriveSession)
#include "tst_drive_session.moc"
