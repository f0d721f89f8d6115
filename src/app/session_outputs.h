#pragma once

class AnswerRecorder;
class DriveSession;
class LineTrace;
class MqttPublisher;

// The trace and the recorder hear a drive session as subscribers: every
// frame, run of bytes, verdict and note for the trace, every decoded answer
// for the recorder. Either may be null: then nothing is subscribed for it.
void attach_outputs(DriveSession &session, LineTrace *trace, AnswerRecorder *recorder);

// Each reason a port failed to open, said once on the terminal the tool was
// started from (unless the trace already says it there); from a desktop's
// menu nobody would read it.
void report_open_failures(DriveSession &session, const LineTrace *trace);

#ifdef KESTRUNE_PUBLISH
// The publisher hears a drive session as the recorder does: every decoded
// answer is published with its status text; a drive gone silent, and every
// drive seen when the port is closed or lost, is said offline.
void attach_publisher(DriveSession &session, MqttPublisher &publisher);
// Its notes go to the trace (when there is one), its problems once each to
// standard error; before it starts, so that its first attempt is traced too.
void report_publisher(MqttPublisher &publisher, LineTrace *trace);
#endif
