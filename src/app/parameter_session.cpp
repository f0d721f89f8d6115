#include "parameter_session.h"

#include "drive_session.h"
#include "requests.h"
#include "whole_file.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION comes from the build's project version"
#endif

namespace {

// A file larger than this is no parameter file; reading it whole would only cost.
constexpr qint64 largest_file = 1 << 20;

} // namespace

ParameterSession::ParameterSession(DriveSession &session, QObject *parent) : QObject(parent), drive_(session)
{
    connect(&drive_, &DriveSession::answerDecoded, this,
            [this](const modbus::FrameReport &answer) { on_answer(answer.registers, answer.address); });
    connect(&drive_, &DriveSession::answerTooShort, this, [this](const modbus::FrameReport &report) {
        short_registers_ = int(report.registers.size());
        since_short_.start();
    });
    stalled_.setSingleShot(true);
    connect(&stalled_, &QTimer::timeout, this, [this] {
        if (!restoring())
            return;
        restore_->stop("nothing went out on the line for " + std::to_string(stalled_.interval() / 1000)
                       + " s: the port closed or its queue stays full");
        finish();
    });
}

ParameterSession::~ParameterSession() = default;

void ParameterSession::on_answer(const std::vector<std::int32_t> &registers, int address)
{
    // Assigned over the last one, so that an answer costs no allocation; its
    // wall-clock time is worked out only when a snapshot asks for it.
    last_registers_ = registers;
    last_address_ = address;
    ++answers_taken_;
    since_last_.start();
    short_registers_ = 0;
    if (checking_ && check_poll_sent_) {
        const auto values = modbus::parameter_values(registers);
        if (!values) {
            end_save(SaveOutcome::End::not_compared, QStringLiteral("the drive's answer was too short"));
        } else {
            outcome_.differing.clear();
            for (const auto &row : modbus::compare_parameters(*values, save_file_))
                if (row.differs())
                    outcome_.differing.push_back(row);
            if (!outcome_.differing.empty()) {
                end_save(SaveOutcome::End::differs);
            } else {
                checking_ = false;
                saving_ = true;
                disconnect(&drive_, &DriveSession::frameSent, this, nullptr);
                disconnect(&drive_, &DriveSession::pollingChanged, this, nullptr);
                outcome_.flag_before = static_cast<std::uint16_t>(registers[modbus::reg_save_flag] & 0xFFFF);
                start_restore({{modbus::save_index, modbus::save_value, outcome_.flag_before}});
            }
        }
    }
    emit answerTaken();
}

std::optional<int> ParameterSession::short_answers() const
{
    if (!short_registers_)
        return std::nullopt;
    return short_registers_;
}

int ParameterSession::answer_fresh_ms() const { return drive_.cycleMs() + drive_.byteTimeoutMs(); }

ParameterSession::Snapshot ParameterSession::snapshot() const
{
    Snapshot s;
    const int cycle = drive_.cycleMs();
    const int byte_timeout = drive_.byteTimeoutMs();
    if (short_registers_ && since_short_.elapsed() <= cycle + byte_timeout) {
        s.why_not = QStringLiteral("the drive answers too short: %1 of the %2 registers polled")
                        .arg(short_registers_)
                        .arg(int(modbus::register_count));
        return s;
    }
    if (last_registers_.empty()) {
        s.why_not = QStringLiteral("no answer from the drive yet");
        return s;
    }
    const qint64 age = since_last_.elapsed();
    if (age > cycle + byte_timeout) {
        s.why_not = QStringLiteral("the drive's last answer is %1 ms old, more than one read cycle (%2 ms) plus the "
                                   "byte timeout (%3 ms): its values may no longer be the drive's")
                        .arg(age)
                        .arg(cycle)
                        .arg(byte_timeout);
        return s;
    }
    s.values = modbus::parameter_values(last_registers_);
    if (!s.values)
        s.why_not = QStringLiteral("the drive's last answer was too short");
    s.address = last_address_;
    s.time = QDateTime::currentDateTime().addMSecs(-age);
    return s;
}

modbus::ParameterFile ParameterSession::file_of(const Snapshot &snapshot)
{
    modbus::ParameterFile file;
    file.tool = "kestrune " KESTRUNE_VERSION;
    file.time = snapshot.time.toOffsetFromUtc(snapshot.time.offsetFromUtc())
                    .toString(Qt::ISODateWithMs)
                    .toStdString();
    file.address = snapshot.address;
    if (snapshot.values)
        file.values = *snapshot.values;
    return file;
}

bool ParameterSession::write_file(const QString &path, const std::string &text, QString *error)
{
    // Never over a FIFO or a device, and never half a backup where a whole
    // one was.
    *error = write_whole_file(path, QByteArray::fromStdString(text));
    return error->isEmpty();
}

modbus::ParameterFileRead ParameterSession::read_file(const QString &path)
{
    modbus::ParameterFileRead read;
    // Bounded whatever the file claims to be: /dev/zero and a FIFO report size 0.
    const WholeFile whole = read_whole_file(path, largest_file, QStringLiteral("a parameter file"));
    if (!whole.bytes) {
        read.error = whole.error.toStdString();
        return read;
    }
    const QByteArray &text = *whole.bytes;
    read = modbus::read_parameter_file(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (!read.file)
        read.error = QFileInfo(path).fileName().toStdString() + ", " + read.error;
    return read;
}

QString ParameterSession::cannot_write() const
{
    if (!drive_.portOpen())
        return QStringLiteral("the port is closed");
    if (!drive_.polling())
        return QStringLiteral("polling is off: tick \"Start read\"; a write is checked by the poll after it");
    if (drive_.scanning())
        return QStringLiteral("\"Address scan\" is on and would move the address under the writes");
    const auto address = modbus::box_address(drive_.addressText().toStdString()).address;
    if (!address)
        return QStringLiteral("the address box holds no drive address");
    if (*address == 0)
        return QStringLiteral("address 0 is the broadcast, which no drive answers, so no write could be checked");
    if (restoring())
        return QStringLiteral("a restore is under way");
    return {};
}

void ParameterSession::start_restore(std::vector<modbus::ParameterWrite> plan)
{
    restore_ = std::make_unique<modbus::ParameterRestore>(std::move(plan));
    running_ = true;
    clicked_ = false;
    cancel_ = false;
    if (!saving_)
        interrupted_ = false;
    watch_quit(true);
    kept_kind_ = drive_.writeKind();
    kept_kind_name_ = drive_.writeKindName();
    kept_data_ = drive_.writeValue();
    connect(&drive_, &DriveSession::frameSent, this, &ParameterSession::on_frame_sent);
    connect(&drive_, &DriveSession::verdict, this, &ParameterSession::on_verdict);
    connect(&drive_, &DriveSession::pollingChanged, this, [this](bool on) {
        if (on || !restoring())
            return;
        restore_->stop("polling stopped: the port closed or \"Start read\" was unticked");
        finish();
    });
    stalled_.setInterval(std::max(modbus::silence::stalled_floor_ms, modbus::silence::stalled_cycles * drive_.cycleMs()));
    stalled_.start();
    advance();
}

void ParameterSession::cancel_restore()
{
    cancel_ = true;
    if (restoring() && restore_->step() == modbus::ParameterRestore::Step::write_due && !clicked_)
        advance();
}

// Called whenever the restore may have moved on.
void ParameterSession::advance()
{
    using Step = modbus::ParameterRestore::Step;
    if (!restoring())
        return;
    if (restore_->step() == Step::write_due && !clicked_) {
        if (cancel_) {
            restore_->stop("the operator stopped it");
        } else {
            const QString why = cannot_write();
            if (!why.isEmpty() && why != QLatin1String("a restore is under way")) {
                restore_->stop(why.toStdString());
            } else {
                const modbus::ParameterWrite &w = restore_->due();
                const modbus::Parameter &parameter = modbus::parameter_at(w.index);
                drive_.showWriteForm(parameter.kind, parameter.list_text, QString::number(w.value));
                clicked_ = true;
                emit restoreProgress(static_cast<int>(restore_->written().size()), static_cast<int>(restore_->planned()));
                drive_.requestWrite();
                return;
            }
        }
    }
    if (restore_->step() == Step::done || restore_->step() == Step::stopped)
        finish();
}

void ParameterSession::on_frame_sent(const QByteArray &frame, bool sent)
{
    if (!restoring())
        return;
    stalled_.start();
    const auto before = restore_->step();
    restore_->frame_sent(reinterpret_cast<const std::uint8_t *>(frame.constData()),
                         static_cast<std::size_t>(frame.size()), sent);
    if (before == modbus::ParameterRestore::Step::write_due && restore_->step() != before)
        clicked_ = false;
    advance();
}

void ParameterSession::on_verdict(const modbus::FrameReport &report)
{
    if (!restoring())
        return;
    restore_->verdict(report);
    advance();
}

void ParameterSession::finish()
{
    running_ = false;
    stalled_.stop();
    disconnect(&drive_, &DriveSession::frameSent, this, &ParameterSession::on_frame_sent);
    disconnect(&drive_, &DriveSession::verdict, this, &ParameterSession::on_verdict);
    disconnect(&drive_, &DriveSession::pollingChanged, this, nullptr);
    // A restore that stopped before its due write went out must not let that
    // write go at a later tick (behind a gateway, once it reconnects): the
    // operator was told it was not written.
    if (clicked_ && restore_->step() == modbus::ParameterRestore::Step::stopped
        && drive_.withdrawWrite(QStringLiteral("not sent: the restore stopped before this write")))
        clicked_ = false;
    // The Send box as the operator left it, after a whole restore. One that
    // stopped leaves the write it stopped at, which the box's mark is about;
    // and a pressed Send still waiting for its tick keeps the value that tick
    // writes, so that nothing else goes out in its place.
    if (!clicked_ && restore_->step() == modbus::ParameterRestore::Step::done) {
        drive_.showWriteForm(kept_kind_, kept_kind_name_, kept_data_);
    }
    if (!saving_) {
        watch_quit(false);
        emit restoreFinished();
        return;
    }
    if (interrupted_)
        return end_save(SaveOutcome::End::interrupted);
    if (restore_->step() != modbus::ParameterRestore::Step::done)
        return end_save(SaveOutcome::End::stopped, QString::fromStdString(restore_->why_stopped()));
    outcome_.flag_after = restore_->shown();
    end_save(outcome_.flag_after == outcome_.flag_before ? SaveOutcome::End::flag_unchanged : SaveOutcome::End::saved);
}

// The event loop's end, asked for by a signal or the desktop, comes as the
// application's Quit event, before the windows close and take the port.
void ParameterSession::watch_quit(bool on)
{
    if (on)
        QCoreApplication::instance()->installEventFilter(this);
    else
        QCoreApplication::instance()->removeEventFilter(this);
}

bool ParameterSession::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
        return false;
    interrupted_ = true;
    if (restoring()) {
        restore_->stop("interrupted");
        finish();
    } else if (checking_) {
        end_save(SaveOutcome::End::interrupted);
    }
    return false;
}

void ParameterSession::start_save(const modbus::ParameterValues &file)
{
    save_file_ = file;
    outcome_ = {};
    interrupted_ = false;
    checking_ = true;
    saving_ = false;
    check_poll_sent_ = false;
    check_polls_ = 0;
    watch_quit(true);
    // Only an answer to a poll sent from now on shows the drive as the last
    // write left it.
    connect(&drive_, &DriveSession::frameSent, this, [this](const QByteArray &frame, bool sent) {
        if (!checking_ || !sent || frame.size() < 2 || frame[1] != char(modbus::function_read_holding_registers))
            return;
        if (!check_poll_sent_)
            check_poll_sent_ = true;
        else if (++check_polls_ > modbus::ParameterRestore::read_back_polls)
            end_save(SaveOutcome::End::not_compared,
                     QStringLiteral("the drive answered none of %1 polls").arg(modbus::ParameterRestore::read_back_polls));
    });
    connect(&drive_, &DriveSession::pollingChanged, this, [this](bool on) {
        if (!on && checking_)
            end_save(SaveOutcome::End::not_compared,
                     QStringLiteral("polling stopped: the port closed or \"Start read\" was unticked"));
    });
    if (const QString why = cannot_write(); !why.isEmpty())
        end_save(SaveOutcome::End::not_compared, why);
}

void ParameterSession::end_save(SaveOutcome::End end, const QString &why)
{
    if (checking_) {
        disconnect(&drive_, &DriveSession::frameSent, this, nullptr);
        disconnect(&drive_, &DriveSession::pollingChanged, this, nullptr);
    }
    checking_ = false;
    saving_ = false;
    watch_quit(false);
    outcome_.end = end;
    outcome_.why = why;
    emit saveFinished();
}

QString ParameterSession::SaveOutcome::text() const
{
    const auto flag_word = [](int flag) { return flag == 2 ? "saved" : flag == 1 ? "saving" : "unsaved"; };
    switch (end) {
    case End::saved:
        return QStringLiteral("wrote \"save\": the drive's save flag went from %1 to %2 (%3)")
            .arg(flag_before)
            .arg(flag_after)
            .arg(flag_word(flag_after));
    case End::flag_unchanged:
        return QStringLiteral("wrote \"save\": the drive's save flag read %1 before and after; whether it saved "
                              "cannot be told from here")
            .arg(flag_after);
    case End::differs: {
        QString text = QStringLiteral("\"save\" not written: the drive differs from the file in %1:")
                           .arg(QString::fromStdString(modbus::parameters_text(differing.size())));
        for (const auto &row : differing)
            text += QStringLiteral("\n  \"%1\" (register %2): drive %3, file %4")
                        .arg(modbus::parameters[row.index].list_text)
                        .arg(modbus::parameters[row.index].register_number)
                        .arg(row.left)
                        .arg(row.right);
        return text;
    }
    case End::not_compared:
        return QStringLiteral("\"save\" not written: the drive could not be compared with the file: %1").arg(why);
    case End::stopped:
        return QStringLiteral("\"save\" stopped %1").arg(why);
    case End::interrupted:
        return QStringLiteral("interrupted before \"save\" was written");
    }
    return {};
}

