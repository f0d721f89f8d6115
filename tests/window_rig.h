#pragma once

#include "kestrune_v5_2.h"
#include "pty_line.h"
#include "window_test_access.h"

#include <QTest>

#include <memory>

// The real window on a real pseudo-terminal as com1; its read-cycle timer is
// stopped and no event loop runs, so the test runs every handler itself.
struct WindowRig {
    PtyLine line;
    std::unique_ptr<Kestrune_v5_2> window;
    std::unique_ptr<WindowTestAccess> access;

    // `waiting_at_open`: bytes the drive sent before the window opened the port.
    explicit WindowRig(bool with_line = true, const WindowDiagnostics &diagnostics = {},
                       const QByteArray &waiting_at_open = {})
    {
        if (!waiting_at_open.isEmpty())
            line.send(waiting_at_open);
        qputenv("KESTRUNE_COM1", with_line ? line.device.toLocal8Bit() : QByteArray("/nonexistent/kestrune-tty"));
        window = std::make_unique<Kestrune_v5_2>(1, diagnostics);
        access = std::make_unique<WindowTestAccess>(*window);
        access->stop_read_cycle_timer();
        QObject::connect(window.get(), &Kestrune_v5_2::frameSent,
                         [this](const QByteArray &frame, bool sent) { sent_bytes_ += sent ? frame.size() : 0; });
    }
    Ui::Kestrune_v5_2 &ui() { return access->form(); }
    WindowTestAccess &in() { return *access; }
    const WaveformChart &chart() const { return access->chart(); }
    Kestrune_v5_2 *operator->() { return window.get(); }

    // One read-cycle tick; returns what it put on the line.
    QByteArray tick()
    {
        sent_bytes_ = 0;
        access->read_cycle_tick();
        return sent_bytes_ > 0 ? line.receive_bytes(int(sent_bytes_)) : QByteArray();
    }
    // Bytes from the drive, then the port's announcement that takes them.
    void answer(const QByteArray &bytes)
    {
        QVERIFY(line.deliver(bytes));
        access->port_has_bytes();
    }
    // The byte timer running out: the line has been quiet that long.
    void idle() { access->byte_timer_ran_out(); }

private:
    qsizetype sent_bytes_ = 0;
};
