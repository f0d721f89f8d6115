#pragma once

#include "chart_look_back.h"
#include "kestrune_v5_2.h"
#include "ui_kestrune_v5_2.h"

#include <QTimer>

// The one way into the window's insides, and only for tests and harnesses:
// its handlers, to run them directly where a test is not about time, and the
// few inner values a test checks. The controls themselves are in the
// designed form, by the names the layout gives them.
class WindowTestAccess
{
public:
    explicit WindowTestAccess(Kestrune_v5_2 &window) : w_(window) {}

    // The read-cycle tick, the port announcing bytes, the byte timer running out.
    void read_cycle_tick() { w_.Timer1_Timer(); }
    void port_has_bytes() { w_.MSComm1_OnComm(); }
    void byte_timer_ran_out() { w_.Timer2_Timer(); }
    // Stops the read-cycle timer, so that the test runs every tick itself.
    void stop_read_cycle_timer() { w_.Timer1->stop(); }
    int read_cycle_interval_ms() const { return w_.Timer1->interval(); }
    bool byte_timer_active() const { return w_.Timer2->isActive(); }
    // Whether the window waits for a lost port's device to come back.
    bool waits_to_reopen() const { return w_.session_.waitsToReopen(); }

    Ui::Kestrune_v5_2 &form() { return *w_.ui; }
    const WaveformChart &chart() const { return *w_.chart; }
    ChartLookBack &look_back() { return *w_.look_back_; }
    RecordingPlayer *replay_player() { return w_.replay_player_; }
    StateRecord &state() { return w_.state; }
    DriveSession &session() { return w_.session_; }
    SerialPortControl &port() { return w_.session_.port(); }

private:
    Kestrune_v5_2 &w_;
};
