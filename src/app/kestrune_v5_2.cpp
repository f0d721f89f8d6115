// The window's handlers: the startup sequence, opening and closing the port,
// the read-cycle tick with its transmit step and refresh, the receive side's
// handlers and the decode-display-plot steps for each answer.

#include "kestrune_v5_2.h"

#include "answer_recorder.h"
#include "chart_channels.h"
#include "chart_look_back.h"
#include "chart_point_text.h"
#include "label_backgrounds.h"
#include "parameter_menu.h"
#include "line_trace.h"
#include "output_sink.h"
#include "port_tooltips.h"
#include "requests.h"
#include "text_number.h"
#include "ui_kestrune_v5_2.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#ifdef KESTRUNE_TIMING
#include <cstdio>
#include <ctime>
#endif

namespace {

const QString line_settings = QStringLiteral("19200,N,8,1 ");
constexpr std::int16_t status_wait = modbus::status_waiting;

// The receiver takes the box's address by the rule the polls use; -1 is none.
double receiver_address(const QLineEdit *box)
{
    const auto address = modbus::box_address(box->text().toStdString()).address;
    return address ? double(*address) : -1.0;
}

// Send's tooltip while a write waits, and what the data box says of a write
// until the next Send.
const QString write_pending_text =
    QStringLiteral("A write waits for the next read cycle, which reads its kind and value; Send again once it has gone out");
const QString write_port_closed_text = QStringLiteral("Port closed; not sent");
const QString write_queue_full_text = QStringLiteral("The port's transmit queue is full; not sent");
const QString write_unanswered_text =
    QStringLiteral("No answer from the drive to this write; it may not have been carried out");

// Whoever started the tool from a terminal reads what it says there; from a
// desktop's menu nobody would.
bool started_from_terminal()
{
#ifdef Q_OS_WIN
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(::fileno(stderr)) != 0;
#endif
}

// Explanation from a value label's number; an index the table lacks leaves it as it is.
template <std::size_t N>
void explain(QLabel *target, const QLabel *source, const std::array<QString, N> &table, bool by_remainder = false)
{
    const auto value = numbers::label_value(source->text().toStdString());
    if (!value)
        return;
    const std::int32_t index = by_remainder ? *value % 2 : *value; // % keeps the sign
    if (index >= 0 && static_cast<std::size_t>(index) < N)
        target->setText(table[index]);
}

} // namespace

Kestrune_v5_2::Kestrune_v5_2(QWidget *parent) : Kestrune_v5_2(SerialPortControl::first_port, {}, parent) {}

Kestrune_v5_2::Kestrune_v5_2(int startup_port, const WindowDiagnostics &diagnostics, QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::Kestrune_v5_2>()),
      transmitter([this](std::uint8_t byte) { frame_.append(static_cast<char>(byte)); }),
      startup_port_(std::clamp(startup_port, int(SerialPortControl::first_port), int(SerialPortControl::last_port))),
      diagnostics_(diagnostics),
      receive_path_(MSComm1, receiver)
{
    ui->setupUi(this);
    for (std::size_t i = 0; i < read_cycle_options.size(); ++i)
        read_cycle_buttons_[i] = findChild<QRadioButton *>(QLatin1String(read_cycle_options[i].button));
    label_x_ = {ui->Label_x_0, ui->Label_x_1, ui->Label_x_2, ui->Label_x_3, ui->Label_x_4, ui->Label_x_5,
                ui->Label_x_6, ui->Label_x_7, ui->Label_x_8, ui->Label_x_9, ui->Label_x_10};
    label_y_ = {ui->Label_y_0, ui->Label_y_1, ui->Label_y_2, ui->Label_y_3, ui->Label_y_4,
                ui->Label_y_5, ui->Label_y_6, ui->Label_y_7, ui->Label_y_8};
    value_labels_ = {
        ui->Label_motor_I,          ui->Label_motor_T,           ui->Label_motor_V,
        ui->Label_motor_pwm,        ui->Label_motor_speed_current, ui->Label_drive_RunMode,
        ui->Label_drive_EN,         ui->Label_drive_DIR,         ui->Label_modbus_enable,
        ui->Label_modbus_EN,        ui->Label_modbus_PU,         ui->Label_modbus_speed,
        ui->Label_modbus_a,         ui->Label_modbus_speed_start, ui->Label_speed_Kp,
        ui->Label_speed_Ki,         ui->Label_position_Kp,       ui->Label_modbus_save_flag,
        ui->Label_speed_feedforward, ui->Label_DIR_polarity,     ui->Label_E_Gear_numerator,
        ui->LabelE_Gear_denominator, ui->Label_modbus_PU_total,  ui->Label_speed_filter,
        ui->Label_position_forward,
    };
    // No layout places these labels, so a new text can never move or resize
    // anything; a fixed size says so and spares the parent a layout request
    // on every rewrite.
    for (QLabel *label : value_labels_)
        label->setFixedSize(label->size());
    // The values, the texts that explain them, and the stroke between the
    // gear's numerator and denominator, which is coloured as they are.
    std::vector<QLabel *> shown_values(value_labels_.begin(), value_labels_.end());
    shown_values.insert(shown_values.end(), {ui->Label_drive_RunMode_explain, ui->Label_drive_EN_explain,
                                             ui->Label_modbus_enable_explain, ui->Label_modbus_EN_explain,
                                             ui->Label_modbus_save_flag_explain, ui->Label_DIR_polarity_explain,
                                             ui->Label29});
    stale_look_.watch(shown_values);
    // Once the window is on the screen, so that working it out does not delay that.
    QTimer::singleShot(0, this, &Kestrune_v5_2::Fill_label_backgrounds);
    chart = std::make_unique<WaveformChart>(*ui->Pic1);
    look_back_ = new ChartLookBack(*chart, *ui->Pic1, this);
    look_back_->describe = chart_point_text;
    look_back_->channels = chart_channels();

    // The receiver compares each frame's first byte with the number in the
    // box as it stands; the scan and the operator change it between frames.
    receiver.set_device_address(receiver_address(ui->Text_device_add));
    connect(ui->Text_device_add, &QLineEdit::textChanged, this,
            [this] { receiver.set_device_address(receiver_address(ui->Text_device_add)); });

    connect(ui->OPEN_COM_Command, &QPushButton::clicked, this, &Kestrune_v5_2::OPEN_COM_Command_Click);
    connect(ui->Command_modbus_send, &QPushButton::clicked, this, &Kestrune_v5_2::Command_modbus_send_Click);

    // Looking up the system's ports walks sysfs; the tooltips are only read
    // on hover, so they need not hold up the window's first frame.
    QTimer::singleShot(0, this, &Kestrune_v5_2::Update_port_tooltips);

    // The read cycle runs from creation; its first tick comes after Form_Load.
    Timer1 = new QTimer(this);
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(design_read_cycle_ms);
    connect(Timer1, &QTimer::timeout, this, &Kestrune_v5_2::Timer1_Timer);
    Timer1->start();
    // The receive side runs when the line has what the receiver is due, and
    // when the line has been quiet too long inside a frame (Timer2).
    Timer2 = &receive_path_.byte_timer();
    connect(Timer2, &QTimer::timeout, this, &Kestrune_v5_2::Timer2_Timer);
    connect(&MSComm1, &SerialPortControl::readable, this, &Kestrune_v5_2::MSComm1_OnComm);
    connect(&MSComm1, &SerialPortControl::connectionLost, this, [this] { answer_wait_.connection_lost(); });
    if (diagnostics_.trace) {
        connect(&MSComm1, &SerialPortControl::lineNote, this, [this](const QString &text) { diagnostics_.trace->note(text); });
        MSComm1.setTraced(true);
    }
    // Runs only while a lost port's device is away.
    reopen_timer_ = new QTimer(this);
    reopen_timer_->setTimerType(Qt::CoarseTimer);
    connect(reopen_timer_, &QTimer::timeout, this, &Kestrune_v5_2::Reopen_lost_port);
    line_free_timer_ = new QTimer(this);
    line_free_timer_->setSingleShot(true);
    line_free_timer_->setTimerType(Qt::PreciseTimer);
    connect(line_free_timer_, &QTimer::timeout, this, [this] {
        line_gap_waited_ = true;
        Receive(false);
    });

    Form_Load();
    attach_parameter_menu(*this, *ui->Frame3);
}

int Kestrune_v5_2::read_cycle_ms() const { return Timer1->interval(); }

// Closing judges what the receiver still holds, so a trace ends with every
// byte it read accounted for. A frame still held goes unsaid: whoever
// listens to a window being destroyed may be gone already.
Kestrune_v5_2::~Kestrune_v5_2()
{
    held_frame_.reset();
    Close_sequence();
}

// The port, its lock file and its exclusive hold go with the window, not only
// with the process.
void Kestrune_v5_2::closeEvent(QCloseEvent *event)
{
    Close_sequence();
    QWidget::closeEvent(event);
}

void Kestrune_v5_2::Form_Load()
{
    ui->Combo_send_type->setCurrentIndex(0);
    state.tables.fill();
    chart->Chart_draw_frame();
    chart->Chart_set_axes(
        [this](int i, const std::string &caption) { Label_x(i)->setText(QString::fromStdString(caption)); },
        [this](int j, const std::string &caption) { Label_y(j)->setText(QString::fromStdString(caption)); });
    chart->chart_x = 0;
    state.read_reg_count = modbus::register_count;
    state.status_code = status_wait;
    ui->COM_Combo->setCurrentIndex(startup_port_ - 1);
    if (diagnostics_.replay)
        Begin_replay();
    else
        Open_sequence(startup_port_, OpenBy::startup);
}

// The labels that handlers rewrite repaint alone when filled with the colour
// behind them (see fill_label_backgrounds).
void Kestrune_v5_2::Fill_label_backgrounds()
{
    std::vector<QLabel *> rewritten(value_labels_.begin(), value_labels_.end());
    rewritten.insert(rewritten.end(), {ui->Label_send_note, ui->Label_drive_RunMode_explain,
                                       ui->Label_drive_EN_explain, ui->Label_modbus_enable_explain,
                                       ui->Label_modbus_EN_explain, ui->Label_modbus_save_flag_explain,
                                       ui->Label_waring_code_note, ui->Label_DIR_polarity_explain});
    fill_label_backgrounds(this, rewritten);
}

// ---- serial port ----------------------------------------------------------

void Kestrune_v5_2::Open_sequence(int port, OpenBy by)
{
    open_by_ = by;
    if (!MSComm1.setCommPort(port) || !MSComm1.setSettings(line_settings) || !MSComm1.setInputMode(1)
        || !MSComm1.setInputLen(1) || !MSComm1.setRThreshold(0) || !MSComm1.setSThreshold(0)) {
        Show_port_closed();
        return;
    }
    if (MSComm1.PortOpen())
        return;
    if (!MSComm1.setPortOpen(true)) {
        Note_open_result(port, by, false);
        Show_port_closed();
        return;
    }
    Note_open_result(port, by, true);
    answer_wait_.start(MSComm1.lineKind() == PortLine::Kind::modbus_tcp     ? AnswerWait::Pairing::by_transaction
                       : MSComm1.lineKind() == PortLine::Kind::rtu_over_tcp ? AnswerWait::Pairing::in_order
                                                                            : AnswerWait::Pairing::every_tick);
    QByteArray stale;
    const auto reports = receive_path_.opened(stale);
    if (diagnostics_.trace && !stale.isEmpty())
        diagnostics_.trace->received(stale);
    Take_reports(reports);
    receive_path_.rearm();
    ui->OPEN_COM_Command->setText(state.tables.com_button_text[1]);
    ui->COM_Combo->setEnabled(false);
    ui->Check_begin_read_modbus->setChecked(true);
    ui->Check_begin_read_modbus->setEnabled(true);
    state.silent_polls = 0;
    // At startup it already is.
    if (by != OpenBy::startup)
        state.status_code = status_wait;
}

// The failure steps of an open, and the end of a close.
void Kestrune_v5_2::Show_port_closed()
{
    Drop_held_frame();
    ui->OPEN_COM_Command->setText(state.tables.com_button_text[0]);
    ui->COM_Combo->setEnabled(true);
    ui->Check_begin_read_modbus->setChecked(false);
    ui->Check_begin_read_modbus->setEnabled(false);
    state.status_code = status_port_closed;
    Show_values_stale();
}

void Kestrune_v5_2::Close_sequence()
{
    // A port the operator closed, or whose window closed, stays closed.
    lost_port_ = 0;
    reopen_timer_->stop();
    if (!MSComm1.PortOpen())
        return;
    MSComm1.setPortOpen(false);
    Take_reports(receive_path_.closed());
    receive_path_.rearm();
    Show_port_closed();
}

void Kestrune_v5_2::OPEN_COM_Command_Click()
{
    if (ui->OPEN_COM_Command->text() == state.tables.com_button_text[1])
        Close_sequence();
    else
        Open_sequence(ui->COM_Combo->currentIndex() + 1, OpenBy::button);
    // Adapters come and go; show what each entry opens now.
    Update_port_tooltips();
}

void Kestrune_v5_2::Update_port_tooltips() { update_port_tooltips(ui->COM_Combo, open_failure_); }

// The warning label keeps its one text; the port list's tooltips, the trace
// and the terminal the tool was started from say what the system found wrong
// with the device.
void Kestrune_v5_2::Note_open_result(int port, OpenBy by, bool opened)
{
    QString &failure = open_failure_[port - 1];
    const QString failed_before = failure;
    failure.clear();
    const QString path = SerialPortControl::devicePathFor(port);
    // The tooltips follow at the refresh after every open, at start and on the button.
    if (opened) {
        opened_device_ = path;
        told_terminal_[port - 1].clear();
        lost_port_ = 0;
        reopen_timer_->stop();
        ui->COM_Combo->setToolTip(QString());
        if (diagnostics_.trace)
            diagnostics_.trace->note(QStringLiteral("port com%1 %2: %3")
                                         .arg(port)
                                         .arg(path, by != OpenBy::reopen ? QStringLiteral("opened")
                                                    : MSComm1.isNetwork() ? QStringLiteral("reopened: the connection is back")
                                                                          : QStringLiteral("reopened: the device is back")));
        return;
    }
    failure = MSComm1.lastOpenFailure();
    // While the window waits for a device to come back it tries every second;
    // the same failure again is no news.
    if (diagnostics_.trace && !(by == OpenBy::reopen && failure == failed_before))
        diagnostics_.trace->note(QStringLiteral("port com%1 %2: open failed: %3").arg(port).arg(path, failure));
    // The closed list's own tooltip, whichever entry is under the pointer.
    ui->COM_Combo->setToolTip(lost_port_ == port ? Lost_port_tooltip() + QLatin1Char('\n')
                                                       + tr("last open failed: %1").arg(failure)
                                                 : tr("com%1: last open failed: %2").arg(port).arg(failure));
    if (started_from_terminal() && !(diagnostics_.trace && diagnostics_.trace->on_standard_error())
        && told_terminal_[port - 1] != failure) {
        told_terminal_[port - 1] = failure;
        // Through the sink that never waits: a terminal held by Ctrl-S would.
        OutputSink::standard_error().write_line(
            QStringLiteral("kestrune: com%1 %2: open failed: %3").arg(port).arg(path, failure).toStdString());
    }
}

// Values the drive sent stay in the labels when it falls silent or its port
// goes away, and a frozen "400 r/min" must not read as live.
void Kestrune_v5_2::Show_values_stale()
{
    // The designed texts before the first answer are no values.
    if (values_shown_)
        stale_look_.show(true);
}

void Kestrune_v5_2::Show_values_live()
{
    values_shown_ = true;
    stale_look_.show(false);
}

// A device that went away (an adapter pulled, a cable knocked) usually comes
// back at the same path; the operator did not close its port, so the window
// opens it again by itself.
void Kestrune_v5_2::Wait_for_lost_port()
{
    lost_port_ = MSComm1.CommPort();
    lost_device_ = opened_device_;
    ui->COM_Combo->setToolTip(Lost_port_tooltip());
    reopen_timer_->start(Reopen_check_ms());
}

// A look costs a stat of the device. Looks come often enough that the first
// poll, at the read-cycle tick after the open, goes out within a second of
// the device's return (allowing for the coarse timer's 5 %), and no more often.
int Kestrune_v5_2::Reopen_check_ms() const { return std::max(400, 900 - Timer1->interval()); }

QString Kestrune_v5_2::Lost_port_tooltip() const
{
    const QString reason = MSComm1.lossReason();
    if (!reason.isEmpty())
        return tr("com%1: the connection to the gateway was lost (%2); it is opened again once the gateway is back")
            .arg(lost_port_)
            .arg(reason);
    return tr("com%1: the device went away; it is opened again once it is back").arg(lost_port_);
}

void Kestrune_v5_2::Reopen_lost_port()
{
    if (!lost_port_ || MSComm1.PortOpen()) {
        reopen_timer_->stop();
        return;
    }
    // The operator may choose another read cycle meanwhile.
    if (reopen_timer_->interval() != Reopen_check_ms())
        reopen_timer_->setInterval(Reopen_check_ms());
    // The operator has picked another entry of the list: theirs to open.
    if (ui->COM_Combo->currentIndex() + 1 != lost_port_)
        return;
#ifndef Q_OS_WIN
    // Windows' COM names are no files to look at; there the open is the look.
    // A gateway's line reconnects by itself, and the open takes it up.
    if (!MSComm1.isNetwork() && !QFileInfo::exists(lost_device_))
        return;
#endif
    // The port number may have come to name another device meanwhile (the
    // system's list changes as adapters come and go); only the same one is opened.
    if (SerialPortControl::devicePathFor(lost_port_) != lost_device_)
        return;
    Open_sequence(lost_port_, OpenBy::reopen);
    if (MSComm1.PortOpen())
        Update_port_tooltips();
}

// Every frame, sent or skipped, is traced; one that went to the line starts
// its reply's wait in the receiver.
void Kestrune_v5_2::Frame_sent(const char *kind, bool sent)
{
    if (diagnostics_.trace)
        diagnostics_.trace->sent(kind, frame_,
                                 sent ? nullptr : MSComm1.notSentReason());
    emit frameSent(frame_, sent);
    if (sent) {
        answer_wait_.sent(Timer1->interval());
        Take_reports(receive_path_.sent(frame_));
        receive_path_.rearm();
    }
    frame_.clear();
}

// ---- read-cycle tick ------------------------------------------------------

void Kestrune_v5_2::Timer1_Timer()
{
    Mark_write_waiting();
    Modbus_transmit();

    const auto &t = state.tables;
    const int kind = ui->Combo_send_type->currentIndex();
    if (kind >= 0 && static_cast<std::size_t>(kind) < t.send_note.size())
        ui->Label_send_note->setText(t.send_note[kind]);

    explain(ui->Label_drive_RunMode_explain, ui->Label_drive_RunMode, t.run_mode_text);
    explain(ui->Label_drive_EN_explain, ui->Label_drive_EN, t.enable_text);
    explain(ui->Label_modbus_enable_explain, ui->Label_modbus_enable, t.enable_text, true);
    explain(ui->Label_modbus_EN_explain, ui->Label_modbus_EN, t.enable_text);
    explain(ui->Label_modbus_save_flag_explain, ui->Label_modbus_save_flag, t.save_state_text);

    if (state.status_code >= 0 && static_cast<std::size_t>(state.status_code) < t.status_text.size())
        ui->Label_waring_code_note->setText(t.status_text[state.status_code]);

    auto &polarity = state.drive.dir_polarity;
    if (polarity > 1)
        polarity = 1;
    if (polarity >= 0)
        ui->Label_DIR_polarity_explain->setText(t.polarity_text[polarity]);

    ++state.scan_tick;
    if (state.scan_tick > 2) {
        state.scan_tick = 0;
        if (ui->Check_search_read_modbus_add->isChecked()) {
            // Only an address the polls accept steps on, so every scan that
            // polls ends at 255; a box they refuse stays marked as it is.
            const auto address = modbus::box_address(ui->Text_device_add->text().toStdString()).address;
            if (address && *address < 255)
                ui->Text_device_add->setText(QString::number(*address + 1));
        }
    }
}

void Kestrune_v5_2::Modbus_transmit()
{
    // QTimer restarts on every setInterval; only a new cycle may move the next tick.
    for (std::size_t i = 0; i < read_cycle_options.size(); ++i)
        if (read_cycle_buttons_[i]->isChecked() && Timer1->interval() != read_cycle_options[i].ms)
            Timer1->setInterval(read_cycle_options[i].ms);

    // A frame held for a busy line is still its own tick's; this one adds
    // none, and a pending write waits for the next.
    if (held_frame_)
        return;
    if (state.send_request) {
        state.send_request = false;
        Modbus_send_write();
    } else if (ui->Check_begin_read_modbus->isChecked()) {
        Modbus_send_poll();
    }
}

void Kestrune_v5_2::Mark_refused(QLineEdit *box, const QString &why, bool refused)
{
    // Every poll marks the address box; rebuilding an unchanged mark would
    // cost a palette change and a repaint each time. The tooltip is the mark.
    if (box->toolTip() == why)
        return;
    // A palette rather than a style sheet, which would drop the inherited font.
    QPalette palette;
    if (refused && !why.isEmpty())
        palette.setColor(QPalette::Base, QColor(255, 176, 176));
    box->setPalette(palette);
    box->setToolTip(why);
}

void Kestrune_v5_2::Modbus_send_poll()
{
    const auto target = modbus::box_address(ui->Text_device_add->text().toStdString());
    if (!target.address) {
        const QString why = QString::fromLatin1(target.why);
        if (diagnostics_.trace && ui->Text_device_add->toolTip() != why)
            diagnostics_.trace->note(QStringLiteral("poll not sent: ") + why);
        Mark_refused(ui->Text_device_add, why);
        // No drive is asked any more: the last status shown is nobody's answer.
        state.status_code = status_wait;
        state.silent_polls = silent_poll_limit + 1;
        return;
    }
    const std::uint8_t address = *target.address;
    Mark_refused(ui->Text_device_add, QString());

    // Each poll gets a whole read cycle to be answered; when three in a row
    // brought nothing the drive is silent (wrong address, cable, power) and
    // must not go on showing its last status.
    if (state.silent_polls >= silent_poll_limit) {
        state.status_code = status_wait;
        Show_values_stale();
        if (state.silent_polls == silent_poll_limit && diagnostics_.trace)
            diagnostics_.trace->note(QStringLiteral("no decoded answer to the last %1 polls").arg(silent_poll_limit));
        state.silent_polls = silent_poll_limit + 1;
    } else {
        ++state.silent_polls;
    }

    if (!May_send())
        return;
    frame_.clear();
    transmitter.send_request(modbus::poll_request(address, state.read_reg_count));
    Send_frame("poll");
}

void Kestrune_v5_2::Modbus_send_write()
{
    // Behind a gateway the write waits, still pending, for the answer to the
    // last request, and goes at the first tick that may send.
    if (MSComm1.PortOpen() && !May_send()) {
        state.send_request = true;
        return;
    }
    Show_write_pending(false);
    // Nothing can reach the drive while the port is closed: the write is dropped,
    // and a device-address change must not move the address box either.
    if (!MSComm1.PortOpen()) {
        Mark_refused(ui->Text_send_data, write_port_closed_text);
        return;
    }
    const auto check = modbus::check_write(ui->Text_device_add->text().toStdString(),
                                           ui->Combo_send_type->currentIndex(),
                                           ui->Text_send_data->text().toStdString());
    if (check.refused != modbus::WriteCheck::Box::none) {
        Mark_refused(check.refused == modbus::WriteCheck::Box::address ? ui->Text_device_add : ui->Text_send_data,
                     QString::fromStdString(check.why));
        return;
    }
    Mark_refused(ui->Text_device_add, QString());
    Mark_refused(ui->Text_send_data, QString());
    frame_.clear();
    const modbus::Request request = modbus::write_request(*check.address, *check.request);
    transmitter.send_request(request);
    Send_frame(ui->Combo_send_type->currentText().toUtf8(), request.new_address, request.function());
}

// On a two-wire bus a byte sent while the drive answers destroys both
// frames: a frame made while an answer is on its way waits until that answer
// has ended (or the byte timeout has given it up) and the line has been
// quiet for the gap between frames. The window's thread never waits for it.
void Kestrune_v5_2::Send_frame(const QByteArray &kind, std::optional<std::uint8_t> new_address,
                               std::optional<std::uint8_t> write_function)
{
    held_frame_ = HeldFrame{frame_, kind, new_address, write_function};
    line_gap_waited_ = false;
    frame_.clear();
    // A gateway keeps its own bus; the window keeps one request on its way to
    // it, and what came before the request is no answer to it.
    if (MSComm1.isNetwork()) {
        QByteArray before;
        const auto reports = receive_path_.before_request(before);
        if (diagnostics_.trace && !before.isEmpty())
            diagnostics_.trace->received(before);
        Take_reports(reports);
        return Send_held_frame();
    }
    // Bytes that came since the last look are an answer on its way.
    const bool arriving = MSComm1.InBufferCount() > 0;
    if (arriving)
        Receive(false);
    if (!held_frame_)
        return;
    if (!arriving && !receiver.answer_on_its_way() && !MSComm1.replyPending())
        return Send_held_frame();
    if (!told_drive_slower_ && diagnostics_.trace)
        diagnostics_.trace->note(QStringLiteral("an answer was still on the line at the read cycle: the drive is "
                                                "slower than the read cycle, and each request waits for the line"));
    told_drive_slower_ = true;
    Release_held_frame();
}

// After every look at the line, and when the wait for a quiet line is over.
void Kestrune_v5_2::Release_held_frame()
{
    if (!held_frame_)
        return;
    // The rest of an answer is due: its look, or the byte timer, comes back
    // here. Bytes of noise hold nothing: a flood never ends.
    if (MSComm1.PortOpen() && receiver.answer_on_its_way()) {
        line_free_timer_->stop();
        line_gap_waited_ = false;  // the gap counts from this answer's end
        return;
    }
    const int wait_ms = MSComm1.msUntilLineFree();
    // Once the gap has been waited, bytes that go on without an answer among
    // them (a flood) do not stretch it again.
    if (wait_ms == 0 || (line_gap_waited_ && !MSComm1.replyPending()))
        Send_held_frame();
    else if (!line_free_timer_->isActive())
        line_free_timer_->start(wait_ms);
}

void Kestrune_v5_2::Send_held_frame()
{
    line_free_timer_->stop();
    const HeldFrame held = std::move(*held_frame_);
    held_frame_.reset();
    frame_ = held.bytes;
    MSComm1.beginFrame();
    for (char byte : held.bytes)
        MSComm1.Output(QByteArray(1, byte));
    const bool sent = MSComm1.endFrame();
    // Only a change that reached the line may move the polls to the new
    // address; a skipped one would leave them going where no drive answers.
    if (sent && held.new_address)
        ui->Text_device_add->setText(QStringLiteral(" ") + QString::number(*held.new_address));
    if (!sent && held.write_function)
        Mark_refused(ui->Text_send_data,
                     MSComm1.awaitingConnection()
                         ? QStringLiteral("The gateway is not connected (%1); not sent")
                               .arg(QLatin1String(MSComm1.notSentReason()))
                         : write_queue_full_text);
    // After the line's reports on the write before it, which this frame ends.
    Frame_sent(held.kind.constData(), sent);
    if (sent && held.write_function) {
        write_in_flight_ = held.write_function;
        write_sent_.start();
    }
}

// The port closed under a held frame: it is skipped, and the trace says so.
void Kestrune_v5_2::Drop_held_frame()
{
    if (!held_frame_)
        return;
    line_free_timer_->stop();
    frame_ = held_frame_->bytes;
    const QByteArray kind = held_frame_->kind;
    if (held_frame_->write_function)
        Mark_refused(ui->Text_send_data, write_port_closed_text);
    held_frame_.reset();
    Frame_sent(kind.constData(), false);
}

// False when the tick must send nothing, said in the trace.
bool Kestrune_v5_2::May_send()
{
    const AnswerWait::Tick tick = answer_wait_.tick(Timer1->interval());
    if (diagnostics_.trace && !tick.note.isEmpty())
        diagnostics_.trace->note(tick.note);
    // A drive may take long to carry a write out, and only the write's own
    // answer says whether it was: behind a gateway, where the next request
    // would leave that answer to nobody, the write keeps the line as long as
    // any request may wait.
    if (tick.send && write_in_flight_ && MSComm1.isNetwork() && write_sent_.elapsed() < AnswerWait::give_up_ms) {
        if (diagnostics_.trace && !tick.note.isEmpty())
            diagnostics_.trace->note(QStringLiteral("nothing sent: the write, %1 ms ago, waits for its answer up to %2 ms")
                                         .arg(write_sent_.elapsed())
                                         .arg(AnswerWait::give_up_ms));
        return false;
    }
    return tick.send;
}

void Kestrune_v5_2::Command_modbus_send_Click()
{
    // Said at the press: a tick would only drop it.
    if (!MSComm1.PortOpen()) {
        Mark_refused(ui->Text_send_data, write_port_closed_text);
        return;
    }
    // The last write's outcome stands until the next Send.
    Mark_refused(ui->Text_send_data, QString());
    write_in_flight_.reset();
    state.send_request = true;
    Show_write_pending(true);
}

bool Kestrune_v5_2::Withdraw_pending_write(const QString &why)
{
    if (!state.send_request)
        return false;
    state.send_request = false;
    Show_write_pending(false);
    Mark_refused(ui->Text_send_data, why);
    return true;
}

// The tick reads the kind and the value, so a second press before it would
// replace the first write unseen; Send stays off until the write has gone.
void Kestrune_v5_2::Show_write_pending(bool pending)
{
    QPushButton *send = ui->Command_modbus_send;
    if (pending == !send->isEnabled())
        return;
    if (pending) {
        // Disabling a focused button hands its focus to the next control,
        // where typing would change a value; focus goes nowhere instead.
        send_had_focus_ = send->hasFocus();
        if (send_had_focus_)
            send->clearFocus();
        send->setEnabled(false);
        send->setToolTip(write_pending_text);
        return;
    }
    send->setEnabled(true);
    send->setToolTip(QString());
    // Back as after any click, unless the operator has moved on meanwhile.
    if (send_had_focus_ && !focusWidget())
        send->setFocus(Qt::OtherFocusReason);
    send_had_focus_ = false;
}

// A write the drive refused or left unanswered is marked on the data box.
// An answer that comes late is still the write's own (a gateway sends one
// request at a time): what it says is shown, and that it was late.
void Kestrune_v5_2::Show_write_outcome(const modbus::FrameReport &report, bool late)
{
    if (!write_in_flight_)
        return;
    const QString late_text = late ? QStringLiteral(", %1 ms after it was sent").arg(write_sent_.elapsed()) : QString();
    switch (report.verdict) {
    case modbus::FrameVerdict::exception_reply: {
        if (modbus::refused_function(report.function) != *write_in_flight_)
            return;
        const char *meaning = modbus::exception_meaning(report.exception_code);
        Mark_refused(ui->Text_send_data,
                     QStringLiteral("The drive refused the write: %1 (exception %2)%3")
                         .arg(meaning ? QString::fromLatin1(meaning) : QStringLiteral("a code Modbus does not define"))
                         .arg(QString::number(report.exception_code, 16).rightJustified(2, QLatin1Char('0')).toUpper())
                         .arg(late ? QStringLiteral("; answered late") + late_text : QString()));
        break;
    }
    case modbus::FrameVerdict::write_unanswered:
        if (late)
            return;
        Mark_refused(ui->Text_send_data, write_unanswered_text);
        break;
    case modbus::FrameVerdict::write_acknowledged:
        // Carried out: no refusal to colour, but a late one says so.
        Mark_refused(ui->Text_send_data, late ? QStringLiteral("The drive acknowledged the write late") + late_text
                                              : QString(),
                     false);
        break;
    default:
        return;
    }
    if (late && diagnostics_.trace)
        diagnostics_.trace->note(QStringLiteral("the late answer is the write's: its outcome is marked on the data box"));
    write_in_flight_.reset();
}

// Behind a gateway nothing else goes out while a write waits, so no next
// frame tells that its answer is overdue: the write's own clock does, from
// the moment an answer would count as late.
void Kestrune_v5_2::Mark_write_waiting()
{
    if (!write_in_flight_ || !MSComm1.isNetwork() || !MSComm1.PortOpen()
        || write_sent_.elapsed() <= std::max<qint64>(Timer1->interval(), answer_wait_.fresh_ms()))
        return;
    Mark_refused(ui->Text_send_data, write_unanswered_text);
}

// ---- receive side --------------------------------------------------------

// Bytes wait on the line, or its device went away.
void Kestrune_v5_2::MSComm1_OnComm() { Receive(false); }

// The line has been quiet for the byte timeout with a frame open.
void Kestrune_v5_2::Timer2_Timer() { Receive(true); }

void Kestrune_v5_2::Receive(bool byte_timer_ran_out)
{
    QByteArray bytes;
    const auto reports = receive_path_.take(bytes, byte_timer_ran_out);
    if (diagnostics_.trace && !bytes.isEmpty())
        diagnostics_.trace->received(bytes);
    if (diagnostics_.trace)
        if (const unsigned errors = MSComm1.takeLineErrors())
            diagnostics_.trace->note(QStringLiteral("line errors: %1").arg(SerialLine::errorText(errors)));
    Take_reports(reports);
    // The adapter closed a port whose device went away; show it as closed,
    // and open it again once the device is back.
    if (MSComm1.PortLost() && ui->OPEN_COM_Command->text() == state.tables.com_button_text[1]) {
        Take_reports(receive_path_.closed());
        // A gateway's first connection failed: the open failed, late.
        if (!MSComm1.lastOpenFailure().isEmpty()) {
            Note_open_result(MSComm1.CommPort(), open_by_, false);
            Show_port_closed();
            Update_port_tooltips();
            receive_path_.rearm();
            return;
        }
        if (diagnostics_.trace) {
            const QString reason = MSComm1.lossReason();
            diagnostics_.trace->note(
                QStringLiteral("port com%1 %2: closed: %3")
                    .arg(MSComm1.CommPort())
                    .arg(opened_device_,
                         reason.isEmpty()
                             ? QStringLiteral("the device went away; it is opened again once it is back")
                             : QStringLiteral("the connection was lost (%1); it is opened again once the gateway is back")
                                   .arg(reason)));
        }
        Show_port_closed();
        Wait_for_lost_port();
    }
    receive_path_.rearm();
    Release_held_frame();
}

// The reports are the caller's own value: a slot of answerDecoded may send
// a frame or read the line, and so take further reports, meanwhile.
void Kestrune_v5_2::Take_reports(const modbus::ModbusReceiver::Reports &reports)
{
    for (const modbus::FrameReport &report : reports) {
        if (diagnostics_.trace)
            diagnostics_.trace->verdict(report);
        using V = modbus::FrameVerdict;
        switch (report.verdict) {
        case V::decoded:
        case V::too_short:
        case V::crc_mismatch:
        case V::exception_reply:
        case V::write_acknowledged:
        case V::write_unmatched:
            if (const AnswerWait::Answer answer = answer_wait_.answered(); !answer.shown || !answer.note.isEmpty()) {
                if (diagnostics_.trace)
                    diagnostics_.trace->note(answer.note);
                if (!answer.shown) {
                    Show_write_outcome(report, true);
                    emit frameJudged(report);
                    if (report.verdict == V::too_short)
                        emit answerTooShort(report);
                    continue;
                }
            }
            break;
        case V::incomplete:
        case V::noise:
        case V::other_address:
        case V::other_function:
            answer_wait_.garbled();
            break;
        default:
            break;
        }
        Show_write_outcome(report);
        emit frameJudged(report);
        if (report.verdict == V::too_short)
            emit answerTooShort(report);
        if (report.verdict == V::decoded)
            Modbus_frame_received(report);
    }
}

void Kestrune_v5_2::Modbus_frame_received(const modbus::FrameReport &answer, const QDateTime &when)
{
    // An answer too short to carry registers 0..25 is neither shown nor plotted.
    if (!Modbus_decode_registers(answer.registers))
        return;
#ifdef KESTRUNE_TIMING
    // Same clock as the benchmark's line relay, which stamps the answer's last byte.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "kestrune-timing decoded %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
#endif
    const QDateTime at = when.isValid() ? when : QDateTime::currentDateTime();
    if (diagnostics_.recorder)
        diagnostics_.recorder->record(at, answer.address, answer.registers, state.drive, state.status_code);
    chart->wave_1 = state.drive.motor_current;
    chart->wave_2 = state.drive.motor_pwm;
    chart->wave_3 = state.drive.motor_speed;
    chart->wave_4 = state.drive.motor_voltage;
    look_back_->plot(at.toMSecsSinceEpoch(), at.offsetFromUtc(), answer.byte_count);
    emit answerDecoded(answer);
}

bool Kestrune_v5_2::Modbus_decode_registers(const std::vector<std::int32_t> &rx_regs)
{
    if (!modbus::decode_registers(rx_regs, state.drive))
        return false;
    state.silent_polls = 0;
    const std::int32_t status = rx_regs[modbus::reg_status];
    state.status_code = modbus::status_code_for(status);
    if (status == modbus::status_running)
        ui->Check_search_read_modbus_add->setChecked(false);

    const auto texts = modbus::display_texts(state.drive);
    for (int i = 0; i < modbus::display_field_count; ++i)
        value_labels_[i]->setText(QString::fromStdString(texts[i]));
    Show_values_live();
    return true;
}
