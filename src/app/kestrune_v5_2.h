#pragma once

#include "answer_wait.h"
#include "read_cycle.h"
#include "receive_path.h"
#include "receiver.h"
#include "register_decoder.h"
#include "serial_port_control.h"
#include "stale_look.h"
#include "state_record.h"
#include "transmitter.h"
#include "waveform_chart.h"
#include "window_diagnostics.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class ChartLookBack;
class RecordingPlayer;
struct RecordedAnswer;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;
class WindowTestAccess;

namespace Ui {
class Kestrune_v5_2;
}

// The service tool's one window: the designed form, the state record and the
// handlers of the form's controls and timers. Handlers run one at a time on
// this thread and share the state record, so nothing here needs a lock.
// Outside code reaches it as a person does, through the controls by their
// object names and through the signals below; tests and harnesses that need
// to run a handler directly do it through WindowTestAccess.
class Kestrune_v5_2 : public QWidget
{
    Q_OBJECT
public:
    explicit Kestrune_v5_2(QWidget *parent = nullptr);
    // Starts on `startup_port` (1..12) instead of port 1, for a command line
    // that maps only other ports.
    explicit Kestrune_v5_2(int startup_port, const WindowDiagnostics &diagnostics = {}, QWidget *parent = nullptr);
    ~Kestrune_v5_2() override;

    // How long an answer stays the drive's present state: the read cycle
    // the last tick applied, plus the byte timeout of the open port.
    int read_cycle_ms() const;
    int byte_timeout_ms() const { return receive_path_.byte_timeout_ms(); }
    // Whether the port is open now, as the port itself says.
    bool port_open() const { return MSComm1.PortOpen(); }
    // Why port `port` (1..12) last failed to open; empty once it opened.
    QString open_failure(int port) const { return open_failure_[std::size_t(port - 1)]; }
    // Takes back a pressed Send that has not gone out yet, marking the Send
    // box with `why`; false when none was waiting.
    bool Withdraw_pending_write(const QString &why);

signals:
    // Every frame put on the line or skipped (`sent` false), and every
    // answer decoded, once the window shows it: for harnesses and tests.
    void frameSent(const QByteArray &frame, bool sent);
    void answerDecoded(const modbus::FrameReport &answer);
    // Every verdict of the receiver, the write acknowledgements among them.
    void frameJudged(const modbus::FrameReport &report);
    // An answer too short to carry the registers polled; also judged above.
    // Its own signal, so that watching for it costs a flood's frames nothing.
    void answerTooShort(const modbus::FrameReport &report);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void Form_Load();
    void Timer1_Timer();
    void Timer2_Timer();
    void MSComm1_OnComm();
    void OPEN_COM_Command_Click();
    void Command_modbus_send_Click();

private:
    friend class WindowTestAccess;

    // Every status below 10 has a text; 9 is the closed port.
    static constexpr std::int16_t status_port_closed = 9;
    // Polls in a row without a decoded answer before the drive counts as silent.
    static constexpr int silent_poll_limit = 3;

    QLabel *Label_x(int index) const { return label_x_[index]; }
    QLabel *Label_y(int index) const { return label_y_[index]; }

    void Modbus_transmit();
    void Modbus_send_poll();
    void Modbus_send_write();
    bool Modbus_decode_registers(const std::vector<std::int32_t> &rx_regs);
    // `when` the answer came; the clock now unless given.
    // A recording played back: the port stays closed, its controls off, and
    // each recorded answer goes through the same decode, display and plot.
    void Begin_replay();
    void Replay_answer(const RecordedAnswer &answer);
    void Replay_silent();
    void Replay_ended();
    void Modbus_frame_received(const modbus::FrameReport &answer, const QDateTime &when = {});
    void Receive(bool byte_timer_ran_out);
    void Take_reports(const modbus::ModbusReceiver::Reports &reports);
    void Send_frame(const QByteArray &kind, std::optional<std::uint8_t> new_address = {},
                    std::optional<std::uint8_t> write_function = {});
    void Release_held_frame();
    void Send_held_frame();
    void Drop_held_frame();
    void Frame_sent(const char *kind, bool sent);
    // Who asked for an open: the startup sequence, the operator's button, or
    // the window itself, for a port whose device went away.
    enum class OpenBy { startup, button, reopen };
    void Open_sequence(int port, OpenBy by);
    void Close_sequence();
    void Show_port_closed();
    void Update_port_tooltips();
    // `refused` colours the box; without it the tooltip alone says why.
    void Mark_refused(QLineEdit *box, const QString &why, bool refused = true);
    void Show_write_pending(bool pending);
    // `late`: the answer came after its request's fresh time, still the write's.
    void Show_write_outcome(const modbus::FrameReport &report, bool late = false);
    void Mark_write_waiting();
    void Fill_label_backgrounds();
    void Note_open_result(int port, OpenBy by, bool opened);
    bool May_send();
    void Show_values_stale();
    void Show_values_live();
    void Wait_for_lost_port();
    void Reopen_lost_port();
    int Reopen_check_ms() const;
    QString Lost_port_tooltip() const;

    std::unique_ptr<Ui::Kestrune_v5_2> ui;
    SerialPortControl MSComm1;
    QTimer *Timer1 = nullptr;
    QTimer *Timer2 = nullptr;
    StateRecord state;
    modbus::ModbusTransmitter transmitter;
    modbus::ModbusReceiver receiver;
    std::unique_ptr<WaveformChart> chart;
    // Pause, look back, the point under the mouse and the chart's pictures.
    ChartLookBack *look_back_ = nullptr;
    RecordingPlayer *replay_player_ = nullptr;

    int startup_port_ = 1;
    WindowDiagnostics diagnostics_;
    ReceivePath receive_path_;
    // At most one request on its way over a network line.
    AnswerWait answer_wait_;
    // The bytes of the frame being sent.
    QByteArray frame_;
    // The function of the write sent last, until its reply or its read cycle ends.
    std::optional<std::uint8_t> write_in_flight_;
    QElapsedTimer write_sent_;
    // Send had the focus when a pending write switched it off.
    bool send_had_focus_ = false;
    // A frame its tick made while an answer was on the line: it goes out,
    // as it was made, once the line is quiet.
    struct HeldFrame {
        QByteArray bytes;
        QByteArray kind;
        std::optional<std::uint8_t> new_address;  // of a device-address write
        std::optional<std::uint8_t> write_function;  // of a write
    };
    std::optional<HeldFrame> held_frame_;
    QTimer *line_free_timer_ = nullptr;
    bool told_drive_slower_ = false;
    bool line_gap_waited_ = false;  // for the frame held now
    // The system's reason for each port's last failed open, for its tooltip.
    std::array<QString, SerialPortControl::last_port> open_failure_;
    // The reason last said on the terminal for each port, so that it is said once.
    std::array<QString, SerialPortControl::last_port> told_terminal_;
    // The device the open port opened, named as it was opened.
    QString opened_device_;
    // A port whose device went away while open (0: none), and that device:
    // the window opens it again once it is back.
    int lost_port_ = 0;
    QString lost_device_;
    QTimer *reopen_timer_ = nullptr;
    // Who asked for the last open, for a failure that a gateway reports later.
    OpenBy open_by_ = OpenBy::startup;
    // Set by the first decoded answer: before it the labels hold no values.
    bool values_shown_ = false;
    StaleLook stale_look_;
    // In the order of read_cycle_options.
    std::array<QRadioButton *, read_cycle_options.size()> read_cycle_buttons_{};
    std::array<QLabel *, WaveformChart::x_caption_count> label_x_{};
    std::array<QLabel *, WaveformChart::y_caption_count> label_y_{};
    // In the order of the decoder's display texts.
    std::array<QLabel *, modbus::display_field_count> value_labels_{};
};
