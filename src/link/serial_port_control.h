#pragma once

#include "line.h"
#include "look_scheduler.h"
#include "serial_line.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>

class QSocketNotifier;

// Stands in for the communications control the window drives: the window sets
// and reads these properties, one at a time, from its own thread. Setters
// return false where the control would raise an error; the caller turns that
// into its failure steps.
//
// Nothing watches the line for long: a tty wakes whoever watches it for every
// byte it receives. Instead the control works out from the baud rate when the
// bytes the window waits for must be there (a reply to the frame just
// written, or the rest of one begun) and looks then; readable() says that some
// came. A look that finds nothing of an awaited reply watches the line for
// its first byte only. A line that hands its bytes on in lumps (a USB
// adapter's latency timer, a network serial server) is watched instead,
// from the frame written until its reply is whole, since what it carried
// comes late and all at once, after any look timed by its rate. Between
// answers, and with nothing expected, it does not wake at all.
class SerialPortControl : public QObject
{
    Q_OBJECT
public:
    static constexpr int first_port = 1;
    static constexpr int last_port = 12;

    explicit SerialPortControl(QObject *parent = nullptr);
    ~SerialPortControl() override;

    // Port number 1..12; may only change while the port is closed.
    bool setCommPort(int port);
    int CommPort() const { return comm_port_; }

    // "baud,parity,data,stop", e.g. "19200,N,8,1 " (surrounding blanks allowed).
    bool setSettings(const QString &settings);
    QString Settings() const { return settings_; }

    // The window's open sequence sets these as the control's users always
    // have. They are checked and change nothing: bytes are always taken raw
    // and as many as wait, and the announcement is readable().
    bool setInputMode(int mode) { return mode == 0 || mode == 1; }
    bool setInputLen(int len) { return len >= 0; }
    bool setRThreshold(int threshold) { return threshold >= 0; }
    bool setSThreshold(int threshold) { return threshold >= 0; }

    // False too for a network port whose connection was lost: it is shown
    // lost, as a serial port whose device went away, while its line
    // reconnects beneath.
    bool PortOpen() const { return line_->isOpen() && !reconnecting_; }
    // Opening fails for a number with no device behind it, a busy or missing
    // device, or one that is not a serial line. Closing never fails.
    bool setPortOpen(bool open);
    // Why the last open failed, in the operator's words; empty after a good one.
    QString lastOpenFailure() const { return open_failure_; }

    // Received bytes are taken from the driver at most this many at a time;
    // the rest of a flood waits in (or is dropped by) the driver.
    static constexpr int read_buffer_size = 4096;
    // After a read that took more than half the buffer the line is left
    // alone this long. A line at 19200 baud carries 38 bytes meanwhile, so
    // only a virtual port's flood is held back: it is read at most 4 KB
    // every 20 ms, a hundred times what any real line can bring.
    static constexpr int flood_rest_ms = LookScheduler::flood_rest_ms;
    // How long after a frame is written its reply begins, at most: the
    // frame's own time on the line, the drive's turnaround and the adapter's
    // delays. The control learns it from the replies it sees.
    static constexpr double longest_reply_delay_ms = ReplyTiming::longest_delay_ms;
    // Modbus RTU keeps frames apart by this much silence on the line.
    static constexpr double frame_gap_chars = LookScheduler::frame_gap_chars;

    // Queues bytes for sending in order; dropped without failing while closed.
    // Bytes given between beginFrame and endFrame go to the line together:
    // while the driver's transmit queue is full (a peer that stops reading) a
    // frame is skipped whole, and sending resumes once the queue drains.
    void Output(const QByteArray &bytes);
    void beginFrame();
    // False when the frame was skipped whole (queue full, device gone).
    bool endFrame();
    // Received bytes waiting; 0 while closed. Takes what the driver holds now,
    // up to read_buffer_size; on a network line, asked again once those are
    // taken, it takes the next of what the socket holds.
    int InBufferCount();
    // Removes and returns at most `count` of the waiting bytes.
    QByteArray InputBytes(int count);

    // readable() once the reply to the frame just written may be there:
    // `bytes` long, after the drive's turnaround.
    void expectReply(int bytes);
    // readable() once `bytes` more may be there, as the line carries them
    // from now on.
    void expectMore(int bytes);
    // No more looks at the line until the next expectation.
    void expectNothing();
    // How long the adapter may hold received bytes back, where the system
    // tells; 0 otherwise.
    int adapterLatencyMs() const { return line_->adapterLatencyMs(); }
    // The line's errors since last asked (SerialLine::Error bits; their
    // text is SerialLine::errorText), also those that made it lost.
    unsigned takeLineErrors() { return line_->takeErrors(); }

    // On a two-wire bus a byte sent while the drive answers destroys both
    // frames. Once this line has shown how soon its replies begin: true
    // while the reply to the last frame written has not begun and is not yet
    // overdue. (The rest of a frame begun is the receiver's to tell.)
    bool replyPending() const;
    // When a frame may go out as far as the control knows: 0 now, else the
    // milliseconds until the pending reply is overdue or the line has been
    // quiet frame_gap_chars since its last bytes.
    int msUntilLineFree() const;
    // When the reply to a frame begins after it is written, as learned from
    // the replies of this line: 0 until one has been measured.
    double learnedReplyDelayMs() const { return looks_.learnedReplyDelayMs(); }

    // The line has shown that it hands bytes on in lumps; looks then wait
    // for each lump rather than for when the line's rate says bytes are due.
    bool handsOnInLumps() const { return looks_.handsOnInLumps(); }

    // True once an open port has been closed because its device went away;
    // cleared by the next successful open.
    bool PortLost() const { return port_lost_; }
    // Why a network port was lost ("closed by the gateway"); empty for a
    // device that went away.
    QString lossReason() const { return loss_reason_; }

    // The device path that a port number opens, empty when there is none: the
    // device set for it with setDeviceOverride, else KESTRUNE_COM<N> if set,
    // COM<N> on Windows, else the N-th of `system_ports`.
    static QString devicePathFor(int port);
    static QString devicePathFor(int port, const QList<SerialPortInfo> &system_ports);
    // The system's serial ports as devicePathFor numbers them.
    static QList<SerialPortInfo> systemPorts();
    // Maps a port number to a device for the rest of the run (the command
    // line's --port); an empty device removes the mapping.
    static void setDeviceOverride(int port, const QString &device);

    // A port that names a gateway on the network (tcp://, rtu+tcp://) rather
    // than a serial device; see Line. It is open while it connects, and
    // a first connection that fails closes it as a lost port, with the
    // reason in lastOpenFailure().
    bool isNetwork() const { return lineKind() != LineKind::serial; }
    // What the open line is; serial while closed.
    LineKind lineKind() const { return line_->isOpen() ? line_->kind() : LineKind::serial; }
    // A network line notes its wire bytes only when traced.
    void setTraced(bool traced)
    {
        traced_ = traced;
        line_->setTraced(traced);
    }
    // A network port still connecting, or reconnecting: frames are skipped.
    bool awaitingConnection() const { return notSent() != nullptr; }
    // Why the last frame was skipped, for the trace.
    const char *notSentReason() const;

signals:
    // Bytes wait, or the port was lost.
    void readable();
    // What befell a network port's connection, for the line trace.
    void lineNote(const QString &text);
    // A network port's connection was lost: the port is lost, and its line
    // reconnects by itself. Opening the same port again once the line is
    // back takes it up; until then the open fails with the last reason.
    void connectionLost(const QString &why);

private:
    void useLine(std::unique_ptr<Line> line);
    const char *notSent() const { return line_->isOpen() ? line_->notSent() : nullptr; }
    void look(bool woke_by_watch);
    void obey();
    double nowMs() const;
    double charMs() const;
    void closeLine();
    void forgetLine();
    void lose();
    void loseConnection(const QString &why);
    int fill();
    static bool isFlood(int read);
    bool writeWhole(const QByteArray &frame);
    bool finishPending();
    int waiting() const { return in_tail_ - in_head_; }

    // Never null: a closed serial line until a port opens.
    std::unique_ptr<Line> line_;
    bool traced_ = false;
    // When to look at the line, and to watch it, decided by looks_ on the
    // times of clock_; look_ and reply_watch_ carry the decisions out.
    LookScheduler looks_;
    QElapsedTimer clock_;
    QTimer look_;
    unsigned obeyed_serial_ = 0;
    // Watches for the bytes of an awaited reply; null where the line offers
    // nothing to watch.
    std::unique_ptr<QSocketNotifier> reply_watch_;
    bool just_read_ = false;  // while readable() is being announced
    std::array<char, read_buffer_size> in_{};
    int in_head_ = 0;  // in_[in_head_, in_tail_) waits to be taken
    int in_tail_ = 0;
    bool in_frame_ = false;
    QByteArray frame_;
    // The rest of a frame the driver took only in part; finished before any other.
    QByteArray pending_out_;
    int comm_port_ = first_port;
    QString settings_;
    LineSettings line_settings_;
    QString open_failure_;
    bool port_lost_ = false;
    // A lost network port whose line is left reconnecting, and the device
    // it opened, the only one that may take the line up again.
    bool reconnecting_ = false;
    QString opened_path_;
    QString loss_reason_;
};
