#pragma once

#include "parameter_file.h"
#include "parameter_restore.h"
#include "parameter_session.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <vector>

// A comparison as a front shows it: a file against the drive, or against a
// second file.
struct ParameterJobComparison {
    const modbus::ParameterFile *file = nullptr;
    QString path;
    // The second file; null when the comparison is with the drive.
    const modbus::ParameterFile *other = nullptr;
    QString other_path;
    int address = 0;  // the drive's, when compared with it
    std::vector<modbus::ParameterComparison> rows;
    int differing() const { return modbus::differing(rows); }
};

// Why a job wrote nothing, as facts: each front words them its own way.
struct ParameterJobRefusal {
    enum class Job { save, compare, restore };
    enum class Why {
        no_values,        // the session's snapshot: `text` says why
        file_not_written, // `text` says why
        cannot_write,     // the session refuses writes: `text` says why
        address_changed,  // between the comparison and the writes
        values_changed,   // the same
    };
    Job job;
    Why why;
    QString text;
};

// What a job needs of the one who watches it: a dialog or a terminal. The
// questions are answered through ParameterJob::answer(), at once or later.
class ParameterJobFront
{
public:
    virtual ~ParameterJobFront() = default;
    // Where the snapshot goes; empty: nowhere, and nothing is said.
    virtual QString save_path(const ParameterSession::Snapshot &snapshot) = 0;
    virtual void saved(const QString &path, int address) = 0;
    virtual void refused(const ParameterJobRefusal &refusal) = 0;
    virtual void show_comparison(const ParameterJobComparison &comparison) = 0;
    virtual void nothing_to_restore(const ParameterJobComparison &comparison) = 0;
    // Whether to write `plan`, which the comparison shows.
    virtual void ask_restore(const ParameterJobComparison &comparison,
                             const std::vector<modbus::ParameterWrite> &plan) = 0;
    virtual void restore_starting(const std::vector<modbus::ParameterWrite> &plan, int address) = 0;
    // A write is due, or the one before went through both checks.
    virtual void restore_progress(const modbus::ParameterRestore &restore) = 0;
    virtual void restore_stopped(const modbus::ParameterRestore &restore) = 0;
    // The restore is done: whether to write "save".
    virtual void ask_save(const modbus::ParameterRestore &restore) = 0;
    virtual void save_starting() = 0;
    virtual void save_ended(const ParameterSession::SaveOutcome &outcome) = 0;
    // The application is ending under a restore or under "save" itself;
    // called at once, as the event loop will not run again.
    virtual void interrupted(const modbus::ParameterRestore &restore) = 0;
};

// The parameter work against one session, told to one front: save, compare
// (with the drive, or two files) and restore, which is compare, ask, check
// the drive once more, write, report, then "save" over a drive that matches
// the file. Ends that follow from the session's signals reach the front from
// the event loop, never from inside the answer that caused them.
class ParameterJob : public QObject
{
    Q_OBJECT
public:
    ParameterJob(ParameterSession &session, ParameterJobFront &front);

    void save();
    void compare(const modbus::ParameterFile &file, const QString &path);
    static void compare_files(ParameterJobFront &front, const modbus::ParameterFile &first, const QString &first_path,
                              const modbus::ParameterFile &second, const QString &second_path);
    // `file` must outlive the job's run.
    void restore(const modbus::ParameterFile &file, const QString &path);
    // The operator's answer to ask_restore or ask_save.
    void answer(bool yes);
    // The operator's stop: no write after the one under way.
    void stop() { session_.cancel_restore(); }

    bool running() const { return stage_ != Stage::idle; }
    // "NAME: saved TIME by TOOL from the drive at address N", with the
    // file's own text made visible, under the name a front shows it by.
    static QString file_title(const modbus::ParameterFile &file, const QString &name);

signals:
    // Whatever the end: done, refused, declined or interrupted.
    void finished();

private:
    enum class Stage { idle, asked_restore, awaiting_recheck, writing, asked_save, saving };

    void end();
    void refuse(ParameterJobRefusal::Job job, ParameterJobRefusal::Why why, const QString &text = {});
    void recheck();
    void on_restore_finished();
    void on_save_finished();
    ParameterJobComparison with_drive(const modbus::ParameterFile &file, const QString &path,
                                      const ParameterSession::Snapshot &snapshot) const;

    ParameterSession &session_;
    ParameterJobFront &front_;
    Stage stage_ = Stage::idle;
    const modbus::ParameterFile *file_ = nullptr;
    // What the operator agreed to: the drive and the writes.
    int agreed_address_ = 0;
    std::vector<modbus::ParameterWrite> agreed_plan_;
    long long answers_at_yes_ = 0;
    // Gives up waiting for an answer to check the drive again.
    QTimer recheck_wait_;
};
