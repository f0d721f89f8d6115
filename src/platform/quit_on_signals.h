#pragma once

class QCoreApplication;

// Ends the application's event loop on SIGTERM, SIGINT and SIGHUP as if it
// had been asked to close, so that shutdown runs the one path that closes
// ports and removes lock files and links instead of leaving them to the next
// user. The handler only writes a byte to a socket pair; the event loop reads
// it and quits. False when the handlers could not be installed: the signals
// then keep their default action.
bool quit_on_signals(QCoreApplication &app);
