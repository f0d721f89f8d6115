#include "drive_answer.h"
#include "kestrune_v5_2.h"
#include "parameter_file.h"
#include "parameter_session.h"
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

#include <deque>
#include <functional>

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

} // namespace

// The "modbus data" frame's parameter menu, on the real window polling the
// simulator, its dialogs worked as an operator works them.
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
        QCOMPARE(frame(window)->toolTip(),
                 QString("Right-click for Save parameters…, Compare with file… and Restore parameters…"));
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
        QCOMPARE(items, QStringList({"Save parameters…", "Compare with file…", "Restore parameters…"}));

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
        SimulatedDrive drive;
        QVERIFY(drive.ready());
        qputenv("KESTRUNE_COM1", drive.link.toLocal8Bit());
        Kestrune_v5_2 window;
        window.show();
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
        const QString changed = folder.filePath("changed.ini");
        QFile out(changed);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
        out.close();

        ui.Combo_send_type->setCurrentIndex(3);
        ui.Text_send_data->setText("123");
        QStringList table;
        QString end;
        DialogHand restore({menu_item("Restore parameters…"), choose_file(changed), press("Restore", nullptr, &table),
                            press("Not now", &end)});
        open_menu(window);
        QTRY_VERIFY_WITH_TIMEOUT(restore.done(), 20000);
        QCOMPARE(table.value(0), QString("speed|2|1400|1500|differs"));
        QCOMPARE(table.value(1), QString("acceleration|3|1000|1000|"));
        QVERIFY2(end.startsWith("Restored 1 parameter, echoed by the drive and read back:\n"
                                "• \"speed\" (register 2): 1500 → 1400"),
                 qPrintable(end));
        QVERIFY(end.contains("Write \"save\" (register 20) now"));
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
};

QTEST_MAIN(TestWindowParameters)
#include "tst_window_parameters.moc"
