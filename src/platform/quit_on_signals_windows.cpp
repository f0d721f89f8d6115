#include "quit_on_signals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <cstdlib>

#include <windows.h>

namespace {

// Cleared as the application goes, which an event may come after.
std::atomic<QCoreApplication *> quit_target{nullptr};
// Set once main has returned and its objects are gone: the port is closed,
// the files written.
HANDLE shut_down = nullptr;
// Windows ends a console process about 5 s after a close, log-off or
// shutdown event; a shutdown that hangs must not keep the handler past that.
constexpr DWORD longest_shutdown_ms = 5000;

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
    }
    // Posted: this runs on a thread the system started for the event.
    if (QCoreApplication *app = quit_target.load())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(shut_down, longest_shutdown_ms);
    return TRUE;
}

} // namespace

bool quit_on_signals(QCoreApplication &app)
{
    if (quit_target)
        return true;
    quit_target = &app;
    QObject::connect(&app, &QObject::destroyed, [] { quit_target = nullptr; });
    shut_down = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // After main's return; the application's objects are destroyed by then.
    std::atexit([] { ::SetEvent(shut_down); });
    return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}
