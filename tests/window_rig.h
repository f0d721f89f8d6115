#pragma once

#include "kestrune_v5_2.h"
#include "pty_line.h"
#include "ui_kestrune_v5_2.h"

#include <QTest>
#include <QTimer>

#include <memory>

// The real window on a real pseudo-terminal as com1; its read-cycle timer is
// stopped and no event loop runs, so the test runs every handler itself.
struct WindowRig {
    PtyLine line;
    std::unique_ptr<Kestrune_v5_2> window;

    // `waiting_at_open`: bytes the drive sent before the window opened the port.
    explicit WindowRig(bool with_line = true, const WindowDiagnostics &diagnostics = {},
                       const QByteArray &waiting_at_open = {})
    {
        if (!waiting_at_open.isEmpty())
            line.send(waiting_at_open);
        qputenv("KESTRUNE_COM1", with_line ? line.device.toLocal8Bit() : QByteArray("/nonexistent/kestrune-tty"));
        window = std::make_unique<Kestrune_v5_2>(1, diagnostics);
        window->Timer1->stop();
    }
    Ui::Kestrune_v5_2 &ui() { return *window->ui; }
    Kestrune_v5_2 *operator->() { return window.get(); }

    // One read-cycle tick; returns what it put on the line.
    QByteArray tick()
    {
        window->Timer1_Timer();
        return line.receive(200, 20);
    }
    // Bytes from the drive, then the wake-up of the line that takes them.
    void answer(const QByteArray &bytes)
    {
        QVERIFY(line.deliver(bytes));
        window->MSComm1_OnComm();
    }
    // The byte timer running out: the line has been quiet that long.
    void idle() { window->Timer2_Timer(); }
};
