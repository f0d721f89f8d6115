#include "parameter_job.h"

#include "visible_text.h"

#include <algorithm>

namespace {

// The writes the operator agreed to, still the ones the drive needs: each
// parameter, the value it gets and the value it held.
bool same_plan(const std::vector<modbus::ParameterWrite> &a, const std::vector<modbus::ParameterWrite> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
               return x.index == y.index && x.value == y.value && x.before == y.before;
           });
}

} // namespace

ParameterJob::ParameterJob(ParameterSession &session, ParameterJobFront &front)
    : QObject(&session), session_(session), front_(front)
{
    recheck_wait_.setSingleShot(true);
    connect(&recheck_wait_, &QTimer::timeout, this, &ParameterJob::recheck);
    // Only an answer that came after the operator's yes shows the drive as
    // it is when the writes begin.
    connect(&session_, &ParameterSession::answerTaken, this, [this] {
        if (stage_ == Stage::awaiting_recheck && session_.answers_taken() > answers_at_yes_)
            QMetaObject::invokeMethod(this, &ParameterJob::recheck, Qt::QueuedConnection);
    });
    connect(&session_, &ParameterSession::restoreProgress, this, [this] {
        if (stage_ == Stage::writing)
            front_.restore_progress(*session_.restore());
    });
    connect(&session_, &ParameterSession::restoreFinished, this, [this] {
        if (stage_ != Stage::writing)
            return;
        if (session_.interrupted()) {
            front_.interrupted(*session_.restore());
            return end();
        }
        QMetaObject::invokeMethod(this, &ParameterJob::on_restore_finished, Qt::QueuedConnection);
    });
    connect(&session_, &ParameterSession::saveFinished, this, [this] {
        if (stage_ != Stage::saving)
            return;
        if (!session_.interrupted())
            return (void)QMetaObject::invokeMethod(this, &ParameterJob::on_save_finished, Qt::QueuedConnection);
        const auto outcome = session_.save_outcome();
        const modbus::ParameterRestore *r = session_.restore();
        // Interrupted while "save" itself was under way, not during the check before it.
        if (outcome.end == ParameterSession::SaveOutcome::End::interrupted && r && r->planned() == 1
            && r->plan().front().index == modbus::save_index)
            front_.interrupted(*r);
        else
            front_.save_ended(outcome);
        end();
    });
}

void ParameterJob::end()
{
    stage_ = Stage::idle;
    recheck_wait_.stop();
    emit finished();
}

void ParameterJob::refuse(ParameterJobRefusal::Job job, ParameterJobRefusal::Why why, const QString &text)
{
    front_.refused({job, why, text});
    end();
}

ParameterJobComparison ParameterJob::with_drive(const modbus::ParameterFile &file, const QString &path,
                                                const ParameterSession::Snapshot &snapshot) const
{
    ParameterJobComparison c;
    c.file = &file;
    c.path = path;
    c.address = snapshot.address;
    c.rows = modbus::compare_parameters(file.values, *snapshot.values);
    return c;
}

void ParameterJob::save()
{
    using Refusal = ParameterJobRefusal;
    // The values as they stand when asked for, not after a dialog.
    const auto snapshot = session_.snapshot();
    if (!snapshot.values)
        return refuse(Refusal::Job::save, Refusal::Why::no_values, snapshot.why_not);
    const QString path = front_.save_path(snapshot);
    if (path.isEmpty())
        return end();
    QString error;
    if (!ParameterSession::write_file(path, modbus::write_parameter_file(ParameterSession::file_of(snapshot)), &error))
        return refuse(Refusal::Job::save, Refusal::Why::file_not_written, error);
    front_.saved(path, snapshot.address);
    end();
}

void ParameterJob::compare(const modbus::ParameterFile &file, const QString &path)
{
    const auto snapshot = session_.snapshot();
    if (!snapshot.values)
        return refuse(ParameterJobRefusal::Job::compare, ParameterJobRefusal::Why::no_values, snapshot.why_not);
    front_.show_comparison(with_drive(file, path, snapshot));
    end();
}

void ParameterJob::compare_files(ParameterJobFront &front, const modbus::ParameterFile &first,
                                 const QString &first_path, const modbus::ParameterFile &second,
                                 const QString &second_path)
{
    ParameterJobComparison c;
    c.file = &first;
    c.path = first_path;
    c.other = &second;
    c.other_path = second_path;
    c.rows = modbus::compare_parameters(first.values, second.values);
    front.show_comparison(c);
}

void ParameterJob::restore(const modbus::ParameterFile &file, const QString &path)
{
    using Refusal = ParameterJobRefusal;
    file_ = &file;
    if (const QString why = session_.cannot_write(); !why.isEmpty())
        return refuse(Refusal::Job::restore, Refusal::Why::cannot_write, why);
    const auto snapshot = session_.snapshot();
    if (!snapshot.values)
        return refuse(Refusal::Job::restore, Refusal::Why::no_values, snapshot.why_not);
    const ParameterJobComparison comparison = with_drive(file, path, snapshot);
    auto plan = modbus::restore_plan(*snapshot.values, file.values);
    if (plan.empty()) {
        front_.nothing_to_restore(comparison);
        return end();
    }
    stage_ = Stage::asked_restore;
    agreed_address_ = snapshot.address;
    agreed_plan_ = std::move(plan);
    front_.ask_restore(comparison, agreed_plan_);
}

void ParameterJob::answer(bool yes)
{
    using Refusal = ParameterJobRefusal;
    if (stage_ != Stage::asked_restore && stage_ != Stage::asked_save)
        return;
    if (!yes)
        return end();
    if (stage_ == Stage::asked_save) {
        stage_ = Stage::saving;
        front_.save_starting();
        session_.start_save(file_->values);
        return;
    }
    if (const QString why = session_.cannot_write(); !why.isEmpty())
        return refuse(Refusal::Job::restore, Refusal::Why::cannot_write, why);
    stage_ = Stage::awaiting_recheck;
    answers_at_yes_ = session_.answers_taken();
    // A drive that stops answering leaves a snapshot that says so.
    recheck_wait_.start(modbus::ParameterRestore::read_back_polls * session_.answer_fresh_ms());
}

// The drive as it is now must still be the drive the operator agreed to change.
void ParameterJob::recheck()
{
    using Refusal = ParameterJobRefusal;
    if (stage_ != Stage::awaiting_recheck)
        return;
    recheck_wait_.stop();
    stage_ = Stage::writing;
    const auto now = session_.snapshot();
    if (!now.values)
        return refuse(Refusal::Job::restore, Refusal::Why::no_values, now.why_not);
    if (now.address != agreed_address_)
        return refuse(Refusal::Job::restore, Refusal::Why::address_changed);
    if (!same_plan(modbus::restore_plan(*now.values, file_->values), agreed_plan_))
        return refuse(Refusal::Job::restore, Refusal::Why::values_changed);
    if (const QString why = session_.cannot_write(); !why.isEmpty())
        return refuse(Refusal::Job::restore, Refusal::Why::cannot_write, why);
    front_.restore_starting(agreed_plan_, now.address);
    session_.start_restore(agreed_plan_);
}

void ParameterJob::on_restore_finished()
{
    if (stage_ != Stage::writing)
        return;
    const modbus::ParameterRestore &r = *session_.restore();
    if (r.step() != modbus::ParameterRestore::Step::done) {
        front_.restore_stopped(r);
        return end();
    }
    stage_ = Stage::asked_save;
    front_.ask_save(r);
}

void ParameterJob::on_save_finished()
{
    if (stage_ != Stage::saving)
        return;
    // Idle before the front hears of it, so that it may start another look.
    stage_ = Stage::idle;
    front_.save_ended(session_.save_outcome());
    emit finished();
}

QString ParameterJob::file_title(const modbus::ParameterFile &file, const QString &name)
{
    return QStringLiteral("%1: saved %2 by %3 from the drive at address %4")
        .arg(name, QString::fromStdString(modbus::visible_text(file.time)),
             QString::fromStdString(modbus::visible_text(file.tool)))
        .arg(file.address);
}
