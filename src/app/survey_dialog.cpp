#include "survey_dialog.h"

#include "drive_session.h"
#include "kestrune_v5_2.h"
#include "parameter_file.h"
#include "register_decoder.h"
#include "text_tables.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Columns every drive has; the parameters that tell the found drives apart follow.
enum Column : int { column_address, column_status, column_speed, column_warning, fixed_columns };

const QString send_held_text = QStringLiteral("A write waits until the survey of the bus has ended");

QString drives_text(std::size_t count)
{
    if (count == 0)
        return QStringLiteral("no drive");
    return count == 1 ? QStringLiteral("1 drive") : QStringLiteral("%1 drives").arg(count);
}

} // namespace

SurveyDialog::SurveyDialog(Kestrune_v5_2 &window)
    : QDialog(&window), session_(&window.session()),
      address_box_(window.findChild<QLineEdit *>(QStringLiteral("Text_device_add"))),
      send_(window.findChild<QPushButton *>(QStringLiteral("Command_modbus_send")))
{
    setObjectName(QStringLiteral("survey_dialog"));
    setWindowTitle(QStringLiteral("Survey the bus"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Polls each address of the range once and lists the drives that "
                                                "answer. Nothing is written."),
                                 this));

    auto *range = new QHBoxLayout;
    first_ = new QLineEdit(QString::number(lowest_address), this);
    first_->setObjectName(QStringLiteral("survey_first"));
    last_ = new QLineEdit(QString::number(highest_address), this);
    last_->setObjectName(QStringLiteral("survey_last"));
    for (QLineEdit *box : {first_, last_})
        box->setMaximumWidth(box->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 12);
    start_ = new QPushButton(QStringLiteral("Start"), this);
    start_->setDefault(true);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setEnabled(false);
    range->addWidget(new QLabel(QStringLiteral("Addresses from"), this));
    range->addWidget(first_);
    range->addWidget(new QLabel(QStringLiteral("to"), this));
    range->addWidget(last_);
    range->addWidget(start_);
    range->addWidget(stop_);
    range->addStretch();
    layout->addLayout(range);

    refusal_ = new QLabel(this);
    refusal_->setObjectName(QStringLiteral("survey_refusal"));
    QPalette red = refusal_->palette();
    red.setColor(QPalette::WindowText, QColor(176, 0, 0));
    refusal_->setPalette(red);
    refusal_->hide();
    layout->addWidget(refusal_);

    polling_ = new QLabel(this);
    polling_->setObjectName(QStringLiteral("survey_polling"));
    layout->addWidget(polling_);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("survey_progress"));
    bar_->setRange(0, 1);
    bar_->setValue(0);
    layout->addWidget(bar_);

    drives_ = new QTableWidget(0, fixed_columns, this);
    drives_->setObjectName(QStringLiteral("survey_drives"));
    drives_->verticalHeader()->hide();
    drives_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    drives_->setSelectionBehavior(QAbstractItemView::SelectRows);
    drives_->setSelectionMode(QAbstractItemView::SingleSelection);
    drives_->setMinimumSize(560, 200);
    layout->addWidget(drives_);
    outcome_ = new QLabel(this);
    outcome_->setObjectName(QStringLiteral("survey_outcome"));
    outcome_->setWordWrap(true);
    layout->addWidget(outcome_);

    auto *buttons = new QDialogButtonBox(this);
    use_ = buttons->addButton(QStringLiteral("Use this address"), QDialogButtonBox::AcceptRole);
    use_->setEnabled(false);
    buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    show_drives();

    connect(start_, &QPushButton::clicked, this, &SurveyDialog::start);
    connect(stop_, &QPushButton::clicked, session_, &DriveSession::stopSurvey);
    connect(use_, &QPushButton::clicked, this, &SurveyDialog::use_chosen);
    connect(buttons, &QDialogButtonBox::rejected, this, &SurveyDialog::reject);
    connect(drives_, &QTableWidget::itemSelectionChanged, this,
            [this] { use_->setEnabled(!drives_->selectedItems().isEmpty()); });
    connect(drives_, &QTableWidget::cellDoubleClicked, this, &SurveyDialog::use_chosen);
    connect(session_, &DriveSession::surveyProgress, this, &SurveyDialog::progress);
    connect(session_, &DriveSession::surveyFound, this, &SurveyDialog::found);
    connect(session_, &DriveSession::surveyFinished, this, &SurveyDialog::finished);
}

SurveyDialog::~SurveyDialog()
{
    if (!session_)
        return;
    // Gone while it runs: the survey is this dialog's alone.
    disconnect(session_, nullptr, this, nullptr);
    session_->stopSurvey();
    release_send();
}

QString SurveyDialog::range_refusal(const QString &first, const QString &last)
{
    const auto number = [](const QString &text, const QString &name, int *value) -> QString {
        bool ok = false;
        *value = text.trimmed().toInt(&ok);
        if (!ok)
            return QStringLiteral("the %1 address \"%2\" is not a whole number").arg(name, text);
        if (*value < lowest_address || *value > highest_address)
            return QStringLiteral("the %1 address %2 is not from %3 to %4")
                .arg(name)
                .arg(*value)
                .arg(lowest_address)
                .arg(highest_address);
        return {};
    };
    int from = 0;
    int to = 0;
    QString why = number(first, QStringLiteral("first"), &from);
    if (why.isEmpty())
        why = number(last, QStringLiteral("last"), &to);
    if (why.isEmpty() && from > to)
        why = QStringLiteral("the first address %1 is above the last, %2").arg(from).arg(to);
    return why;
}

void SurveyDialog::reject()
{
    if (session_)
        session_->stopSurvey();
    QDialog::reject();
}

void SurveyDialog::start()
{
    QString why = range_refusal(first_->text(), last_->text());
    const int first = first_->text().trimmed().toInt();
    const int last = last_->text().trimmed().toInt();
    if (why.isEmpty() && !session_->portOpen())
        why = QStringLiteral("the port is closed");
    if (why.isEmpty()) {
        // A new survey lists what answers now, not what answered before.
        found_.clear();
        show_drives();
        if (!session_->startSurvey(first, last))
            why = session_->surveying() ? QStringLiteral("a survey is under way") : QStringLiteral("the port is closed");
    }
    refusal_->setText(why.isEmpty() ? QString() : QStringLiteral("No survey: %1.").arg(why));
    refusal_->setVisible(!why.isEmpty());
    if (!why.isEmpty())
        return;
    outcome_->clear();
    bar_->setRange(0, last - first + 1);
    bar_->setValue(0);
    show_polling(first, first, last);
    start_->setEnabled(false);
    first_->setEnabled(false);
    last_->setEnabled(false);
    stop_->setEnabled(true);
    hold_send();
}

void SurveyDialog::progress(int address, int first, int last)
{
    bar_->setValue(address - first + 1);
    if (address < last)
        show_polling(address + 1, first, last);
}

void SurveyDialog::show_polling(int address, int first, int last)
{
    polling_->setText(QStringLiteral("Polling address %1 (%2 to %3). The window's polls of address %4 pause until "
                                     "the survey ends.")
                          .arg(address)
                          .arg(first)
                          .arg(last)
                          .arg(session_->addressText().trimmed()));
}

void SurveyDialog::found(const Answer &answer)
{
    found_[answer.address] = answer;
    show_drives();
}

void SurveyDialog::finished(int, bool stopped, const QString &why)
{
    release_send();
    start_->setEnabled(true);
    first_->setEnabled(true);
    last_->setEnabled(true);
    stop_->setEnabled(false);
    polling_->setText(session_->polling()
                          ? QStringLiteral("The window polls address %1 again.").arg(session_->addressText().trimmed())
                          : QString());
    const QString drives = drives_text(found_.size());
    outcome_->setText(stopped ? QStringLiteral("Survey ended early: %1; %2 found.").arg(why, drives)
                              : QStringLiteral("Survey done: %1 answered.").arg(drives));
}

void SurveyDialog::use_chosen()
{
    const QList<QTableWidgetItem *> chosen = drives_->selectedItems();
    if (chosen.isEmpty())
        return;
    const QString address = drives_->item(chosen.first()->row(), column_address)->text();
    session_->stopSurvey();
    // As the operator types it: the session follows the box.
    if (address_box_)
        address_box_->setText(address);
    accept();
}

void SurveyDialog::show_drives()
{
    // The parameters in which the drives found differ; the rest tell no two apart.
    std::vector<int> differing;
    std::map<int, modbus::ParameterValues> values;
    for (const auto &[address, answer] : found_)
        if (const auto v = modbus::parameter_values(answer.registers))
            values[address] = *v;
    for (int i = 0; i < modbus::parameter_count; ++i)
        for (const auto &[address, v] : values)
            if (v[std::size_t(i)] != values.begin()->second[std::size_t(i)]) {
                differing.push_back(i);
                break;
            }

    QStringList heads = {QStringLiteral("address"), QStringLiteral("status"), QStringLiteral("present speed (r/min)"),
                         QStringLiteral("warning")};
    for (int i : differing)
        heads << QStringLiteral("%1 (reg %2)")
                     .arg(QString::fromLatin1(modbus::parameters[std::size_t(i)].list_text))
                     .arg(modbus::parameters[std::size_t(i)].register_number);

    const int chosen = drives_->selectedItems().isEmpty()
                           ? -1
                           : drives_->item(drives_->selectedItems().first()->row(), column_address)->text().toInt();
    drives_->clearContents();
    drives_->setColumnCount(int(heads.size()));
    drives_->setHorizontalHeaderLabels(heads);
    drives_->setRowCount(int(found_.size()));
    int row = 0;
    for (const auto &[address, answer] : found_) {
        const std::int32_t warning = answer.registers.size() > std::size_t(modbus::reg_status)
                                         ? answer.registers[modbus::reg_status]
                                         : 0;
        QStringList cells = {QString::number(address),
                             status_text_of(answer.status_code),
                             QString::fromStdString(modbus::display_texts(answer.drive)[modbus::show_motor_speed]),
                             warning == modbus::status_running ? QStringLiteral("none")
                                                               : QStringLiteral("code %1").arg(warning)};
        const auto v = values.find(address);
        for (int i : differing)
            cells << (v == values.end() ? QString() : QString::number(v->second[std::size_t(i)]));
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            if (c == column_address || c == column_speed || c >= fixed_columns)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            drives_->setItem(row, c, item);
        }
        if (address == chosen)
            drives_->selectRow(row);
        ++row;
    }
    drives_->resizeColumnsToContents();
}

void SurveyDialog::hold_send()
{
    if (!send_ || holding_send_)
        return;
    holding_send_ = true;
    send_was_enabled_ = send_->isEnabled();
    send_tooltip_ = send_->toolTip();
    send_->setEnabled(false);
    send_->setToolTip(send_held_text);
}

void SurveyDialog::release_send()
{
    if (!send_ || !holding_send_)
        return;
    holding_send_ = false;
    // The window has set Send since: its word is the newer one.
    if (send_->toolTip() != send_held_text)
        return;
    // A write that was waiting when the survey began may have been dropped meanwhile.
    const bool waits = !send_was_enabled_ && session_->writePending();
    send_->setEnabled(send_was_enabled_ || !waits);
    send_->setToolTip(send_was_enabled_ || waits ? send_tooltip_ : QString());
}
