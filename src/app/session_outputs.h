#pragma once

class AnswerRecorder;
class DriveSession;
class LineTrace;

// The trace and the recorder hear a drive session as subscribers: every
// frame, run of bytes, verdict and note for the trace, every decoded answer
// for the recorder. Either may be null: then nothing is subscribed for it.
void attach_outputs(DriveSession &session, LineTrace *trace, AnswerRecorder *recorder);

// Each reason a port failed to open, said once on the terminal the tool was
// started from (unless the trace already says it there); from a desktop's
// menu nobody would read it.
void report_open_failures(DriveSession &session, const LineTrace *trace);
