#pragma once

class AnswerRecorder;
class LineTrace;
struct Recording;

// What the command line asked the window to report besides its own display;
// neither is there by default, and then the window behaves as it always has.
struct WindowDiagnostics {
    LineTrace *trace = nullptr;
    AnswerRecorder *recorder = nullptr;
    // A recording to play back in place of a port, and how much faster.
    const Recording *replay = nullptr;
    double replay_speed = 1.0;
};
