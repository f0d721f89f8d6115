#pragma once

class AnswerRecorder;
class LineTrace;

// What the command line asked the window to report besides its own display;
// neither is there by default, and then the window behaves as it always has.
struct WindowDiagnostics {
    LineTrace *trace = nullptr;
    AnswerRecorder *recorder = nullptr;
};
