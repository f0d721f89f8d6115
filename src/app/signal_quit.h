#pragma once

class QCoreApplication;

// Ends the application's event loop on SIGTERM, SIGINT and SIGHUP as if the
// window had been closed, so the port is closed and its lock file removed
// instead of being left to the next user. The handler only writes a byte to a
// socket pair; the event loop reads it and quits.
void Quit_on_signals(QCoreApplication &app);
