// A console's Ctrl-C and Ctrl-Break end the event loop as a closed window
// does. The system calls the handler on a thread of its own; the quit must
// reach the application's thread. (A console's close, a log-off and a
// shutdown come only from the system, so they are not sent here.)

#include "quit_on_signals.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>

#include <windows.h>

class TestQuitOnConsoleEvents : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A console of its own to send the events in, so that they reach no
        // one else: the one given (under Wine a terminal's, or none under
        // ctest) may be shared or take no events.
        ::FreeConsole();
        if (!::AllocConsole())
            QSKIP("no console to send Ctrl-C in");
        // A process started in a new process group ignores Ctrl-C.
        QVERIFY(::SetConsoleCtrlHandler(nullptr, FALSE));
        QVERIFY(quit_on_signals(*QCoreApplication::instance()));
    }

    void event_quits_the_event_loop_data()
    {
        QTest::addColumn<int>("event");
        QTest::newRow("Ctrl-C") << int(CTRL_C_EVENT);
        QTest::newRow("Ctrl-Break") << int(CTRL_BREAK_EVENT);
    }
    void event_quits_the_event_loop()
    {
        QFETCH(int, event);
        bool aboutToQuit = false;
        const auto connection = connect(qApp, &QCoreApplication::aboutToQuit, [&] { aboutToQuit = true; });
        // The handler's quit waits in the queue for the event loop.
        if (!::GenerateConsoleCtrlEvent(DWORD(event), 0))
            QSKIP(qPrintable(QStringLiteral("this console does not send the event (error %1; Wine 8 sends no "
                                            "Ctrl-Break)").arg(::GetLastError())));
        // Only if the event never arrives.
        QTimer never(this);
        never.setSingleShot(true);
        connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        never.start(20000);
        const int code = QCoreApplication::exec();
        disconnect(connection);
        QCOMPARE(code, 0);
        QVERIFY(aboutToQuit);
    }
};

QTEST_GUILESS_MAIN(TestQuitOnConsoleEvents)
#include "tst_quit_on_console_events.moc"
