#pragma once

#include "parameter_file.h"
#include "parameter_restore.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class DriveSession;

// The parameter work on one drive session: the drive's values from its last
// decoded answer, and a restore that writes as the operator's Send does, one
// write per read-cycle tick, each checked by the receiver's verdict on its
// echo and by the next decoded answer. A write goes out, is traced and is
// checked exactly as one typed into the Send box.
class ParameterSession : public QObject
{
    Q_OBJECT
public:
    explicit ParameterSession(DriveSession &session, QObject *parent = nullptr);
    ~ParameterSession() override;

    // The drive's values now: from the last decoded answer, if it is no older
    // than one read cycle plus the byte timeout; else why not.
    struct Snapshot {
        std::optional<modbus::ParameterValues> values;
        QString why_not;
        int address = 0;
        QDateTime time;
    };
    Snapshot snapshot() const;
    // How many decoded answers the session has taken.
    long long answers_taken() const { return answers_taken_; }
    // How long an answer stands for the drive: one read cycle plus the byte timeout.
    int answer_fresh_ms() const;
    // A file of the snapshot's values, stamped with the tool's version.
    static modbus::ParameterFile file_of(const Snapshot &snapshot);
    // Writes `text` to `path` whole or not at all; false with the reason.
    static bool write_file(const QString &path, const std::string &text, QString *error);
    // Reads and checks a parameter file; the error names the file and its line.
    static modbus::ParameterFileRead read_file(const QString &path);

    // Why a restore cannot start now (empty when it can): the port, polling,
    // the address box, the address scan.
    QString cannot_write() const;
    // Starts writing `plan`; progress and the end come as signals.
    void start_restore(std::vector<modbus::ParameterWrite> plan);
    // The operator's stop: no write after the one under way.
    void cancel_restore();
    bool restoring() const { return restore_ && running_; }
    const modbus::ParameterRestore *restore() const { return restore_.get(); }
    // The application was asked to quit (a signal, the desktop) while a
    // restore, a check or "save" was under way; it ended there.
    bool interrupted() const { return interrupted_; }
    // How many registers the drive's answers carried, when they were too
    // short to decode and no whole one came since.
    std::optional<int> short_answers() const;

    // How "save" ended.
    struct SaveOutcome {
        enum class End { saved, flag_unchanged, differs, not_compared, stopped, interrupted };
        End end = End::not_compared;
        // The parameters where the drive's fresh answer differs from the
        // file: `left` the drive's value, `right` the file's.
        std::vector<modbus::ParameterComparison> differing;
        // For not_compared and stopped.
        QString why;
        std::uint16_t flag_before = 0;
        std::uint16_t flag_after = 0;
        bool written() const { return end == End::saved || end == End::flag_unchanged; }
        // One line for the operator, beginning in lower case.
        QString text() const;
    };
    // Writes "save" only over a drive that matches `file` in all its
    // parameters, by an answer to a poll sent after this call (so after the
    // last write's read-back); the end comes as saveFinished.
    void start_save(const modbus::ParameterValues &file);
    bool saving() const { return checking_ || saving_; }
    SaveOutcome save_outcome() const { return outcome_; }

signals:
    // A decoded answer from the drive, after the session has taken it.
    void answerTaken();
    void restoreProgress(int written, int planned);
    // Done or stopped: see restore().
    void restoreFinished();
    void saveFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void on_answer(const std::vector<std::int32_t> &registers, int address);
    void on_frame_sent(const QByteArray &frame, bool sent);
    void on_verdict(const modbus::FrameReport &report);
    void advance();
    void finish();
    void watch_quit(bool on);
    void end_save(SaveOutcome::End end, const QString &why = {});

    DriveSession &drive_;

    std::vector<std::int32_t> last_registers_;
    int last_address_ = 0;
    long long answers_taken_ = 0;
    QElapsedTimer since_last_;
    int short_registers_ = 0;
    QElapsedTimer since_short_;
    bool interrupted_ = false;

    // "save": first the check, then the write.
    bool checking_ = false;
    bool saving_ = false;
    bool check_poll_sent_ = false;
    int check_polls_ = 0;
    modbus::ParameterValues save_file_{};
    SaveOutcome outcome_;

    std::unique_ptr<modbus::ParameterRestore> restore_;
    bool running_ = false;
    // Send is pressed for the due write, which the next tick puts on the line.
    bool clicked_ = false;
    bool cancel_ = false;
    // The Send box as the operator left it, put back when the restore ends.
    int kept_kind_ = 0;
    QByteArray kept_kind_name_;
    QString kept_data_;
    // Ends a restore that nothing moves on: no frame goes out at all.
    QTimer stalled_;
};
