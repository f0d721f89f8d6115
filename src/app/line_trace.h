#pragma once

#include "receiver_observer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QString>

#include <cstdio>

Q_DECLARE_LOGGING_CATEGORY(lcLine)

// The line trace: every frame sent, every run of bytes a receive tick read,
// and the receiver's verdict on each candidate frame, one timestamped line
// each. It goes to a file or standard error when asked for on the command
// line, and to the kestrune.line logging category when that is enabled.
class LineTrace : public modbus::ReceiverObserver
{
public:
    LineTrace();
    ~LineTrace() override;
    LineTrace(const LineTrace &) = delete;
    LineTrace &operator=(const LineTrace &) = delete;

    // Empty path: standard error. Appends to an existing file.
    bool open(const QString &path, QString *error);
    // Whether anybody reads the trace; nothing needs to be traced otherwise.
    bool active() const;

    // `not_sent`: why the frame did not go out, or null when it did.
    void sent(const char *kind, const QByteArray &frame, const char *not_sent = nullptr);
    void received(const QByteArray &bytes);
    void frame_verdict(const modbus::FrameReport &report) override;
    void note(const QString &text);

private:
    void write_line(const std::string &event);

    QElapsedTimer clock_;
    std::FILE *out_ = nullptr;
    bool owns_out_ = false;
};
