// The window's handlers: the startup sequence, the port's button and list,
// the refresh after each read-cycle tick, and the display and plot of each
// answer; the drive session beneath does the polling, writing and the port.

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
#include "session_outputs.h"
#include "text_number.h"
#include "ui_kestrune_v5_2.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifdef KESTRUNE_TIMING
#include <cstdio>
#include <ctime>
#endif

namespace {

// Send's tooltip while a write waits.
const QString write_pending_text =
    QStringLiteral("A write waits for the next read cycle, which reads its kind and value; Send again once it has gone out");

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
      startup_port_(std::clamp(startup_port, int(SerialPortControl::first_port), int(SerialPortControl::last_port))),
      diagnostics_(diagnostics)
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
    explain_labels_ = {ui->Label_drive_RunMode_explain, ui->Label_drive_EN_explain,
                       ui->Label_modbus_enable_explain, ui->Label_modbus_EN_explain,
                       ui->Label_modbus_save_flag_explain, ui->Label_DIR_polarity_explain};
    // No layout places these labels, so a new text can never move or resize
    // anything; a fixed size says so and spares the parent a layout request
    // on every rewrite.
    for (QLabel *label : value_labels_)
        label->setFixedSize(label->size());
    // The values, the texts that explain them, and the stroke between the
    // gear's numerator and denominator, which is coloured as they are.
    std::vector<QLabel *> shown_values(value_labels_.begin(), value_labels_.end());
    shown_values.insert(shown_values.end(), explain_labels_.begin(), explain_labels_.end());
    shown_values.push_back(ui->Label29);
    stale_look_.watch(shown_values);
    // Once the window is on the screen, so that working it out does not delay that.
    QTimer::singleShot(0, this, &Kestrune_v5_2::Fill_label_backgrounds);
    chart = std::make_unique<WaveformChart>(*ui->Pic1);
    look_back_ = new ChartLookBack(*chart, *ui->Pic1, this);
    look_back_->describe = chart_point_text;
    look_back_->channels = chart_channels();

    // What the operator sets, the session reads as it stands at each tick.
    session_.setAddressText(ui->Text_device_add->text());
    connect(ui->Text_device_add, &QLineEdit::textChanged, &session_, &DriveSession::setAddressText);
    connect(ui->Check_begin_read_modbus, &QCheckBox::toggled, &session_, &DriveSession::setPolling);
    session_.setScanning(ui->Check_search_read_modbus_add->isChecked());
    connect(ui->Check_search_read_modbus_add, &QCheckBox::toggled, &session_, &DriveSession::setScanning);
    connect(ui->Combo_send_type, &QComboBox::currentIndexChanged, this, &Kestrune_v5_2::Send_write_form);
    connect(ui->Text_send_data, &QLineEdit::textChanged, this, &Kestrune_v5_2::Send_write_form);
    Send_write_form();
    for (QRadioButton *button : read_cycle_buttons_)
        connect(button, &QRadioButton::toggled, this, &Kestrune_v5_2::Send_read_cycle);
    Send_read_cycle();
    session_.setChosenPort(ui->COM_Combo->currentIndex() + 1);
    connect(ui->COM_Combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { session_.setChosenPort(index + 1); });

    // What the session says, the window shows.
    connect(&session_, &DriveSession::ticked, this, &Kestrune_v5_2::Refresh_texts);
    connect(&session_, &DriveSession::answer, this, &Kestrune_v5_2::Show_answer);
    connect(&session_, &DriveSession::valuesStale, this, &Kestrune_v5_2::Show_values_stale);
    connect(&session_, &DriveSession::portOpened, this, &Kestrune_v5_2::Show_port_open);
    connect(&session_, &DriveSession::portClosed, this, &Kestrune_v5_2::Show_port_closed);
    connect(&session_, &DriveSession::portLost, this, &Kestrune_v5_2::Show_port_lost);
    connect(&session_, &DriveSession::openFailed, this, &Kestrune_v5_2::Show_open_failed);
    connect(&session_, &DriveSession::addressChanged, ui->Text_device_add, &QLineEdit::setText);
    connect(&session_, &DriveSession::scanningChanged, ui->Check_search_read_modbus_add, &QCheckBox::setChecked);
    connect(&session_, &DriveSession::addressMarked, this,
            [this](const QString &why) { Mark_refused(ui->Text_device_add, why); });
    connect(&session_, &DriveSession::writeMarked, this,
            [this](const QString &why, bool refused) { Mark_refused(ui->Text_send_data, why, refused); });
    connect(&session_, &DriveSession::writePendingChanged, this, &Kestrune_v5_2::Show_write_pending);
    // A restore's writes, shown in the Send boxes as it makes them. The hint
    // under Send follows at once: the next tick would name the kind before.
    connect(&session_, &DriveSession::writeFormChanged, this, [this](int kind, const QString &value) {
        ui->Combo_send_type->setCurrentIndex(kind);
        ui->Text_send_data->setText(value);
        if (kind >= 0 && static_cast<std::size_t>(kind) < state.tables.send_note.size())
            ui->Label_send_note->setText(state.tables.send_note[kind]);
    });
    connect(&session_, &DriveSession::frameSent, this, &Kestrune_v5_2::frameSent);
    connect(&session_, &DriveSession::verdict, this, &Kestrune_v5_2::frameJudged);
    connect(&session_, &DriveSession::answerTooShort, this, &Kestrune_v5_2::answerTooShort);
    connect(&session_, &DriveSession::answerDecoded, this, &Kestrune_v5_2::answerDecoded);
    // The outputs hear the session after the window has shown each answer.
    attach_outputs(session_, diagnostics_.trace, diagnostics_.recorder);
    report_open_failures(session_, diagnostics_.trace);

    connect(ui->OPEN_COM_Command, &QPushButton::clicked, this, &Kestrune_v5_2::OPEN_COM_Command_Click);
    connect(ui->Command_modbus_send, &QPushButton::clicked, this, &Kestrune_v5_2::Command_modbus_send_Click);

    // Looking up the system's ports walks sysfs; the tooltips are only read
    // on hover, so they need not hold up the window's first frame.
    QTimer::singleShot(0, this, &Kestrune_v5_2::Update_port_tooltips);

    // The read cycle runs from the session's creation; its first tick comes
    // after Form_Load. The receive side runs when the line has what the
    // receiver is due, and when the line has been quiet too long inside a
    // frame (Timer2).
    Timer1 = &session_.readCycleTimer();
    Timer2 = &session_.byteTimer();

    Form_Load();
    attach_parameter_menu(*this, *ui->Frame3);
}

// While every part of the window is still there to hear it.
Kestrune_v5_2::~Kestrune_v5_2() { session_.end(); }

// The port, its lock file and its exclusive hold go with the window, not only
// with the process.
void Kestrune_v5_2::closeEvent(QCloseEvent *event)
{
    session_.close();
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
    ui->COM_Combo->setCurrentIndex(startup_port_ - 1);
    if (diagnostics_.replay)
        Begin_replay();
    else
        session_.open(startup_port_, DriveSession::OpenBy::startup);
}

// The labels that handlers rewrite repaint alone when filled with the colour
// behind them (see fill_label_backgrounds).
void Kestrune_v5_2::Fill_label_backgrounds()
{
    std::vector<QLabel *> rewritten(value_labels_.begin(), value_labels_.end());
    rewritten.insert(rewritten.end(), explain_labels_.begin(), explain_labels_.end());
    rewritten.insert(rewritten.end(), {ui->Label_send_note, ui->Label_waring_code_note});
    fill_label_backgrounds(this, rewritten);
}

// What the operator set, handed to the session as it changes.
void Kestrune_v5_2::Send_write_form()
{
    session_.setWriteForm(ui->Combo_send_type->currentIndex(), ui->Combo_send_type->currentText().toUtf8(),
                          ui->Text_send_data->text());
}

void Kestrune_v5_2::Send_read_cycle()
{
    for (std::size_t i = 0; i < read_cycle_options.size(); ++i)
        if (read_cycle_buttons_[i]->isChecked())
            session_.setCycle(read_cycle_options[i].ms);
}

// ---- serial port ----------------------------------------------------------

void Kestrune_v5_2::Show_port_open()
{
    ui->COM_Combo->setToolTip(QString());
    ui->OPEN_COM_Command->setText(state.tables.com_button_text[1]);
    ui->COM_Combo->setEnabled(false);
    ui->Check_begin_read_modbus->setChecked(true);
    ui->Check_begin_read_modbus->setEnabled(true);
}

// The failure steps of an open, and the end of a close.
void Kestrune_v5_2::Show_port_closed()
{
    ui->OPEN_COM_Command->setText(state.tables.com_button_text[0]);
    ui->COM_Combo->setEnabled(true);
    ui->Check_begin_read_modbus->setChecked(false);
    ui->Check_begin_read_modbus->setEnabled(false);
}

void Kestrune_v5_2::Show_port_lost() { ui->COM_Combo->setToolTip(session_.lostPortText()); }

void Kestrune_v5_2::OPEN_COM_Command_Click()
{
    if (session_.shownOpen())
        session_.close();
    else
        session_.open(ui->COM_Combo->currentIndex() + 1, DriveSession::OpenBy::button);
    // Adapters come and go; show what each entry opens now.
    Update_port_tooltips();
}

void Kestrune_v5_2::Update_port_tooltips() { update_port_tooltips(ui->COM_Combo, session_.openFailures()); }

// The warning label keeps its one text; the port list's tooltips say what
// the system found wrong with the device (the trace and the terminal hear
// the session themselves).
void Kestrune_v5_2::Show_open_failed(int port, const QString &, const QString &failure, DriveSession::OpenBy by)
{
    // The closed list's own tooltip, whichever entry is under the pointer.
    ui->COM_Combo->setToolTip(session_.lostPort() == port
                                  ? session_.lostPortText() + QLatin1Char('\n') + tr("last open failed: %1").arg(failure)
                                  : tr("com%1: last open failed: %2").arg(port).arg(failure));
    // A gateway's first connection that failed late: the list shows it now.
    if (by != DriveSession::OpenBy::reopen)
        Update_port_tooltips();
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

// ---- read-cycle tick ------------------------------------------------------

void Kestrune_v5_2::Timer1_Timer() { session_.tick(); }

std::int16_t Kestrune_v5_2::Status_code() const { return replay_player_ ? replay_status_ : session_.statusCode(); }

void Kestrune_v5_2::Refresh_texts()
{
    const auto &t = state.tables;
    const int kind = ui->Combo_send_type->currentIndex();
    if (kind >= 0 && static_cast<std::size_t>(kind) < t.send_note.size())
        ui->Label_send_note->setText(t.send_note[kind]);

    explain(ui->Label_drive_RunMode_explain, ui->Label_drive_RunMode, t.run_mode_text);
    explain(ui->Label_drive_EN_explain, ui->Label_drive_EN, t.enable_text);
    explain(ui->Label_modbus_enable_explain, ui->Label_modbus_enable, t.enable_text, true);
    explain(ui->Label_modbus_EN_explain, ui->Label_modbus_EN, t.enable_text);
    explain(ui->Label_modbus_save_flag_explain, ui->Label_modbus_save_flag, t.save_state_text);

    const std::int16_t status = Status_code();
    if (status >= 0 && static_cast<std::size_t>(status) < t.status_text.size())
        ui->Label_waring_code_note->setText(t.status_text[status]);

    auto &polarity = state.drive.dir_polarity;
    if (polarity > 1)
        polarity = 1;
    if (polarity >= 0)
        ui->Label_DIR_polarity_explain->setText(t.polarity_text[polarity]);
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

void Kestrune_v5_2::Command_modbus_send_Click() { session_.requestWrite(); }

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

// ---- receive side --------------------------------------------------------

// Bytes wait on the line, or its device went away.
void Kestrune_v5_2::MSComm1_OnComm() { session_.receive(false); }

// The line has been quiet for the byte timeout with a frame open.
void Kestrune_v5_2::Timer2_Timer() { session_.receive(true); }

void Kestrune_v5_2::Show_answer(const Answer &answer)
{
    Modbus_decode_registers(answer);
#ifdef KESTRUNE_TIMING
    // Same clock as the benchmark's line relay, which stamps the answer's last byte.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "kestrune-timing decoded %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
#endif
    chart->wave_1 = state.drive.motor_current;
    chart->wave_2 = state.drive.motor_pwm;
    chart->wave_3 = state.drive.motor_speed;
    chart->wave_4 = state.drive.motor_voltage;
    look_back_->plot(answer.at.toMSecsSinceEpoch(), answer.at.offsetFromUtc(), answer.byte_count);
}

void Kestrune_v5_2::Modbus_decode_registers(const Answer &answer)
{
    state.drive = answer.drive;
    const auto texts = modbus::display_texts(state.drive);
    for (int i = 0; i < modbus::display_field_count; ++i)
        value_labels_[i]->setText(QString::fromStdString(texts[i]));
    Show_values_live();
}
