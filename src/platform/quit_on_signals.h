#pragma once

class QCoreApplication;

// Ends the application's event loop as if it had been asked to close, so that
// shutdown runs the one path that closes ports and removes lock files and
// links instead of leaving them to the next user.
//
// POSIX: on SIGTERM, SIGINT and SIGHUP. The handler only writes a byte to a
// socket pair; the event loop reads it and quits.
// Windows: on a console's Ctrl-C, Ctrl-Break and close, and on log-off and
// shutdown. The system calls the handler on a thread of its own, which hands
// the quit to the application's thread; for the last three the process ends
// when the handler returns, so it returns only once the application has shut
// down, or after a bound.
//
// False when the handlers could not be installed: the signals or events then
// keep their default action.
bool quit_on_signals(QCoreApplication &app);
