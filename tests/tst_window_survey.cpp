#include "kestrune_v5_2.h"
#include "requests.h"
#include "simulated_drive.h"
#include "survey_dialog.h"
#include "window_test_access.h"
#include "ui_kestrune_v5_2.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <memory>

namespace {

// The controls of the survey dialog, by the names a person reads them by.
struct SurveyForm {
    explicit SurveyForm(SurveyDialog &d) : dialog(d) {}
    QLineEdit *box(const char *name) { return dialog.findChild<QLineEdit *>(name); }
    QString text(const char *label) { return dialog.findChild<QLabel *>(label)->text(); }
    QPushButton *button(const QString &text)
    {
        for (QPushButton *b : dialog.findChildren<QPushButton *>())
            if (b->text().remove('&') == text)
                return b;
        return nullptr;
    }
    QTableWidget *drives() { return dialog.findChild<QTableWidget *>("survey_drives"); }
    QProgressBar *bar() { return dialog.findChild<QProgressBar *>("survey_progress"); }
    void start(const QString &first, const QString &last)
    {
        box("survey_first")->setText(first);
        box("survey_last")->setText(last);
        button("Start")->click();
    }
    // Each row as "cell|cell|…", and the heads the same way.
    QStringList rows()
    {
        QStringList out;
        QTableWidget *t = drives();
        QStringList heads;
        for (int c = 0; c < t->columnCount(); ++c)
            heads << t->horizontalHeaderItem(c)->text();
        out << heads.join('|');
        for (int r = 0; r < t->rowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < t->columnCount(); ++c)
                cells << t->item(r, c)->text();
            out << cells.join('|');
        }
        return out;
    }
    SurveyDialog &dialog;
};

// Each menu the frame opens: its items are kept, and the one named chosen
// (or none, and the menu closed).
void work_next_menu(QStringList *items, const QString &choose)
{
    QTimer::singleShot(50, [items, choose] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return work_next_menu(items, choose);
        for (QAction *a : menu->actions()) {
            *items << a->text();
            if (a->text() == choose)
                QTimer::singleShot(0, menu, [menu, a] {
                    menu->setActiveAction(a);
                    QTest::keyClick(menu, Qt::Key_Return);
                });
        }
        if (choose.isEmpty())
            menu->close();
    });
}

// `work` once the menu's next modal dialog shows.
void work_next_dialog(const std::function<void(QWidget *)> &work)
{
    QTimer::singleShot(50, [work] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return work_next_dialog(work);
        work(w);
    });
}

} // namespace

// "Survey the bus…" on the real window, polling the simulator as drives 2, 5
// and 7 on one line.
class TestWindowSurvey : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimulatedDrive> drive_;
    std::unique_ptr<Kestrune_v5_2> window_;

    Ui::Kestrune_v5_2 &ui() { return WindowTestAccess(*window_).form(); }
    void open_menu() { emit ui().Frame3->customContextMenuRequested(QPoint(20, 20)); }
    // The window on the simulator, polling the box's address 1, where no drive is.
    bool start_window()
    {
        drive_ = std::make_unique<SimulatedDrive>(QStringList{"--address", "2,5,7"});
        if (!drive_->ready())
            return false;
        qputenv("KESTRUNE_COM1", drive_->link.toLocal8Bit());
        window_ = std::make_unique<Kestrune_v5_2>();
        window_->show();
        return QTest::qWaitFor([this] { return window_->session().portOpen(); }, 5000);
    }
    // The address of the next poll the window puts on the line.
    int next_poll_address()
    {
        int address = -1;
        QMetaObject::Connection c
            = connect(window_.get(), &Kestrune_v5_2::frameSent, this, [&address](const QByteArray &frame, bool sent) {
                  if (sent && address < 0 && frame.size() == 8 && frame[1] == char(0x03))
                      address = quint8(frame[0]);
              });
        (void)QTest::qWaitFor([&address] { return address >= 0; }, 5000);
        disconnect(c);
        return address;
    }

private slots:
    void cleanup()
    {
        window_.reset();
        drive_.reset();
    }

    void menu_entry_refuses_a_closed_port()
    {
        qputenv("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        window_ = std::make_unique<Kestrune_v5_2>();
        QVERIFY2(ui().Frame3->toolTip().endsWith(" and Survey the bus…"), qPrintable(ui().Frame3->toolTip()));
        QStringList items;
        QString refusal;
        work_next_menu(&items, "Survey the bus…");
        work_next_dialog([&refusal](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                refusal = box->text();
                box->accept();
            }
        });
        open_menu();
        QCOMPARE(items.last(), QString("Survey the bus…"));
        QTRY_COMPARE(refusal, QString("No survey: the port is closed."));
    }

    // Checked before the port: a good range on the closed port meets that refusal instead.
    void range_checked_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("zero") << "0" << "10" << "No survey: the first address 0 is not from 1 to 247.";
        QTest::newRow("above 247") << "1" << "248" << "No survey: the last address 248 is not from 1 to 247.";
        QTest::newRow("not a number") << "1" << "2x" << "No survey: the last address \"2x\" is not a whole number.";
        QTest::newRow("empty") << "" << "5" << "No survey: the first address \"\" is not a whole number.";
        QTest::newRow("backwards") << "10" << "9" << "No survey: the first address 10 is above the last, 9.";
        QTest::newRow("good, port closed") << " 1" << "247 " << "No survey: the port is closed.";
    }
    void range_checked()
    {
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(QString, refusal);
        qputenv("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        window_ = std::make_unique<Kestrune_v5_2>();
        SurveyDialog dialog(*window_);
        SurveyForm form(dialog);
        QCOMPARE(form.box("survey_first")->text(), QString("1"));
        QCOMPARE(form.box("survey_last")->text(), QString("247"));
        form.start(first, last);
        QCOMPARE(form.text("survey_refusal"), refusal);
        QVERIFY(form.button("Start")->isEnabled());
        QVERIFY(!window_->session().surveying());
    }

    // Every address of the range polled once; the drives listed with the
    // parameter that tells them apart; the one chosen polled at once.
    void survey_finds_the_drives_and_one_is_chosen()
    {
        QVERIFY(start_window());
        // Drive 7's speed set apart, through the window's own Send.
        ui().Text_device_add->setText("7");
        ui().Combo_send_type->setCurrentIndex(modbus::kind_speed);
        ui().Text_send_data->setText("1400");
        ui().Command_modbus_send->click();
        QTRY_COMPARE_WITH_TIMEOUT(ui().Label_modbus_speed->text(), QString("1400"), 5000);
        ui().Text_device_add->setText("1");
        QCOMPARE(next_poll_address(), 1);

        QStringList polled;
        connect(window_.get(), &Kestrune_v5_2::frameSent, this, [this, &polled](const QByteArray &frame, bool sent) {
            if (sent && window_->session().surveying())
                polled << QString::number(quint8(frame[0])) + ":" + QString::number(quint8(frame[1]));
        });
        SurveyDialog dialog(*window_);
        dialog.show();
        SurveyForm form(dialog);
        form.start("1", "10");
        QVERIFY(window_->session().surveying());
        QCOMPARE(form.bar()->maximum(), 10);
        QVERIFY2(form.text("survey_polling").contains("polls of address 1 pause"), qPrintable(form.text("survey_polling")));
        QVERIFY(!ui().Command_modbus_send->isEnabled());
        QVERIFY(ui().Command_modbus_send->toolTip().contains("survey"));
        QVERIFY(!form.button("Start")->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(!window_->session().surveying(), 5000);
        QCOMPARE(form.text("survey_outcome"), QString("Survey done: 3 drives answered."));
        QCOMPARE(form.bar()->value(), 10);
        QCOMPARE(polled, QStringList({"1:3", "2:3", "3:3", "4:3", "5:3", "6:3", "7:3", "8:3", "9:3", "10:3"}));
        QCOMPARE(form.rows().value(0), QString("address|status|present speed (r/min)|warning|speed (reg 2)"));
        const QStringList rows = form.rows().mid(1);
        QCOMPARE(rows.size(), 3);
        const QStringList expected = {"2|runing|*|none|1500", "5|runing|*|none|1500", "7|runing|*|none|1400"};
        for (int i = 0; i < 3; ++i)
            QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                            expected[i], QRegularExpression::UnanchoredWildcardConversion))
                         .match(rows[i])
                         .hasMatch(),
                     qPrintable(rows[i]));
        QVERIFY(ui().Command_modbus_send->isEnabled());
        QCOMPARE(ui().Command_modbus_send->toolTip(), QString());
        QVERIFY(form.button("Start")->isEnabled());

        QVERIFY(!form.button("Use this address")->isEnabled());
        form.drives()->selectRow(1);
        form.button("Use this address")->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(ui().Text_device_add->text().trimmed(), QString("5"));
        QCOMPARE(next_poll_address(), 5);
        QTRY_COMPARE_WITH_TIMEOUT(ui().Label_waring_code_note->text(), QString("runing"), 5000);
    }

    // Stop, or the port closing under it, ends the survey where it is, with what it found.
    void survey_ended_early_data()
    {
        QTest::addColumn<bool>("by_stop");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("Stop") << true << "Survey ended early: stopped; 3 drives found.";
        QTest::newRow("port closed") << false << "Survey ended early: the port closed; 3 drives found.";
    }
    void survey_ended_early()
    {
        QFETCH(bool, by_stop);
        QFETCH(QString, outcome);
        QVERIFY(start_window());
        SurveyDialog dialog(*window_);
        dialog.show();
        SurveyForm form(dialog);
        form.start("1", "247");
        QTRY_VERIFY_WITH_TIMEOUT(form.bar()->value() >= 10, 5000);
        if (by_stop)
            form.button("Stop")->click();
        else
            ui().OPEN_COM_Command->click();
        QVERIFY(!window_->session().surveying());
        QCOMPARE(form.text("survey_outcome"), outcome);
        QVERIFY(form.bar()->value() < 247);
        QCOMPARE(form.drives()->rowCount(), 3);
        QVERIFY(!form.button("Stop")->isEnabled());
        QVERIFY(form.button("Start")->isEnabled());
        QVERIFY(ui().Command_modbus_send->isEnabled());
        if (by_stop)
            QCOMPARE(next_poll_address(), 1);
    }

    // Through the menu, with the values held still: the window looks as it
    // did once the dialog has closed.
    void window_unchanged_after_the_dialog()
    {
        QVERIFY(start_window());
        ui().Check_begin_read_modbus->setChecked(false);
        // Held still once the last poll's answer, if any, has been shown.
        QSignalSpy ticks(&window_->session(), &DriveSession::ticked);
        QVERIFY(QTest::qWaitFor([&ticks] { return ticks.size() >= 3; }, 5000));
        const QImage before = window_->grab().toImage();
        QVERIFY(ticks.wait(5000));
        QCOMPARE(window_->grab().toImage(), before);
        QStringList items;
        QString outcome;
        work_next_menu(&items, "Survey the bus…");
        work_next_dialog([this, &outcome](QWidget *w) {
            auto *dialog = qobject_cast<SurveyDialog *>(w);
            if (!dialog)
                return;
            connect(&window_->session(), &DriveSession::surveyFinished, dialog, [dialog, &outcome] {
                outcome = dialog->findChild<QLabel *>("survey_outcome")->text();
                QTimer::singleShot(0, dialog, &QDialog::reject);
            });
            SurveyForm(*dialog).start("1", "8");
        });
        open_menu();
        QCOMPARE(outcome, QString("Survey done: 3 drives answered."));
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(window_->grab().toImage(), before);
    }
};

QTEST_MAIN(TestWindowSurvey)
#include "tst_window_survey.moc"
