#pragma once

#include "answer.h"
#include "bus_arbiter.h"
#include "receive_path.h"
#include "receiver.h"
#include "requests.h"
#include "serial_port_control.h"
#include "silence.h"
#include "transaction.h"
#include "transmitter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// One drive on one port, with no window: the port's life (open, close, lost
// and opened again), the read cycle and its requests, the request in flight,
// the receiver and the write the operator asked for. The window shows it and
// calls it; the command line drives it on a QCoreApplication. Everything it
// does is said through the signals below, so that the window, the trace, the
// recorder and the command line's counts each subscribe to what they need.
//
// The address, the write's kind and value, polling and the address scan are
// set from outside as an operator sets them in the window: the read-cycle
// tick reads them as they stand then.
class DriveSession : public QObject
{
    Q_OBJECT
public:
    // Every status below 10 has a text; 9 is the closed port.
    static constexpr std::int16_t status_port_closed = 9;

    explicit DriveSession(QObject *parent = nullptr);
    ~DriveSession() override;

    // ---- the port ----
    // Who asked for an open: the startup sequence, the operator, or the
    // session itself, for a port whose device went away.
    enum class OpenBy { startup, button, reopen };
    void open(int port, OpenBy by);
    // A port the operator closed stays closed.
    void close();
    // The owner is going: the port closes, and a frame held for the line is
    // dropped unsaid.
    void end();
    // Whether the port is open now, as the port itself says.
    bool portOpen() const { return port_.PortOpen(); }
    // Whether the port is shown open: from a good open until it is closed or lost.
    bool shownOpen() const { return shown_open_; }
    int portNumber() const { return port_.CommPort(); }
    // The device the open port opened, named as it was opened.
    QString openedDevice() const { return opened_device_; }
    // Why port `port` (1..12) last failed to open; empty once it opened.
    QString openFailure(int port) const { return open_failure_[std::size_t(port - 1)]; }
    const std::array<QString, SerialPortControl::last_port> &openFailures() const { return open_failure_; }
    // The port the operator has chosen in the list: a lost port is opened
    // again only while it is the chosen one.
    void setChosenPort(int port) { chosen_port_ = port; }
    // A port whose device went away (0: none), waiting to be opened again.
    int lostPort() const { return lost_port_; }
    bool waitsToReopen() const { return reopen_timer_.isActive(); }
    // What the port list says of the lost port.
    QString lostPortText() const;
    SerialPortControl &port() { return port_; }
    const SerialPortControl &port() const { return port_; }

    // ---- what the read cycle does ----
    // The address box's text, as the polls read it.
    void setAddressText(const QString &text);
    QString addressText() const { return address_text_; }
    void setPolling(bool on);
    bool polling() const { return polling_; }
    void setScanning(bool on);
    bool scanning() const { return scanning_; }
    // The read cycle chosen; the next tick applies it.
    void setCycle(int ms) { chosen_cycle_ms_ = ms; }
    int cycleMs() const { return timer1_.interval(); }
    // How long an answer stays the drive's present state: the read cycle the
    // last tick applied, plus the byte timeout of the open port.
    int byteTimeoutMs() const { return receive_path_.byte_timeout_ms(); }
    // The write's kind (an index of the send types), its name for the trace,
    // and its value's text; the tick that sends it reads them.
    void setWriteForm(int kind, const QByteArray &kind_name, const QString &value_text);
    int writeKind() const { return write_kind_; }
    QByteArray writeKindName() const { return write_kind_name_; }
    QString writeValue() const { return write_value_; }
    // The same from a caller other than the form, which then shows it.
    void showWriteForm(int kind, const QByteArray &kind_name, const QString &value_text);
    // The write the operator asked for goes out at the next tick that may
    // send; false, and the write marked so, when the port is closed.
    bool requestWrite();
    // `showWriteForm` and `requestWrite` in one, for a caller other than the form.
    bool write(int kind, const QByteArray &kind_name, const QString &value_text);
    // Takes back a requested write that has not gone out yet, marking it
    // with `why`; false when none was waiting.
    bool withdrawWrite(const QString &why);
    bool writePending() const { return send_request_; }
    // The status the drive is in as the session knows it: an index of the
    // status texts.
    std::int16_t statusCode() const { return status_code_; }
    std::uint8_t readRegisterCount() const { return read_reg_count_; }
    // The network line notes its wire bytes only when traced.
    void setTraced(bool traced) { port_.setTraced(traced); }

    // ---- several drives on the line, and the survey ----
    // Polls each of `addresses` once a read cycle, one request on the line
    // at a time, in place of the address text's one drive; empty: the
    // address text again. Writes keep going to the address text's drive.
    void setAddresses(const std::vector<std::uint8_t> &addresses);
    const std::vector<std::uint8_t> &addresses() const { return bus_addresses_; }
    // The next round of polls goes as soon as the last one has ended, with
    // no wait for the read cycle: as fast as the line allows.
    void setCycleLine(bool on);
    bool cycleLine() const { return cycle_line_; }
    // The status of a drive of the list (an index of the status texts), and
    // whether it is silent now.
    std::int16_t driveStatus(std::uint8_t address) const;
    bool driveSilent(std::uint8_t address) const;
    // Polls `first`..`last` once each, with the turn's short wait for an
    // answer, in place of the normal polls, which pause until it ends. It
    // writes nothing. What answers comes as surveyFound.
    bool startSurvey(int first, int last);
    void stopSurvey();
    bool surveying() const { return survey_; }

    // The read-cycle timer, and the steps it and the line run; a test that is
    // not about time runs them itself.
    QTimer &readCycleTimer() { return timer1_; }
    QTimer &byteTimer() { return receive_path_.byte_timer(); }
    void tick();
    void receive(bool byte_timer_ran_out);

signals:
    // ---- for the trace ----
    // Every frame put on the line or skipped: its kind ("poll", a write's
    // type) and, for a skipped one, why.
    void requestSent(const QByteArray &kind, const QByteArray &frame, const QString &not_sent);
    void bytesReceived(const QByteArray &bytes);
    // Every verdict of the receiver as it comes, before the session acts on it.
    void frameReported(const modbus::FrameReport &report);
    void note(const QString &text);
    void lineErrors(unsigned errors);

    // ---- for everyone ----
    // Every frame put on the line or skipped (`sent` false).
    void frameSent(const QByteArray &frame, bool sent);
    // Every verdict of the receiver, the write acknowledgements among them,
    // once the session has acted on it.
    void verdict(const modbus::FrameReport &report);
    // An answer too short to carry the registers polled; also a verdict.
    void answerTooShort(const modbus::FrameReport &report);
    // A decoded answer, then the frame it came in.
    void answer(const Answer &answer);
    void answerDecoded(const modbus::FrameReport &report);
    // The values shown are no longer the drive's: it fell silent, or no
    // drive is asked any more, or the port closed.
    void valuesStale();
    // After the tick's requests, before the address scan steps on.
    void ticked();

    // ---- several drives, and the survey ----
    // A drive of the list fell silent, or answers again.
    void driveTurnedSilent(int address);
    void driveAnswering(int address);
    // The survey has polled `address`, of `first`..`last`.
    void surveyProgress(int address, int first, int last);
    void surveyFound(const Answer &answer);
    // `found` drives answered; `stopped`: before its end, and why.
    void surveyFinished(int found, bool stopped, const QString &why);

    // ---- the port ----
    void portOpened(int port, const QString &device, OpenBy by);
    void openFailed(int port, const QString &device, const QString &failure, OpenBy by);
    // The port closed, by the operator, a failed open or a lost device.
    void portClosed();
    // A port whose device went away: opened again once it is back.
    void portLost(int port);

    // ---- what the window shows ----
    // The session moved the address: the scan, or a device-address write.
    void addressChanged(const QString &text);
    // The scan stopped at a running drive.
    void scanningChanged(bool on);
    // Polling stopped (the port closed, or it was switched off) or started.
    void pollingChanged(bool on);
    // A write's kind and value set by someone other than the form.
    void writeFormChanged(int kind, const QString &value_text);
    // Why the address box polls nothing, or empty.
    void addressMarked(const QString &why);
    // The write's outcome, or why it was not sent; `refused` colours it.
    void writeMarked(const QString &why, bool refused);
    void writePendingChanged(bool pending);

private:
    friend class SessionTestAccess;

    void Modbus_transmit();
    void Modbus_send_poll();
    void Modbus_send_write();
    void Modbus_frame_received(const modbus::FrameReport &answer);
    void Take_reports(const modbus::ModbusReceiver::Reports &reports);
    void Send_frame(const QByteArray &kind, std::optional<std::uint8_t> new_address = {},
                    std::optional<std::uint8_t> write_function = {});
    void Release_held_frame();
    BusArbiter::Line Line_now() const;
    void Send_held_frame();
    void Drop_held_frame();
    void Frame_sent(const QByteArray &kind, bool sent, std::optional<std::uint8_t> write_function = {});
    void Show_port_closed();
    void Note_open_result(int port, OpenBy by, bool opened);
    void Show_write_outcome(const modbus::FrameReport &report, bool late = false);
    void Mark_write_waiting();
    void Mark_address(const QString &why);
    void Mark_write(const QString &why, bool refused = true);
    void Set_write_pending(bool pending);
    void Set_address(const QString &text);
    bool May_send();
    void Wait_for_lost_port();
    void Reopen_lost_port();
    int Reopen_check_ms() const;

    // Several drives: rounds of turns, one drive's poll each.
    bool Bus_active() const { return survey_ || cycle_line_ || bus_addresses_.size() > 1; }
    void Bus_tick();
    void Start_round();
    void Begin_round(std::vector<std::uint8_t> addresses);
    void Turn();
    void Turn_report(const modbus::FrameReport &report);
    void Turn_sent(bool sent);
    void Turn_timed_out();
    void End_turn();
    void Start_due_turn();
    void End_rounds(const QString &why);
    void Bus_answer(const Answer &decoded);
    struct BusDrive {
        std::uint8_t address = 0;
        int silent_polls = 0;
        bool silent = false;
        std::int16_t status = modbus::status_waiting;
    };
    BusDrive *Bus_drive(std::uint8_t address);
    // The receiver takes the address text by the rule the polls use; -1 is none.
    static double receiver_address(const QString &text);
    const BusDrive *Bus_drive(std::uint8_t address) const;

    SerialPortControl port_;
    QTimer timer1_;
    modbus::ModbusTransmitter transmitter_;
    modbus::ModbusReceiver receiver_;
    ReceivePath receive_path_;
    // The request in flight, and what the answers mean for it.
    Transaction transaction_;

    // What the operator set; the address as the designed box holds it.
    QString address_text_ = QStringLiteral("1");
    // The box read as the polls read it, kept with the text rather than
    // parsed again at every tick.
    modbus::BoxAddress box_address_ = modbus::box_address("1");
    bool polling_ = false;
    bool scanning_ = false;
    int chosen_cycle_ms_ = 0;
    int write_kind_ = 0;
    QByteArray write_kind_name_;
    QString write_value_;
    int chosen_port_ = SerialPortControl::first_port;

    // The state record's protocol half.
    std::int16_t status_code_ = 0;
    bool send_request_ = false;
    std::uint8_t read_reg_count_ = 0;
    std::uint8_t scan_tick_ = 0;

    // The bytes of the frame being sent.
    QByteArray frame_;
    // A frame its tick made while an answer was on the line: it goes out,
    // as it was made, once the line is quiet.
    struct HeldFrame {
        QByteArray bytes;
        QByteArray kind;
        std::optional<std::uint8_t> new_address;  // of a device-address write
        std::optional<std::uint8_t> write_function;  // of a write
    };
    std::optional<HeldFrame> held_frame_;
    QTimer line_free_timer_;
    BusArbiter arbiter_;
    bool told_drive_slower_ = false;
    // What the address was last marked with.
    QString address_mark_;

    // Several drives.
    std::vector<std::uint8_t> bus_addresses_;
    std::vector<BusDrive> bus_drives_;
    bool cycle_line_ = false;
    // The addresses of the round under way, and whose turn it is.
    std::vector<std::uint8_t> round_;
    std::size_t turn_index_ = 0;
    bool round_running_ = false;
    // A tick came while the round ran: the next one goes at its end.
    bool round_due_ = false;
    // The turn's poll is out (or held for the line), and its answer awaited.
    bool turn_open_ = false;
    bool turn_poll_out_ = false;
    bool next_turn_due_ = false;
    QTimer turn_timer_;
    bool survey_ = false;
    int survey_first_ = 0;
    int survey_last_ = 0;
    int survey_found_ = 0;

    bool shown_open_ = false;
    std::array<QString, SerialPortControl::last_port> open_failure_;
    QString opened_device_;
    int lost_port_ = 0;
    QString lost_device_;
    QTimer reopen_timer_;
    OpenBy open_by_ = OpenBy::startup;
};
