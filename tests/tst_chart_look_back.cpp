#include "drive_answer.h"
#include "output_stop_mark.h"
#include "window_rig.h"

#include <QClipboard>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolTip>
#include <QWheelEvent>
#include <QtTest>

// Pause, look back, the point under the mouse and the chart's pictures, on
// the real window's chart (ChartPicture), fed answers through its port.
class TestChartLookBack : public QObject
{
    Q_OBJECT
private:
    // Every answer differs on all four channels, so that a step drawn from
    // the wrong sample shows.
    static QByteArray answer(int i)
    {
        return drive_answer(registers_with({{15, (700 * i) % 30000}, {16, (1300 * i + 5000) % 65536},
                                            {17, 7800 + 37 * (i % 90)}, {19, (2100 * i) % 32000}}));
    }
    static void feed(WindowRig &rig, int from, int to)
    {
        for (int i = from; i < to; ++i) {
            rig.answer(answer(i));
            rig.idle();
        }
    }
    static QImage chart_image(WindowRig &rig) { return rig.ui().Pic1->image(); }

private slots:
    // While paused the window goes on polling and showing, the chart stands
    // still and says so; resuming draws the sweep as if it had never stopped.
    void pause_and_resume()
    {
        WindowRig twin;
        feed(twin, 0, 130);
        const QImage never_paused = chart_image(twin);

        WindowRig rig;
        rig->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        feed(rig, 0, 60);
        rig.ui().Pic1->setFocus();
        QTest::keyClick(rig.ui().Pic1, Qt::Key_Space);
        QVERIFY(rig.in().look_back().paused());
        QVERIFY(rig.ui().Pic1->note().startsWith("Paused at "));
        const QImage stopped = chart_image(rig);
        QVERIFY(!rig.tick().isEmpty()); // polling goes on
        feed(rig, 60, 130);             // past a wrap of the live sweep
        QCOMPARE(chart_image(rig), stopped);
        QCOMPARE(rig.ui().Label_motor_speed_current->text(), twin.ui().Label_motor_speed_current->text());
        // The note is drawn over the picture, not into it.
        QVERIFY(rig.ui().Pic1->grab().toImage().convertToFormat(QImage::Format_RGB32) != stopped);

        QTest::keyClick(rig.ui().Pic1, Qt::Key_Space);
        QVERIFY(!rig.in().look_back().paused());
        QVERIFY(rig.ui().Pic1->note().isEmpty());
        QCOMPARE(chart_image(rig), never_paused);
        feed(rig, 130, 140);
        feed(twin, 130, 140);
        QCOMPARE(chart_image(rig), chart_image(twin));
    }

    // A space typed into a box or pressed on a focused button does what it
    // always did; only the chart, once clicked, takes it.
    void space_elsewhere_is_not_taken()
    {
        WindowRig rig;
        rig->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        rig.ui().Text_send_data->setFocus();
        QTest::keyClick(rig.ui().Text_send_data, Qt::Key_Space);
        QCOMPARE(rig.ui().Text_send_data->text().right(1), QString(" "));
        QVERIFY(!rig.in().look_back().paused());
        const QString open_text = rig.ui().OPEN_COM_Command->text();
        rig.ui().OPEN_COM_Command->setFocus();
        QTest::keyClick(rig.ui().OPEN_COM_Command, Qt::Key_Space);
        QVERIFY(!rig.in().look_back().paused());
        QVERIFY(rig.ui().OPEN_COM_Command->text() != open_text); // the button took it: the port closed
        QTest::mouseClick(rig.ui().Pic1, Qt::LeftButton, {}, QPoint(100, 100));
        QCOMPARE(QApplication::focusWidget(), rig.ui().Pic1);
        QTest::keyClick(rig.ui().Pic1, Qt::Key_Space);
        QVERIFY(rig.in().look_back().paused());
    }

    // Looking back draws pages of one sweep in the chart's own drawing: a page
    // that ends where a live sweep ended is that sweep's picture, pixel for pixel.
    void look_back_pages_look_as_live()
    {
        WindowRig rig;
        // 88 steps to a sweep for the poll's 52-byte answers: serials 88..175
        // are the second sweep.
        feed(rig, 0, 176);
        const QImage second_sweep = chart_image(rig);
        feed(rig, 176, 206);
        QTest::keyClick(rig.ui().Pic1, Qt::Key_Left); // not paused: nothing
        QCOMPARE(rig.in().look_back().samplesBack(), 0);
        rig.in().look_back().pause();
        const QImage stopped = chart_image(rig);
        QTest::keyClick(rig.ui().Pic1, Qt::Key_Left);
        QCOMPARE(rig.in().look_back().samplesBack(), 10);
        QWheelEvent wheel(QPointF(50, 50), rig.ui().Pic1->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, 240),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(rig.ui().Pic1, &wheel);
        QCOMPARE(rig.in().look_back().samplesBack(), 30);
        // A touchpad's small turns add up to a notch, either way.
        auto turn = [&](int delta) {
            QWheelEvent small(QPointF(50, 50), rig.ui().Pic1->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(rig.ui().Pic1, &small);
            return rig.in().look_back().samplesBack();
        };
        QCOMPARE(turn(-50), 30);
        QCOMPARE(turn(-50), 30);
        QCOMPARE(turn(-20), 20);
        QCOMPARE(turn(100), 20);
        QCOMPARE(turn(20), 30);
        QCOMPARE(chart_image(rig), second_sweep);
        QVERIFY(rig.ui().Pic1->note().contains("before the stop"));
        // The picture at the stop stays what it was while the window goes on.
        feed(rig, 206, 220);
        QTest::keyClick(rig.ui().Pic1, Qt::Key_Home);
        QCOMPARE(rig.in().look_back().samplesBack(), 205 - 87); // the oldest page starts at the first answer
        QTest::keyClick(rig.ui().Pic1, Qt::Key_PageUp);
        QCOMPARE(rig.in().look_back().samplesBack(), 205 - 87);
        QTest::keyClick(rig.ui().Pic1, Qt::Key_End);
        QCOMPARE(rig.in().look_back().samplesBack(), 0);
        QCOMPARE(chart_image(rig), stopped);
    }

    // The tooltip of a point: the sample's time and its four values as the
    // labels showed them, with names, units and trace colours.
    void tooltip_reads_a_point()
    {
        WindowRig rig;
        rig->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        feed(rig, 0, 20);
        const QString current = rig.ui().Label_motor_I->text();
        const QString speed = rig.ui().Label_motor_speed_current->text();
        const QString pwm = rig.ui().Label_motor_pwm->text();
        const QString volts = rig.ui().Label_motor_V->text();
        ChartPicture *pic = rig.ui().Pic1;
        // The last sample sits at step 20: x(20) = 130 of 648 pixels.
        const QPoint at(130, 200);
        QHelpEvent hover(QEvent::ToolTip, at, pic->mapToGlobal(at));
        QApplication::sendEvent(pic, &hover);
        const QString text = QToolTip::text();
        QVERIFY2(text.contains(QDate::currentDate().toString("yyyy-MM-dd")), qPrintable(text));
        for (const QString &part : {QString("olive</td><td>current</td><td align=\"right\">%1</td><td>A<").arg(current),
                                    QString("purple</td><td>PWM</td><td align=\"right\">%1</td><td>%<").arg(pwm),
                                    QString("teal</td><td>speed</td><td align=\"right\">%1</td><td>r/min<").arg(speed),
                                    QString("grey, solid</td><td>voltage</td><td align=\"right\">%1</td><td>V<").arg(volts)})
            QVERIFY2(text.contains(part), qPrintable(part + " in " + text));
        // The step before shows the answer before; past the last one, nothing.
        QVERIFY(rig.in().look_back().toolTipAt(QPoint(124, 10)) != rig.in().look_back().toolTipAt(at));
        QVERIFY(rig.in().look_back().toolTipAt(QPoint(200, 200)).isEmpty());
        QHelpEvent past(QEvent::ToolTip, QPoint(300, 200), pic->mapToGlobal(QPoint(300, 200)));
        QApplication::sendEvent(pic, &past);
        QTRY_VERIFY(!QToolTip::isVisible());
    }

    void pictures_and_menu()
    {
        WindowRig rig;
        feed(rig, 0, 30);
        ChartLookBack &look_back = rig.in().look_back();
        QTemporaryDir dir;
        const QString path = dir.filePath(look_back.pictureName());
        QVERIFY(path.endsWith(".png") && path.contains("kestrune-chart-"));
        QString error;
        OutputStopMark mark(rig.window.get());
        const QString designed = rig.window->windowTitle();
        QVERIFY2(look_back.savePicture(path, &error), qPrintable(error));
        // The chart as drawn on top, and a caption below it.
        const QImage saved = QImage(path).convertToFormat(QImage::Format_RGB32);
        const QImage chart = chart_image(rig);
        QCOMPARE(saved.width(), chart.width());
        QVERIFY(saved.height() > chart.height() + 4 * QFontMetrics(rig.ui().Pic1->font()).height());
        QCOMPARE(saved.copy(0, 0, chart.width(), chart.height()), chart);
        QCOMPARE(saved, look_back.captionedPicture());
        // Each channel's line of the caption is marked in its trace's colour.
        QSet<QRgb> caption_colours;
        for (int y = chart.height(); y < saved.height(); ++y)
            for (int x = 0; x < saved.width(); ++x)
                caption_colours << (saved.pixel(x, y) & 0xFFFFFF);
        for (const Rgb c : WaveformChart::channel_colour)
            QVERIFY(caption_colours.contains(qRgb(c.r, c.g, c.b) & 0xFFFFFF));
        const QStringList caption = look_back.caption();
        QCOMPARE(caption.size(), 5);
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} to \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                    "\\(\\d+\\.\\d s\\)$").match(caption[0]).hasMatch(), qPrintable(caption[0]));
        QCOMPARE(caption.mid(1), QStringList({"current (olive trace), A: top +16.4, bottom \u221216.4, 4.1 per grid row",
                                              "PWM (purple trace), %: top +100.2, bottom \u2212100.2, 25.1 per grid row",
                                              "speed (teal trace), r/min: top +3276.7, bottom \u22123276.7, 819.2 per grid row",
                                              "voltage (grey trace), V: top +100.2, bottom \u2212100.2, 25.1 per grid row"}));
        QTRY_COMPARE(rig.window->windowTitle(), designed + " \u2014 picture saved to " + QFileInfo(path).absoluteFilePath());

        // A picture that cannot be written leaves the one there as it was.
        QVERIFY(!look_back.savePicture(dir.filePath("missing/chart.png"), &error));
        QVERIFY2(error.contains("cannot write " + dir.filePath("missing/chart.png") + ": No such file or directory"),
                 qPrintable(error));
        QVERIFY(!look_back.savePicture(dir.path(), &error));
        QCOMPARE(error, dir.path() + " is a folder, not a file");

        look_back.copyPicture();
        QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), look_back.captionedPicture());

        auto menu = look_back.contextMenu(rig.window.get());
        QStringList texts;
        for (QAction *action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, QStringList({"Pause\tSpace", "", "Save picture…", "Copy picture"}));
        menu->actions().first()->trigger();
        QVERIFY(look_back.paused());
        QCOMPARE(look_back.contextMenu(rig.window.get())->actions().first()->text(), QString("Resume\tSpace"));
    }
};

QTEST_MAIN(TestChartLookBack)
#include "tst_chart_look_back.moc"
