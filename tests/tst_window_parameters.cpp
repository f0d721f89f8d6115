#include "drive_answer.h"
#include "kestrune_v5_2.h"
#include "output_sink.h"
#include "parameter_file.h"
#include "parameter_session.h"
#include "quit_on_signals.h"
#include "window_rig.h"
#include "simulated_drive.h"
#include "window_test_access.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QtTest>

#include <memory>

#include <csignal>
#include <deque>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Works the dialogs that the window opens, one after another, as a person
// would: each step waits for a dialog it knows, and does its part.
class DialogHand : public QObject
{
public:
    using Step = std::function<bool(QWidget *)>;  // true once it has dealt with the widget
    explicit DialogHand(std::initializer_list<Step> steps) : steps_(steps)
    {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget *w = QApplication::activePopupWidget();
            if (!w)
                w = QApplication::activeModalWidget();
            if (w && w != last_ && !steps_.empty() && steps_.front()(w)) {
                last_ = w;
                steps_.pop_front();
                seen << w->metaObject()->className();
            }
        });
        timer_.start();
    }
    bool done() const { return steps_.empty(); }
    QStringList seen;

private:
    std::deque<Step> steps_;
    QTimer timer_;
    // Guarded: a new dialog may take the place of one destroyed.
    QPointer<QWidget> last_;
};

DialogHand::Step menu_item(const QString &text)
{
    return [text](QWidget *w) {
        auto *menu = qobject_cast<QMenu *>(w);
        if (!menu)
            return false;
        for (QAction *action : menu->actions())
            if (action->text() == text) {
                // As chosen with the keyboard: the menu closes, then the item runs.
                QTimer::singleShot(0, menu, [menu, action] {
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                });
                return true;
            }
        return false;
    };
}
DialogHand::Step choose_file(const QString &path, QString *folder_shown = nullptr)
{
    return [path, folder_shown](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (!dialog)
            return false;
        if (folder_shown)
            *folder_shown = dialog->directory().absolutePath();
        // Typed into the name box, as a person does; the dialog's own first
        // choice, filled in while its folder loads, must not win.
        QTimer::singleShot(100, dialog, [dialog, path] {
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        return true;
    };
}
// Several files of one folder, named in the name box as the dialog quotes them.
DialogHand::Step choose_files(const QString &folder, const QStringList &names)
{
    return [folder, names](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (!dialog)
            return false;
        QTimer::singleShot(100, dialog, [dialog, folder, names] {
            dialog->setDirectory(folder);
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText("\"" + names.join("\" \"") + "\"");
            QMetaObject::invokeMethod(dialog, "accept");
        });
        return true;
    };
}

// A message box or dialog: its text is kept, and the button with `button` pressed.
DialogHand::Step press(const QString &button, QString *text = nullptr, QStringList *table = nullptr)
{
    return [button, text, table](QWidget *w) {
        if (qobject_cast<QFileDialog *>(w) || qobject_cast<QProgressDialog *>(w) || qobject_cast<QMenu *>(w)
            || !qobject_cast<QDialog *>(w))
            return false;
        if (text) {
            if (auto *box = qobject_cast<QMessageBox *>(w))
                *text = box->text();
        }
        if (table) {
            if (auto *t = w->findChild<QTableWidget *>(QStringLiteral("comparison")))
                for (int r = 0; r < t->rowCount(); ++r) {
                    QStringList cells;
                    for (int c = 0; c < t->columnCount(); ++c)
                        cells << t->item(r, c)->text();
                    *table << cells.join('|');
                }
        }
        for (QPushButton *b : w->findChildren<QPushButton *>())
            if (b->text().remove('&') == button) {
                QTimer::singleShot(0, b, &QPushButton::click);
                return true;
            }
        return false;
    };
}

// The question after a restore, answered with Enter: its text and the
// buttons that Enter and Escape press are kept.
DialogHand::Step press_enter(QString *text, QString *enter, QString *escape)
{
    return [text, enter, escape](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box)
            return false;
        *text = box->text();
        for (QPushButton *b : box->findChildren<QPushButton *>())
            if (b->isDefault())
                *enter = b->text();
        if (box->escapeButton())
            *escape = qobject_cast<QAbstractButton *>(box->escapeButton())->text();
        QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Return); });
        return true;
    };
}

// The registers the simulator's answer log shows echoed writes of.
QList<int> echoed_registers(const QString &answer_log)
{
    QList<int> registers;
    QFile file(answer_log);
    if (!file.open(QIODevice::ReadOnly))
        return registers;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        const QStringList fields = line.split(' ');
        if (fields.size() == 3 && fields[1] == "ok" && fields[2].mid(2, 2) == "06")
            registers << fields[2].mid(4, 4).toInt(nullptr, 16);
    }
    return registers;
}

// A parameter file of the simulator's values as it starts, but for `changes`
// ({index into the parameters, value}).
QString factory_file_with(const QString &folder, std::initializer_list<std::pair<int, int>> changes)
{
    modbus::ParameterFile file;
    file.values = {1500, 1000, 0, 300, 20, 200, 327, 1, 1, 1, 5, 0};
    for (auto [index, value] : changes)
        file.values[index] = std::uint16_t(value);
    const QString path = QDir(folder).filePath("p.ini");
    QFile out(path);
    const std::string text = modbus::write_parameter_file(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(text.data(), qint64(text.size())) != qint64(text.size()))
        return {};
    return path;
}

// Standard error into a file for as long as it lives.
class CapturedStandardError
{
public:
    CapturedStandardError()
    {
        file_.open();
        kept_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~CapturedStandardError() { release(); }
    QString release()
    {
        if (kept_ >= 0) {
            OutputSink::standard_error().flush();
            ::dup2(kept_, STDERR_FILENO);
            ::close(kept_);
            kept_ = -1;
        }
        file_.seek(0);
        return QString::fromUtf8(file_.readAll());
    }

private:
    QTemporaryFile file_;
    int kept_ = -1;
};

} // namespace

// The "modbus data" frame's parameter menu, on the real window polling the
// simulator, its dialogs worked as an operator works them.
// The window shown on com1 against a simulated drive started with `options`.
struct WindowOnDrive {
    explicit WindowOnDrive(const QStringList &options = {}) : drive(options)
    {
        if (!drive.ready())
            return;
        qputenv("KESTRUNE_COM1", drive.link.toLocal8Bit());
        window = std::make_unique<Kestrune_v5_2>();
        window->show();
    }
    SimulatedDrive drive;
    std::unique_ptr<Kestrune_v5_2> window;
};

class TestWindowParameters : public QObject
{
    Q_OBJECT

    QTemporaryDir config_;
    QWidget *frame(Kestrune_v5_2 &w) { return WindowTestAccess(w).form().Frame3; }
    void open_menu(Kestrune_v5_2 &w) { emit frame(w)->customContextMenuRequested(QPoint(20, 20)); }
    bool running(Kestrune_v5_2 &w)
    {
        return QTest::qWaitFor([&w] { return WindowTestAccess(w).form().Label_waring_code_note->text() == "runing"; },
                               10000);
    }

private slots:
    void initTestCase()
    {
        // The remembered folder goes to a settings file of the test's own.
        qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
        QStandardPaths::setTestModeEnabled(true);
    }

    void frame_offers_the_menu()
    {
        qputenv("KESTRUNE_COM1", "/nonexistent/kestrune-tty");
        Kestrune_v5_2 window;
        QCOMPARE(frame(window)->toolTip(), QString("Right-click for Save parameters…, Compare with file…, Restore "
                                                   "parameters… and Survey the bus…"));
        QCOMPARE(frame(window)->contextMenuPolicy(), Qt::CustomContextMenu);
        QStringList items;
        DialogHand hand({[&items](QWidget *w) {
            auto *menu = qobject_cast<QMenu *>(w);
            if (!menu)
                return false;
            for (QAction *a : menu->actions())
                items << a->text();
            menu->close();
            return true;
        }});
        open_menu(window);
        QCOMPARE(items, QStringList({"Save parameters…", "Compare with file…", "Restore parameters…", "",
                                     "Survey the bus…"}));

        // With no answer from the drive nothing is saved, and the box says why.
        QString text;
        DialogHand refuse({menu_item("Save parameters…"), press("OK", &text)});
        open_menu(window);
        QTRY_VERIFY(refuse.done());
        QCOMPARE(text, QString("Nothing saved: no answer from the drive yet."));
    }

    // The values are the drive's only while its last answer is fresh: no
    // older than one read cycle plus the byte timeout.
    void snapshot_goes_stale()
    {
        WindowRig rig;
        auto *session = rig->findChild<ParameterSession *>();
        QVERIFY(session);
        rig.idle();
        rig.tick();
        rig.answer(drive_answer(registers_with({{2, 1500}, {7, 200}, {25, 9}})));
        const auto fresh = session->snapshot();
        QVERIFY2(fresh.values, qPrintable(fresh.why_not));
        QCOMPARE(int((*fresh.values)[0]), 1500);
        QCOMPARE(int((*fresh.values)[11]), 9);
        QCOMPARE(fresh.address, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!session->snapshot().values, 5000);
        const QString why = session->snapshot().why_not;
        QVERIFY2(why.contains(QRegularExpression("^the drive's last answer is [0-9]+ ms old, more than one read cycle "
                                                 "\\(50 ms\\) plus the byte timeout \\(50 ms\\)")),
                 qPrintable(why));
    }

    // Save into the folder used last, then restore a changed file: the
    // comparison, one question, every write checked, "save" offered apart.
    void save_then_restore()
    {
        QTemporaryDir logs;
        const QString log = logs.filePath("answers.log");
        WindowOnDrive on_drive({"--answer-log", log});
        QVERIFY(on_drive.drive.ready());
        Kestrune_v5_2 &window = *on_drive.window;
        auto &ui = WindowTestAccess(window).form();
        QVERIFY(running(window));
        QTemporaryDir folder;
        QSettings("kestrune", "kestrune").setValue("parameter files/folder", folder.path());

        const QString saved = folder.filePath("drive.ini");
        QString shown_folder;
        QString text;
        DialogHand save({menu_item("Save parameters…"), choose_file(saved, &shown_folder), press("OK", &text)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(save.done(), 10000);
        QCOMPARE(shown_folder, QDir(folder.path()).absolutePath());
        QVERIFY2(text.startsWith("Saved the 12 parameters of the drive at address 1"), qPrintable(text));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray content = file.readAll();
        file.close();
        QVERIFY(modbus::read_parameter_file(content.toStdString()).file);

        content.replace("speed = register 2, value 1500", "speed = register 2, value 1400");
        content.replace("position Kp = register 7, value 200", "position Kp = register 7, value 250");
        const QString changed = folder.filePath("changed.ini");
        QFile out(changed);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
        out.close();

        ui.Combo_send_type->setCurrentIndex(3);
        ui.Text_send_data->setText("123");
        // The hint under Send names the parameter each write goes out for.
        QStringList hints;
        connect(&window, &Kestrune_v5_2::frameSent, &window, [&](const QByteArray &frame, bool) {
            if (frame.size() > 3 && frame[1] == char(0x06))
                hints << QString::number(quint8(frame[3])) + ": " + ui.Label_send_note->text();
        });
        QStringList table;
        QString end;
        QString enter;
        QString escape;
        DialogHand restore({menu_item("Restore parameters…"), choose_file(changed), press("Restore", nullptr, &table),
                            press_enter(&end, &enter, &escape)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(restore.done(), 20000);
        QCOMPARE(table.value(0), QString("speed|2|1400|1500|differs"));
        QCOMPARE(table.value(1), QString("acceleration|3|1000|1000|"));
        QVERIFY2(end.startsWith("Restored 2 parameters, each echoed by the drive and read back:\n"
                                "• \"speed\" (register 2): 1500 → 1400\n"
                                "• \"position Kp\" (register 7): 200 → 250"),
                 qPrintable(end));
        QVERIFY(end.contains("Write \"save\" (register 20) now"));
        QCOMPARE(hints, QStringList({"2: motor speed ,unit is r/min", "7: position loop KP, range is 1~5000"}));
        // Enter and Escape leave the drive's permanent memory alone.
        QCOMPARE(enter, QString("Not now"));
        QCOMPARE(escape, QString("Not now"));
        QTest::qWait(3 * 50 + 100);
        QCOMPARE(echoed_registers(log), (QList<int>{2, 7}));
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(ui.Label_modbus_speed->text(), QString("1400"));
        // The Send box as the operator left it.
        QCOMPARE(ui.Combo_send_type->currentIndex(), 3);
        QCOMPARE(ui.Text_send_data->text(), QString("123"));
        QCOMPARE(QSettings("kestrune", "kestrune").value("parameter files/folder").toString(),
                 QDir(folder.path()).absolutePath());

        // Two files against each other.
        table.clear();
        DialogHand compare({menu_item("Compare with file…"), choose_files(folder.path(), {"drive.ini", "changed.ini"}),
                            press("Close", nullptr, &table)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(compare.done(), 10000);
        QCOMPARE(table.value(0), QString("speed|2|1500|1400|differs"));
        QCOMPARE(table.value(5), QString("position Kp|7|200|250|differs"));
        QCOMPARE(table.size(), modbus::parameter_count);

        // A file that fails a check writes nothing and names its line.
        content.replace("value 1000", "value 99999");
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
        out.close();
        DialogHand refuse({menu_item("Restore parameters…"), choose_file(changed), press("OK", &text)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(refuse.done(), 10000);
        QVERIFY2(text.startsWith("Nothing written: changed.ini, line 12: value 99999 is out of the register's range"),
                 qPrintable(text));
    }

    // "save" only over a drive that still matches the file: here the drive
    // changed after the restore (a write from the Send box while the question
    // is open), and what is offered is another comparison.
    void save_refused_over_a_changed_drive()
    {
        QTemporaryDir folder;
        const QString log = folder.filePath("answers.log");
        WindowOnDrive on_drive({"--answer-log", log});
        QVERIFY(on_drive.drive.ready());
        Kestrune_v5_2 &window = *on_drive.window;
        auto &ui = WindowTestAccess(window).form();
        QVERIFY(running(window));
        const QString file = factory_file_with(folder.path(), {{0, 1400}});
        QString refusal;
        QStringList table;
        DialogHand restore({menu_item("Restore parameters…"), choose_file(file), press("Restore"),
                            [&ui](QWidget *w) {
                                auto *box = qobject_cast<QMessageBox *>(w);
                                if (!box)
                                    return false;
                                ui.Combo_send_type->setCurrentIndex(modbus::kind_speed);
                                ui.Text_send_data->setText("1300");
                                ui.Command_modbus_send->click();
                                return press("Write \"save\"")(w);
                            },
                            press("Compare again", &refusal), press("Close", nullptr, &table)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(restore.done(), 20000);
        QCOMPARE(refusal, QString("\"save\" not written: the drive differs from the file in 1 parameter:\n"
                                  "  \"speed\" (register 2): drive 1300, file 1400."));
        QCOMPARE(table.value(0), QString("speed|2|1400|1300|differs"));
        QCOMPARE(echoed_registers(log), (QList<int>{2, 2}));
    }

    // A write whose echo comes after its read cycle may have been carried
    // out: the dialog says so, and what the drive holds when read again.
    void late_echo_may_have_been_written()
    {
        QTemporaryDir folder;
        WindowOnDrive on_drive({"--turnaround", "80"});
        QVERIFY(on_drive.drive.ready());
        Kestrune_v5_2 &window = *on_drive.window;
        WindowTestAccess(window).form().Option_100ms->setChecked(true);
        QVERIFY(running(window));
        const QString file = factory_file_with(folder.path(), {{0, 1400}, {5, 250}});
        QString text;
        DialogHand restore({menu_item("Restore parameters…"), choose_file(file), press("Restore"), press("OK", &text)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(restore.done(), 20000);
        // Which write's echo is the first to come too late depends on when
        // the window has learnt the drive's turnaround.
        QVERIFY2(QRegularExpression("^Restore stopped at \"(speed|position Kp)\" \\(register [27], value (1400|250)\\): "
                                    "write unanswered")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        QVERIFY2(!text.contains("Nothing was written") && !text.contains("Nothing written"), qPrintable(text));
        QVERIFY2(QRegularExpression("\nMay have been written: \"(speed\" 1500 -> 1400|position Kp\" 200 -> 250)\\.\n"
                                    "The drive now holds: \"speed\" 1400, \"position Kp\" (200|250)\\.$")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
    }

    // A restore ended from outside it: by Stop, between two writes; by
    // SIGTERM to a window started as the operator starts it, which closes
    // with each write that went out on standard error and a non-zero exit.
    void restore_ended_from_outside_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Stop") << 0;
        QTest::newRow("SIGTERM") << 1;
        QTest::newRow("Start read unticked") << 2;
    }
    void restore_ended_from_outside()
    {
        QFETCH(int, how);
        const bool by_signal = how == 1;
        QTemporaryDir folder;
        WindowOnDrive on_drive;
        QVERIFY(on_drive.drive.ready());
        Kestrune_v5_2 &window = *on_drive.window;
        auto &ui = WindowTestAccess(window).form();
        ui.Option_1s->setChecked(true);
        QVERIFY(running(window));
        const QString file = factory_file_with(folder.path(), {{0, 1400}, {1, 900}, {5, 250}});
        QString text;
        // Once the first write has been read back, with the second one due or under way.
        const auto end_it = [&](QWidget *w) {
            auto *progress = qobject_cast<QProgressDialog *>(w);
            if (!progress || !progress->labelText().startsWith("Writing \"acceleration\""))
                return false;
            if (by_signal)
                ::kill(::getpid(), SIGTERM);
            else if (how == 2)
                QTimer::singleShot(0, ui.Check_begin_read_modbus, [&ui] { ui.Check_begin_read_modbus->setChecked(false); });
            else
                QTimer::singleShot(0, progress->findChild<QPushButton *>(), &QPushButton::click);
            return true;
        };
        // Writes and polls as they go out, to see that nothing the restore
        // pressed goes out after it has stopped.
        QList<QByteArray> sent;
        connect(&window, &Kestrune_v5_2::frameSent, &window, [&sent](const QByteArray &frame, bool on_line) {
            if (on_line)
                sent << frame;
        });
        // The hand looks again at a dialog it has passed over only once it changes.
        DialogHand restore({menu_item("Restore parameters…"), choose_file(file), press("Restore"), end_it,
                            press("OK", &text)});
        if (how == 2) {
            open_menu(window);
            QTRY_VERIFY_WITH_TIMEOUT(restore.done(), 30000);
            QVERIFY2(text.startsWith("Restore stopped before \"acceleration\""), qPrintable(text));
            QVERIFY2(text.contains("\n\nNothing after it was written."), qPrintable(text));
            // A Send still pending would go out at the next tick, ahead of any poll.
            const qsizetype stopped_at = sent.size();
            ui.Check_begin_read_modbus->setChecked(true);
            QTRY_VERIFY_WITH_TIMEOUT(sent.size() > stopped_at, 5000);
            QCOMPARE(int(quint8(sent[stopped_at][1])), 0x03);
            QVERIFY(ui.Command_modbus_send->isEnabled());
            QVERIFY2(ui.Text_send_data->toolTip().contains("the restore stopped"), qPrintable(ui.Text_send_data->toolTip()));
            return;
        }
        if (!by_signal) {
            open_menu(window);
            QTRY_VERIFY_WITH_TIMEOUT(restore.done(), 30000);
            QVERIFY2(text.startsWith("Restore stopped before \""), qPrintable(text));
            QVERIFY2(text.contains("): the operator stopped it.\n\nNothing after it was written.\nWritten: \"speed\" 1500 -> 1400"),
                     qPrintable(text));
            return;
        }
        QVERIFY(quit_on_signals(*qApp));
        CapturedStandardError err;
        QTimer::singleShot(0, &window, [this, &window] { open_menu(window); });
        QTimer watchdog;
        connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
        watchdog.start(30000);
        const int code = QApplication::exec();
        const QString said = err.release();
        QCOMPARE(code, 1);
        // "acceleration" is due, and may have gone out.
        QVERIFY2(said.contains("kestrune: restore interrupted; the writes that went out:\n"
                               "  \"speed\" (register 2): 1500 -> 1400, echoed and read back\n"),
                 qPrintable(said));
        QVERIFY2(!said.contains("position Kp"), qPrintable(said));
        QVERIFY2(said.contains("\nnothing after them was written\n"), qPrintable(said));
    }
};

QTEST_MAIN(TestWindowParameters)
#include "tst_window_parameters.moc"
