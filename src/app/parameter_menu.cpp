#include "parameter_menu.h"

#include "kestrune_v5_2.h"
#include "output_sink.h"
#include "parameter_job.h"
#include "parameter_session.h"
#include "remembered_folder.h"
#include "survey_dialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const QString save_text = QStringLiteral("Save parameters…");
const QString compare_text = QStringLiteral("Compare with file…");
const QString restore_text = QStringLiteral("Restore parameters…");
const QString survey_text = QStringLiteral("Survey the bus…");
const QString file_filter = QStringLiteral("Parameter files (*.ini);;All files (*)");

QString q(const std::string &text) { return QString::fromStdString(text); }


// A dialog names the file alone; its folder is in the dialog that chose it.
QString file_title(const modbus::ParameterFile &file, const QString &path)
{
    return ParameterJob::file_title(file, QFileInfo(path).fileName());
}

// A table of the parameters, both values and which differ; with `question`,
// it asks it and says whether the operator agreed.
bool show_comparison(QWidget *parent, const QString &title, const QStringList &heads,
                     const std::vector<modbus::ParameterComparison> &rows, const QString &left, const QString &right,
                     const QString &question = {})
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto *layout = new QVBoxLayout(&dialog);
    for (const QString &head : heads)
        layout->addWidget(new QLabel(head, &dialog));
    auto *table = new QTableWidget(int(rows.size()), 5, &dialog);
    table->setObjectName(QStringLiteral("comparison"));
    table->setHorizontalHeaderLabels({QStringLiteral("parameter"), QStringLiteral("register"), left, right, QString()});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int i = 0; i < int(rows.size()); ++i) {
        const auto &r = rows[i];
        const auto &p = modbus::parameters[r.index];
        const QStringList cells = {QString::fromLatin1(p.list_text), QString::number(p.register_number),
                                   QString::number(r.left), QString::number(r.right),
                                   r.differs() ? QStringLiteral("differs") : QString()};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            if (c == 1 || c == 2 || c == 3)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (r.differs()) {
                QFont font = item->font();
                font.setBold(true);
                item->setFont(font);
            }
            table->setItem(i, c, item);
        }
    }
    table->resizeColumnsToContents();
    table->setMinimumWidth(table->horizontalHeader()->length() + 4);
    table->setMinimumHeight(table->verticalHeader()->length() + table->horizontalHeader()->height() + 4);
    layout->addWidget(table);
    const int differ = modbus::differing(rows);
    layout->addWidget(new QLabel(differ ? QStringLiteral("%1 of %2 parameters differ.").arg(differ).arg(rows.size())
                                        : QStringLiteral("All %1 parameters are the same.").arg(rows.size()),
                                 &dialog));
    QDialogButtonBox *buttons = nullptr;
    if (question.isEmpty()) {
        buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    } else {
        layout->addWidget(new QLabel(question, &dialog));
        buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
        buttons->addButton(QStringLiteral("Restore"), QDialogButtonBox::AcceptRole);
    }
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return dialog.exec() == QDialog::Accepted;
}

// The window's front of the parameter job: its dialogs, and a nested event
// loop while a job runs, so that each menu item ends as its dialogs do.
class ParameterMenu : public QObject, private ParameterJobFront
{
public:
    ParameterMenu(Kestrune_v5_2 &window, QWidget &frame)
        : QObject(&frame), window_(window), session_(new ParameterSession(window.session(), &window)), job_(new ParameterJob(*session_, *this))
    {
        frame.setToolTip(QStringLiteral("Right-click for %1, %2, %3 and %4")
                             .arg(save_text, compare_text, restore_text, survey_text));
        frame.setContextMenuPolicy(Qt::CustomContextMenu);
        connect(&frame, &QWidget::customContextMenuRequested, this, [this, &frame](const QPoint &at) {
            // A restore waiting for the drive's next answer shows no dialog yet.
            if (job_->running())
                return;
            QMenu menu(&frame);
            menu.setObjectName(QStringLiteral("parameter_menu"));
            connect(menu.addAction(save_text), &QAction::triggered, this, &ParameterMenu::save);
            connect(menu.addAction(compare_text), &QAction::triggered, this, &ParameterMenu::compare);
            connect(menu.addAction(restore_text), &QAction::triggered, this, &ParameterMenu::restore);
            menu.addSeparator();
            connect(menu.addAction(survey_text), &QAction::triggered, this, &ParameterMenu::survey);
            menu.exec(frame.mapToGlobal(at));
        });
    }

private:
    void warn(const QString &text) { QMessageBox::warning(&window_, title_, text); }

    void save()
    {
        title_ = QStringLiteral("Save parameters");
        job_->save();
    }

    void compare()
    {
        title_ = QStringLiteral("Compare with file");
        const QStringList paths = QFileDialog::getOpenFileNames(
            &window_, QStringLiteral("Compare with file (one: with the drive; two: with each other)"), remembered_folder(),
            file_filter);
        if (paths.isEmpty())
            return;
        remember_folder_of(paths.first());
        if (paths.size() > 2)
            return warn(QStringLiteral("Choose one file to compare with the drive, or two to compare with each other."));
        const auto first = ParameterSession::read_file(paths[0]);
        if (!first.file)
            return warn(q(first.error));
        if (paths.size() == 2) {
            const auto second = ParameterSession::read_file(paths[1]);
            if (!second.file)
                return warn(q(second.error));
            return ParameterJob::compare_files(*this, *first.file, paths[0], *second.file, paths[1]);
        }
        job_->compare(*first.file, paths[0]);
    }

    void restore()
    {
        title_ = QStringLiteral("Restore parameters");
        const QString path = QFileDialog::getOpenFileName(&window_, title_, remembered_folder(), file_filter);
        if (path.isEmpty())
            return;
        remember_folder_of(path);
        const auto read = ParameterSession::read_file(path);
        if (!read.file)
            return warn(QStringLiteral("Nothing written: %1").arg(q(read.error)));
        file_ = *read.file;
        path_ = path;
        interrupted_ = false;
        job_->restore(*file_, path_);
        if (job_->running()) {
            QEventLoop loop;
            connect(job_, &ParameterJob::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        if (interrupted_)
            report_interrupted();
    }

    // The application is ending under a restore (a signal, the desktop): the
    // window closes with no one to read a dialog, so the terminal is told,
    // and the exit says it did not end well. Called once the event loop
    // has taken the quit, which would otherwise set the exit code.
    void report_interrupted()
    {
        OutputSink::standard_error().write_line("kestrune: " + modbus::interrupted_text(*session_->restore()));
        QCoreApplication::exit(1);
    }

    void survey()
    {
        title_ = QStringLiteral("Survey the bus");
        if (!window_.session().portOpen())
            return warn(QStringLiteral("No survey: the port is closed."));
        SurveyDialog dialog(window_);
        dialog.exec();
    }

    static QString written_lines(const std::vector<modbus::ParameterWrite> &written)
    {
        QStringList lines;
        for (const auto &w : written)
            lines << QStringLiteral("• \"%1\" (register %2): %3 → %4")
                         .arg(modbus::parameter_at(w.index).list_text)
                         .arg(modbus::parameter_at(w.index).register_number)
                         .arg(w.before)
                         .arg(w.value);
        return lines.isEmpty() ? QStringLiteral("Nothing was written.") : lines.join('\n');
    }

    static QString sentence(const std::string &line)
    {
        QString text = q(line);
        if (!text.isEmpty())
            text[0] = text[0].toUpper();
        return text + '.';
    }

    // A progress dialog of the window's kind, shown while the session writes.
    QProgressDialog *open_progress(const QString &label, const QString &stop, int writes)
    {
        close_progress();
        progress_ = new QProgressDialog(label, stop, 0, writes, &window_);
        progress_->setWindowTitle(title_);
        progress_->setWindowModality(Qt::WindowModal);
        progress_->setMinimumDuration(0);
        progress_->setAutoClose(false);
        progress_->setAutoReset(false);
        return progress_;
    }
    void close_progress()
    {
        if (!progress_)
            return;
        progress_->disconnect(this);
        delete progress_;
    }

    static QString drive_head(int address) { return QStringLiteral("drive: address %1, now").arg(address); }

    // ParameterJobFront
    QString save_path(const ParameterSession::Snapshot &snapshot) override
    {
        const QString name = QStringLiteral("drive-%1-%2.ini")
                                 .arg(snapshot.address)
                                 .arg(snapshot.time.toString(QStringLiteral("yyyyMMdd-HHmmss")));
        const QString path = QFileDialog::getSaveFileName(&window_, title_, QDir(remembered_folder()).filePath(name), file_filter);
        if (!path.isEmpty())
            remember_folder_of(path);
        return path;
    }

    void saved(const QString &path, int address) override
    {
        QMessageBox::information(&window_, title_,
                                 QStringLiteral("Saved the %1 parameters of the drive at address %2 to %3.")
                                     .arg(modbus::parameter_count)
                                     .arg(address)
                                     .arg(path));
    }

    void refused(const ParameterJobRefusal &refusal) override
    {
        using Why = ParameterJobRefusal::Why;
        using Job = ParameterJobRefusal::Job;
        switch (refusal.why) {
        case Why::no_values:
            return warn((refusal.job == Job::save      ? QStringLiteral("Nothing saved: %1.")
                         : refusal.job == Job::compare ? QStringLiteral("No comparison: %1.")
                                                       : QStringLiteral("Nothing written: %1."))
                            .arg(refusal.text));
        case Why::file_not_written:
            return warn(QStringLiteral("Nothing saved: %1").arg(refusal.text));
        case Why::cannot_write:
            return warn(QStringLiteral("Nothing written: %1.").arg(refusal.text));
        case Why::address_changed:
            return warn(QStringLiteral("Nothing written: the address changed."));
        case Why::values_changed:
            return warn(QStringLiteral("Nothing written: the drive's values changed since the comparison."));
        }
    }

    void show_comparison(const ParameterJobComparison &c) override
    {
        if (c.other)
            ::show_comparison(&window_, title_,
                              {QStringLiteral("1: ") + file_title(*c.file, c.path),
                               QStringLiteral("2: ") + file_title(*c.other, c.other_path)},
                              c.rows, QStringLiteral("1"), QStringLiteral("2"));
        else
            ::show_comparison(&window_, title_, {file_title(*c.file, c.path), drive_head(c.address)}, c.rows,
                              QStringLiteral("file"), QStringLiteral("drive"));
    }

    void nothing_to_restore(const ParameterJobComparison &c) override
    {
        ::show_comparison(&window_, title_, {file_title(*c.file, c.path)}, c.rows, QStringLiteral("file"),
                          QStringLiteral("drive"));
    }

    void ask_restore(const ParameterJobComparison &c, const std::vector<modbus::ParameterWrite> &plan) override
    {
        job_->answer(::show_comparison(
            &window_, title_, {file_title(*c.file, c.path), drive_head(c.address)}, c.rows, QStringLiteral("file"),
            QStringLiteral("drive"),
            QStringLiteral("Write the %1 that %2 to the drive at address %3, one per read cycle, checking each?")
                .arg(q(modbus::parameters_text(plan.size())), plan.size() == 1 ? "differs" : "differ")
                .arg(c.address)));
    }

    void restore_starting(const std::vector<modbus::ParameterWrite> &plan, int) override
    {
        QProgressDialog *progress = open_progress(title_, QStringLiteral("Stop"), int(plan.size()));
        connect(progress, &QProgressDialog::canceled, this, [this] { job_->stop(); });
    }

    void restore_progress(const modbus::ParameterRestore &r) override
    {
        if (!progress_)
            return;
        progress_->setValue(int(r.written().size()));
        const auto &w = r.due();
        progress_->setLabelText(QStringLiteral("Writing \"%1\" (register %2): %3")
                                    .arg(modbus::parameter_at(w.index).list_text)
                                    .arg(modbus::parameter_at(w.index).register_number)
                                    .arg(w.value));
    }

    void restore_stopped(const modbus::ParameterRestore &r) override
    {
        close_progress();
        QStringList lines;
        for (const std::string &line : modbus::outcome_lines(r))
            lines << sentence(line);
        warn(QStringLiteral("Restore stopped %1.\n\nNothing after it was written.\n%2")
                 .arg(q(r.why_stopped()), lines.join('\n')));
    }

    void ask_save(const modbus::ParameterRestore &r) override
    {
        close_progress();
        const auto &written = r.written();
        QMessageBox ask(QMessageBox::Question, title_,
                        QStringLiteral("Restored %1, %2echoed by the drive and read back:\n%3\n\n"
                                       "The drive keeps them until it is switched off. Write \"save\" (register 20) "
                                       "now, so that it keeps them for good?")
                            .arg(q(modbus::parameters_text(written.size())), written.size() == 1 ? "" : "each ")
                            .arg(written_lines(written)),
                        QMessageBox::NoButton, &window_);
        QPushButton *save_button = ask.addButton(QStringLiteral("Write \"save\""), QMessageBox::AcceptRole);
        // "save" changes the drive's permanent memory: Enter and Escape leave it as it is.
        QPushButton *not_now = ask.addButton(QStringLiteral("Not now"), QMessageBox::RejectRole);
        ask.setDefaultButton(not_now);
        ask.setEscapeButton(not_now);
        ask.exec();
        job_->answer(ask.clickedButton() == save_button);
    }

    void save_starting() override
    {
        open_progress(QStringLiteral("Comparing the drive with the file, then writing \"save\" (register 20)"), QString(),
                      0);
    }

    void save_ended(const ParameterSession::SaveOutcome &outcome) override
    {
        close_progress();
        using End = ParameterSession::SaveOutcome::End;
        if (outcome.written())
            return (void)QMessageBox::information(&window_, title_, sentence(outcome.text().toStdString()));
        if (outcome.end != End::differs)
            return warn(sentence(outcome.text().toStdString()));
        // The drive changed under the restore: offered is another look, not "save".
        QMessageBox differs(QMessageBox::Warning, title_, sentence(outcome.text().toStdString()), QMessageBox::NoButton,
                            &window_);
        QPushButton *again = differs.addButton(QStringLiteral("Compare again"), QMessageBox::AcceptRole);
        QPushButton *close = differs.addButton(QMessageBox::Close);
        differs.setDefaultButton(close);
        differs.setEscapeButton(close);
        differs.exec();
        if (differs.clickedButton() == again)
            job_->compare(*file_, path_);
    }

    void interrupted(const modbus::ParameterRestore &) override
    {
        close_progress();
        interrupted_ = true;
    }

    Kestrune_v5_2 &window_;
    ParameterSession *session_;
    ParameterJob *job_;
    QString title_;
    // The file a restore runs on, for as long as it runs.
    std::optional<modbus::ParameterFile> file_;
    QString path_;
    QPointer<QProgressDialog> progress_;
    bool interrupted_ = false;
};

} // namespace

void attach_parameter_menu(Kestrune_v5_2 &window, QWidget &frame) { new ParameterMenu(window, frame); }
