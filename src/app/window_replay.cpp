// The window playing a recording back: no port is opened, so nothing reaches
// a drive, and the recorded answers go through the display and plot steps of
// a live answer.

#include "kestrune_v5_2.h"

#include "recording.h"
#include "recording_player.h"
#include "requests.h"
#include "ui_kestrune_v5_2.h"

#include <QFileInfo>
#include <QTimer>

#include <cstdio>

void Kestrune_v5_2::Begin_replay()
{
    const Recording &recording = *diagnostics_.replay;
    const QString name = QFileInfo(recording.path).fileName();
    const QString why = tr("Replaying %1: the port stays closed").arg(name);
    Show_port_closed();
    replay_status_ = modbus::status_waiting;
    for (QWidget *control : std::initializer_list<QWidget *>{
             ui->OPEN_COM_Command, ui->COM_Combo, ui->Check_begin_read_modbus, ui->Check_search_read_modbus_add,
             ui->Command_modbus_send}) {
        control->setEnabled(false);
        control->setToolTip(why);
    }
    // The address box shows the address each recorded answer came from.
    ui->Text_device_add->setReadOnly(true);
    ui->Text_device_add->setToolTip(tr("The address the recorded answers came from"));
    setWindowTitle(tr("%1 — replaying %2").arg(windowTitle(), name));
    replay_player_ = new RecordingPlayer(recording, diagnostics_.replay_speed, this);
    connect(replay_player_, &RecordingPlayer::answer, this, [this](const Answer &answer) {
        const QString address = QString::number(answer.address);
        if (ui->Text_device_add->text().trimmed() != address)
            ui->Text_device_add->setText(address);
        replay_status_ = answer.status_code;
        if (answer.registers[modbus::reg_status] == modbus::status_running)
            ui->Check_search_read_modbus_add->setChecked(false);
        Show_answer(answer);
    });
    connect(replay_player_, &RecordingPlayer::driveSilent, this, &Kestrune_v5_2::Replay_silent);
    connect(replay_player_, &RecordingPlayer::ended, this, &Kestrune_v5_2::Replay_ended);
    // From the event loop, once the window is up, so the first answers are seen.
    QTimer::singleShot(0, replay_player_, &RecordingPlayer::start);
}

// As the live window did at the fourth poll that brought nothing.
void Kestrune_v5_2::Replay_silent()
{
    replay_status_ = modbus::status_waiting;
    Show_values_stale();
}

void Kestrune_v5_2::Replay_ended()
{
    const Recording &recording = *diagnostics_.replay;
    const QString name = QFileInfo(recording.path).fileName();
    const int played = replay_player_->played();
    QString what = (played == 1 ? tr("%1 answer") : tr("%1 answers")).arg(played);
    if (recording.skipped > 0)
        what += (recording.skipped == 1 ? tr(", %1 row skipped whose registers do not parse (on line %2)")
                                        : tr(", %1 rows skipped whose registers do not parse (the first on line %2)"))
                    .arg(recording.skipped)
                    .arg(recording.first_skipped_line);
    const QString designed = windowTitle().section(QStringLiteral(" — replaying "), 0, 0);
    setWindowTitle(tr("%1 — replayed %2: %3").arg(designed, name, what));
    // For a terminal it was started from; the title says the same.
    std::fprintf(stderr, "kestrune: replayed %s: %s\n", qPrintable(name), qPrintable(what));
}
