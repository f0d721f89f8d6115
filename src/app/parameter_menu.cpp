#include "parameter_menu.h"

#include "kestrune_v5_2.h"
#include "output_sink.h"
#include "parameter_session.h"
#include "remembered_folder.h"
#include "visible_text.h"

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
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const QString save_text = QStringLiteral("Save parameters…");
const QString compare_text = QStringLiteral("Compare with file…");
const QString restore_text = QStringLiteral("Restore parameters…");
const QString file_filter = QStringLiteral("Parameter files (*.ini);;All files (*)");

QString q(const std::string &text) { return QString::fromStdString(text); }

// The folder shared with the chart's pictures (remembered_folder.h).
QString last_folder() { return remembered_folder(); }
void remember_folder(const QString &file) { remember_folder_of(file); }

QString file_title(const modbus::ParameterFile &file, const QString &path)
{
    return QStringLiteral("%1: saved %2 by %3 from the drive at address %4")
        .arg(QFileInfo(path).fileName(), q(modbus::visible_text(file.time)), q(modbus::visible_text(file.tool)))
        .arg(file.address);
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

class ParameterMenu : public QObject
{
public:
    ParameterMenu(Kestrune_v5_2 &window, QWidget &frame)
        : QObject(&frame), window_(window), session_(new ParameterSession(window))
    {
        frame.setToolTip(QStringLiteral("Right-click for %1, %2 and %3").arg(save_text, compare_text, restore_text));
        frame.setContextMenuPolicy(Qt::CustomContextMenu);
        connect(&frame, &QWidget::customContextMenuRequested, this, [this, &frame](const QPoint &at) {
            QMenu menu(&frame);
            menu.setObjectName(QStringLiteral("parameter_menu"));
            connect(menu.addAction(save_text), &QAction::triggered, this, &ParameterMenu::save);
            connect(menu.addAction(compare_text), &QAction::triggered, this, &ParameterMenu::compare);
            connect(menu.addAction(restore_text), &QAction::triggered, this, &ParameterMenu::restore);
            menu.exec(frame.mapToGlobal(at));
        });
    }

private:
    void warn(const QString &title, const QString &text) { QMessageBox::warning(&window_, title, text); }

    void save()
    {
        const QString title = QStringLiteral("Save parameters");
        // The values as they stand when asked for, not after the dialog.
        const auto snapshot = session_->snapshot();
        if (!snapshot.values)
            return warn(title, QStringLiteral("Nothing saved: %1.").arg(snapshot.why_not));
        const QString name = QStringLiteral("drive-%1-%2.ini")
                                 .arg(snapshot.address)
                                 .arg(snapshot.time.toString(QStringLiteral("yyyyMMdd-HHmmss")));
        const QString path = QFileDialog::getSaveFileName(&window_, title, QDir(last_folder()).filePath(name), file_filter);
        if (path.isEmpty())
            return;
        remember_folder(path);
        QString error;
        if (!ParameterSession::write_file(path, modbus::write_parameter_file(ParameterSession::file_of(snapshot)), &error))
            return warn(title, QStringLiteral("Nothing saved: %1").arg(error));
        QMessageBox::information(&window_, title,
                                 QStringLiteral("Saved the %1 parameters of the drive at address %2 to %3.")
                                     .arg(modbus::parameter_count)
                                     .arg(snapshot.address)
                                     .arg(path));
    }

    void compare()
    {
        const QString title = QStringLiteral("Compare with file");
        const QStringList paths = QFileDialog::getOpenFileNames(
            &window_, QStringLiteral("Compare with file (one: with the drive; two: with each other)"), last_folder(),
            file_filter);
        if (paths.isEmpty())
            return;
        remember_folder(paths.first());
        if (paths.size() > 2)
            return warn(title, QStringLiteral("Choose one file to compare with the drive, or two to compare with each other."));
        const auto first = ParameterSession::read_file(paths[0]);
        if (!first.file)
            return warn(title, q(first.error));
        if (paths.size() == 2) {
            const auto second = ParameterSession::read_file(paths[1]);
            if (!second.file)
                return warn(title, q(second.error));
            show_comparison(&window_, title,
                            {QStringLiteral("1: ") + file_title(*first.file, paths[0]),
                             QStringLiteral("2: ") + file_title(*second.file, paths[1])},
                            modbus::compare_parameters(first.file->values, second.file->values), QStringLiteral("1"),
                            QStringLiteral("2"));
            return;
        }
        const auto snapshot = session_->snapshot();
        if (!snapshot.values)
            return warn(title, QStringLiteral("No comparison: %1.").arg(snapshot.why_not));
        show_comparison(&window_, title,
                        {file_title(*first.file, paths[0]),
                         QStringLiteral("drive: address %1, now").arg(snapshot.address)},
                        modbus::compare_parameters(first.file->values, *snapshot.values), QStringLiteral("file"),
                        QStringLiteral("drive"));
    }

    // Waits for the session's `finished` while `progress` shows.
    template <typename Finished> void wait_for(Finished finished, QProgressDialog &progress)
    {
        QEventLoop loop;
        connect(session_, finished, &loop, &QEventLoop::quit);
        loop.exec();
        disconnect(session_, nullptr, &progress, nullptr);
    }

    // Runs `plan` to its end, with a dialog that shows it going and can stop it.
    void run_restore(std::vector<modbus::ParameterWrite> plan, const QString &title)
    {
        QProgressDialog progress(title, QStringLiteral("Stop"), 0, int(plan.size()), &window_);
        progress.setWindowTitle(title);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(0);
        progress.setAutoClose(false);
        progress.setAutoReset(false);
        connect(session_, &ParameterSession::restoreProgress, &progress, [&progress, this](int written, int) {
            progress.setValue(written);
            const auto &w = session_->restore()->due();
            progress.setLabelText(QStringLiteral("Writing \"%1\" (register %2): %3")
                                      .arg(modbus::parameter_at(w.index).list_text)
                                      .arg(modbus::parameter_at(w.index).register_number)
                                      .arg(w.value));
        });
        connect(&progress, &QProgressDialog::canceled, session_, &ParameterSession::cancel_restore);
        session_->start_restore(std::move(plan));
        if (session_->restoring())
            wait_for(&ParameterSession::restoreFinished, progress);
        disconnect(session_, nullptr, &progress, nullptr);
    }

    // The drive compared with the file once more, then "save" over it if they match.
    ParameterSession::SaveOutcome run_save(const modbus::ParameterValues &file, const QString &title)
    {
        QProgressDialog progress(QStringLiteral("Comparing the drive with the file, then writing \"save\" (register 20)"),
                                 QString(), 0, 0, &window_);
        progress.setWindowTitle(title);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(0);
        progress.setAutoClose(false);
        progress.setAutoReset(false);
        session_->start_save(file);
        if (session_->saving())
            wait_for(&ParameterSession::saveFinished, progress);
        return session_->save_outcome();
    }

    // The application is ending under a restore (a signal, the desktop): the
    // window closes with no one to read a dialog, so the terminal is told,
    // and the exit says it did not end well.
    void report_interrupted()
    {
        OutputSink::standard_error().write_line("kestrune: " + modbus::interrupted_text(*session_->restore()));
        QCoreApplication::exit(1);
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

    void restore()
    {
        const QString title = QStringLiteral("Restore parameters");
        const QString path = QFileDialog::getOpenFileName(&window_, title, last_folder(), file_filter);
        if (path.isEmpty())
            return;
        remember_folder(path);
        const auto read = ParameterSession::read_file(path);
        if (!read.file)
            return warn(title, QStringLiteral("Nothing written: %1").arg(q(read.error)));
        if (const QString why = session_->cannot_write(); !why.isEmpty())
            return warn(title, QStringLiteral("Nothing written: %1.").arg(why));
        const auto snapshot = session_->snapshot();
        if (!snapshot.values)
            return warn(title, QStringLiteral("Nothing written: %1.").arg(snapshot.why_not));
        const auto rows = modbus::compare_parameters(read.file->values, *snapshot.values);
        const auto plan = modbus::restore_plan(*snapshot.values, read.file->values);
        if (plan.empty()) {
            show_comparison(&window_, title, {file_title(*read.file, path)}, rows, QStringLiteral("file"),
                            QStringLiteral("drive"));
            return;
        }
        if (!show_comparison(&window_, title,
                             {file_title(*read.file, path), QStringLiteral("drive: address %1, now").arg(snapshot.address)},
                             rows, QStringLiteral("file"), QStringLiteral("drive"),
                             QStringLiteral("Write the %1 that %2 to the drive at address %3, one per read cycle, "
                                            "checking each?")
                                 .arg(q(modbus::parameters_text(plan.size())), plan.size() == 1 ? "differs" : "differ")
                                 .arg(snapshot.address)))
            return;
        // The drive as it is now must still be the drive the operator agreed to change.
        const auto now = session_->snapshot();
        if (!now.values || now.address != snapshot.address)
            return warn(title, QStringLiteral("Nothing written: %1.").arg(now.values ? QStringLiteral("the address changed") : now.why_not));
        const auto now_plan = modbus::restore_plan(*now.values, read.file->values);
        const bool same = now_plan.size() == plan.size()
            && std::equal(plan.begin(), plan.end(), now_plan.begin(), [](const auto &a, const auto &b) {
                   return a.index == b.index && a.before == b.before;
               });
        if (!same)
            return warn(title, QStringLiteral("Nothing written: the drive's values changed since the comparison."));
        if (const QString why = session_->cannot_write(); !why.isEmpty())
            return warn(title, QStringLiteral("Nothing written: %1.").arg(why));

        run_restore(plan, title);
        const modbus::ParameterRestore &r = *session_->restore();
        if (session_->interrupted())
            return report_interrupted();
        if (r.step() != modbus::ParameterRestore::Step::done) {
            QStringList lines;
            for (const std::string &line : modbus::outcome_lines(r))
                lines << sentence(line);
            return warn(title, QStringLiteral("Restore stopped %1.\n\nNothing after it was written.\n%2")
                                   .arg(q(r.why_stopped()), lines.join('\n')));
        }
        const auto written = r.written();
        QMessageBox ask(QMessageBox::Question, title,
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
        if (ask.clickedButton() != save_button)
            return;
        const auto outcome = run_save(read.file->values, title);
        using End = ParameterSession::SaveOutcome::End;
        if (session_->interrupted() && outcome.end == End::interrupted && session_->restore()->planned() == 1
            && session_->restore()->plan().front().index == modbus::save_index)
            return report_interrupted();
        if (outcome.written())
            return (void)QMessageBox::information(&window_, title, sentence(outcome.text().toStdString()));
        if (outcome.end != End::differs)
            return warn(title, sentence(outcome.text().toStdString()));
        // The drive changed under the restore: offered is another look, not "save".
        QMessageBox differs(QMessageBox::Warning, title, sentence(outcome.text().toStdString()), QMessageBox::NoButton,
                            &window_);
        QPushButton *again = differs.addButton(QStringLiteral("Compare again"), QMessageBox::AcceptRole);
        QPushButton *close = differs.addButton(QMessageBox::Close);
        differs.setDefaultButton(close);
        differs.setEscapeButton(close);
        differs.exec();
        if (differs.clickedButton() != again)
            return;
        const auto fresh = session_->snapshot();
        if (!fresh.values)
            return warn(title, QStringLiteral("No comparison: %1.").arg(fresh.why_not));
        show_comparison(&window_, title,
                        {file_title(*read.file, path), QStringLiteral("drive: address %1, now").arg(fresh.address)},
                        modbus::compare_parameters(read.file->values, *fresh.values), QStringLiteral("file"),
                        QStringLiteral("drive"));
    }

    Kestrune_v5_2 &window_;
    ParameterSession *session_;
};

} // namespace

void attach_parameter_menu(Kestrune_v5_2 &window, QWidget &frame) { new ParameterMenu(window, frame); }
