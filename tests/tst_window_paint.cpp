#include "drive_answer.h"
#include "window_rig.h"

#include <QLabel>
#include <QScreen>
#include <QtTest>

// The window repaints only what changed: the chart sends a segment's box, and
// rewritten labels are filled with the colour behind them so that the frames
// are not repainted. Neither may change a pixel.
class TestWindowPaint : public QObject
{
    Q_OBJECT
private:
    static QVector<int> answer_registers(int i)
    {
        return registers_with({{0, i % 2}, {1, 5}, {2, 1500 + i}, {10, 1}, {11, 1}, {12, 40000 + 997 * i},
                               {15, (2000 * i) % 30000}, {16, (30 * i) % 65536}, {17, 7800 + i},
                               {18, 300 + i % 7}, {19, 327 * (i % 50)}, {20, i % 3}, {22, 0xFFFF - i}});
    }
    static QImage as_rgb32(const QImage &image) { return image.convertToFormat(QImage::Format_RGB32); }

private slots:
    void shown_pixels_match_a_full_paint()
    {
        WindowRig rig;
        rig->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QCoreApplication::processEvents();
        QVERIFY(rig.ui().Label_motor_I->autoFillBackground());
        rig.idle();
        // Past the end of one sweep, so that a wrap repaints the whole chart once.
        for (int i = 0; i < 95; ++i) {
            rig.answer(drive_answer(answer_registers(i)));
            rig.idle();
            if (i % 10 == 9)
                rig.tick();
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        const QImage shown = as_rgb32(rig->screen()->grabWindow(rig->winId()).toImage());
        const QImage full = as_rgb32(rig->grab().toImage());
        QCOMPARE(shown.size(), full.size());
        QVERIFY(shown == full);
    }

    void filled_labels_look_transparent()
    {
        WindowRig rig;
        QCoreApplication::processEvents();
        rig.idle();
        rig.answer(drive_answer(answer_registers(41)));
        rig.tick();
        const QImage filled = as_rgb32(rig->grab().toImage());
        int was_filled = 0;
        for (QLabel *label : rig->findChildren<QLabel *>()) {
            if (label->autoFillBackground() && label->objectName() != "Label_x_max" && label->objectName() != "Label_y_max") {
                label->setAutoFillBackground(false);
                ++was_filled;
            }
        }
        QVERIFY(was_filled > 20);
        QVERIFY(as_rgb32(rig->grab().toImage()) == filled);
    }

    // Values shown stale change only their text colour, and live again they
    // are the designed pixels: every label as before, pixel for pixel.
    void live_again_looks_as_designed()
    {
        WindowRig rig;
        rig->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QCoreApplication::processEvents();
        const QByteArray answer = drive_answer(answer_registers(41));
        rig.answer(answer);
        rig.tick();
        QCoreApplication::processEvents();
        const QList<QLabel *> labels = rig->findChildren<QLabel *>();
        QList<QImage> live;
        for (QLabel *label : labels)
            live << as_rgb32(label->grab().toImage());

        for (int i = 0; i < 4; ++i)
            rig.tick(); // silent
        QCoreApplication::processEvents();
        int greyed = 0;
        for (int i = 0; i < labels.size(); ++i)
            greyed += as_rgb32(labels[i]->grab().toImage()) != live[i];
        // The 25 values, the 6 texts that explain them, the gear's stroke,
        // and the warning's new text.
        QCOMPARE(greyed, 33);

        rig.answer(answer);
        rig.tick();
        QCoreApplication::processEvents();
        for (int i = 0; i < labels.size(); ++i)
            QVERIFY2(as_rgb32(labels[i]->grab().toImage()) == live[i], qPrintable(labels[i]->objectName()));
    }
};

QTEST_MAIN(TestWindowPaint)
#include "tst_window_paint.moc"
