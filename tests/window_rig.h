#pragma once

#include "kestrune_v5_2.h"
#include "pty_line.h"
#include "ui_kestrune_v5_2.h"

#include <QTimer>

#include <memory>

// The real window on a real pseudo-terminal as com1; its timers are stopped
// so the test runs every tick itself.
struct WindowRig {
    PtyLine line;
    std::unique_ptr<Kestrune_v5_2> window;

    explicit WindowRig(bool with_line = true, const WindowDiagnostics &diagnostics = {})
    {
        qputenv("KESTRUNE_COM1", with_line ? line.device.toLocal8Bit() : QByteArray("/nonexistent/kestrune-tty"));
        window = std::make_unique<Kestrune_v5_2>(1, diagnostics);
        window->Timer1->stop();
        window->Timer2->stop();
    }
    Ui::Kestrune_v5_2 &ui() { return *window->ui; }
    Kestrune_v5_2 *operator->() { return window.get(); }

    // One read-cycle tick; returns what it put on the line.
    QByteArray tick()
    {
        window->Timer1_Timer();
        return line.receive(200, 20);
    }
    // Bytes from the drive, then one receive tick that takes them.
    void answer(const QByteArray &bytes)
    {
        line.deliver(bytes);
        window->Timer2_Timer();
    }
    void idle() { window->Timer2_Timer(); }
};
