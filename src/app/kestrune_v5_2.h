#pragma once

#include "drive_session.h"
#include "read_cycle.h"
#include "register_decoder.h"
#include "stale_look.h"
#include "state_record.h"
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

// The service tool's one window: the designed form over a drive session. The
// window shows what the session says and hands it what the operator sets;
// the session polls, writes and keeps the port. Handlers run one at a time
// on this thread, so nothing here needs a lock. Outside code reaches it as a
// person does, through the controls by their object names and through the
// signals below; tests and harnesses that need to run a handler directly do
// it through WindowTestAccess.
class Kestrune_v5_2 : public QWidget
{
    Q_OBJECT
public:
    explicit Kestrune_v5_2(QWidget *parent = nullptr);
    // Starts on `startup_port` (1..12) instead of port 1, for a command line
    // that maps only other ports.
    explicit Kestrune_v5_2(int startup_port, const WindowDiagnostics &diagnostics = {}, QWidget *parent = nullptr);
    ~Kestrune_v5_2() override;

    // The drive session the window shows.
    DriveSession &session() { return session_; }

signals:
    // The session's, for harnesses and tests: every frame put on the line or
    // skipped (`sent` false), and every answer decoded, once the window shows it.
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

    QLabel *Label_x(int index) const { return label_x_[index]; }
    QLabel *Label_y(int index) const { return label_y_[index]; }

    // The session's steps, run directly by tests through WindowTestAccess.
    void Modbus_transmit() { session_.tick(); }
    void Receive(bool byte_timer_ran_out) { session_.receive(byte_timer_ran_out); }
    // After each read-cycle tick's requests: the texts that explain the values.
    void Refresh_texts();
    // An answer from the drive, or from a recording played back.
    void Show_answer(const Answer &answer);
    void Modbus_decode_registers(const Answer &answer);
    // A recording played back: the port stays closed, its controls off, and
    // each recorded answer goes through the same display and plot.
    void Begin_replay();
    void Replay_silent();
    void Replay_ended();
    // What the status label says: the session's, or the recording's.
    std::int16_t Status_code() const;
    void Show_port_open();
    void Show_port_closed();
    void Show_port_lost();
    void Show_open_failed(int port, const QString &device, const QString &failure, DriveSession::OpenBy by);
    void Update_port_tooltips();
    // `refused` colours the box; without it the tooltip alone says why.
    void Mark_refused(QLineEdit *box, const QString &why, bool refused = true);
    void Show_write_pending(bool pending);
    void Fill_label_backgrounds();
    void Show_values_stale();
    void Show_values_live();
    void Send_write_form();
    void Send_read_cycle();

    std::unique_ptr<Ui::Kestrune_v5_2> ui;
    DriveSession session_;
    QTimer *Timer1 = nullptr;
    QTimer *Timer2 = nullptr;
    StateRecord state;
    std::unique_ptr<WaveformChart> chart;
    // Pause, look back, the point under the mouse and the chart's pictures.
    ChartLookBack *look_back_ = nullptr;
    RecordingPlayer *replay_player_ = nullptr;
    std::int16_t replay_status_ = 0;

    int startup_port_ = 1;
    WindowDiagnostics diagnostics_;
    // Send had the focus when a pending write switched it off.
    bool send_had_focus_ = false;
    // Set by the first decoded answer: before it the labels hold no values.
    bool values_shown_ = false;
    StaleLook stale_look_;
    // In the order of read_cycle_options.
    std::array<QRadioButton *, read_cycle_options.size()> read_cycle_buttons_{};
    std::array<QLabel *, WaveformChart::x_caption_count> label_x_{};
    std::array<QLabel *, WaveformChart::y_caption_count> label_y_{};
    // In the order of the decoder's display texts.
    std::array<QLabel *, modbus::display_field_count> value_labels_{};
    // The texts that explain the values, rewritten at each tick.
    std::array<QLabel *, 6> explain_labels_{};
};
