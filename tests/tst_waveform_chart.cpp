#include "chart_picture.h"
#include "waveform_chart.h"

#include <QtTest>

// Records what the chart asks of its surface, so that coordinates can be
// checked exactly as handed over.
struct RecordingSurface : ChartSurface {
    struct Segment {
        float x1, y1, x2, y2;
        Rgb colour;
        LineStyle style;
    };
    float sw = 645, sh = 401;
    int clears = 0;
    LineStyle style = LineStyle::solid;
    QVector<Segment> lines;

    void Cls() override { ++clears, lines.clear(); }
    void setDrawWidth(int) override {}
    void setScalePixels() override {}
    void setDrawStyle(LineStyle s) override { style = s; }
    float ScaleWidth() const override { return sw; }
    float ScaleHeight() const override { return sh; }
    void Line(float x1, float y1, float x2, float y2, Rgb c) override { lines.append({x1, y1, x2, y2, c, style}); }
};

class TestWaveformChart : public QObject
{
    Q_OBJECT
private slots:
    void frame_is_grid_of_grey_lines()
    {
        RecordingSurface surface;
        WaveformChart chart(surface);
        chart.Chart_draw_frame();
        chart.Chart_draw_frame(); // the clear leaves one picture, not two
        QCOMPARE(surface.clears, 2);
        QCOMPARE(surface.lines.size(), 16);
        int dash_dot = 0, dotted = 0;
        for (const auto &l : surface.lines) {
            QVERIFY(l.colour == WaveformChart::grid_grey);
            dash_dot += l.style == LineStyle::dash_dot;
            dotted += l.style == LineStyle::dot;
        }
        QCOMPARE(dash_dot, 2);
        QCOMPARE(dotted, 14);
        // Odd width: the centre line sits on a half pixel, unrounded.
        QCOMPARE(surface.lines[1].x1, 322.5f);
        QCOMPARE(surface.lines[0].y1, 200.5f);
        QCOMPARE(surface.lines[2].y1, float((1 / 8.0) * 401));
        QCOMPARE(surface.lines[15].x1, float((9 / 10.0) * 645));
        QCOMPARE(surface.style, LineStyle::dot);
    }

    void axes_captions()
    {
        RecordingSurface surface;
        WaveformChart chart(surface);
        QStringList x(11), y(9);
        chart.Chart_set_axes([&](int i, const std::string &c) { x[i] = QString::fromStdString(c); },
                             [&](int j, const std::string &c) { y[j] = QString::fromStdString(c); });
        QCOMPARE(x.join(' '), "0 10 20 30 40 50 60 70 80 90 100");
        QCOMPARE(y.join(' '), "-8 -6 -4 -2 0 2 4 6 8");
        QCOMPARE(chart.chart_x_max, std::int16_t(100));
        QCOMPARE(chart.chart_y_min, -8.0f);
    }

    void x_ties_go_to_even_pixel()
    {
        RecordingSurface surface;
        surface.sw = 642;
        WaveformChart chart(surface);
        chart.chart_x_max = 100;
        QCOMPARE(chart.x_of(25), std::int16_t(160));
        QCOMPARE(chart.x_of(75), std::int16_t(482));
        QCOMPARE(chart.x_of(100), std::int16_t(642));
    }

    void y_extremes_data()
    {
        QTest::addColumn<int>("sample");
        QTest::addColumn<float>("y");
        QTest::newRow("bottom") << -32768 << 400.0f;
        QTest::newRow("centre") << 0 << 200.0f;
        QTest::newRow("top") << 32767 << float(400.0 / 65536);
        QTest::newRow("half up") << 16384 << 100.0f;
    }
    void y_extremes()
    {
        QFETCH(int, sample);
        QFETCH(float, y);
        RecordingSurface surface;
        surface.sh = 400;
        WaveformChart chart(surface);
        QCOMPARE(chart.y_of(static_cast<std::int16_t>(sample)), y);
    }

    void first_segment_starts_on_centre_line()
    {
        RecordingSurface surface;
        surface.sw = 640;
        surface.sh = 400;
        WaveformChart chart(surface);
        chart.chart_x_max = 100;
        chart.wave_1 = 16384;
        chart.wave_2 = -32768;
        chart.Chart_plot_sample(52);
        QCOMPARE(surface.lines.size(), 4);
        const auto &l = surface.lines[0];
        QCOMPARE(l.x1, 0.0f);
        QCOMPARE(l.y1, 200.0f);
        QCOMPARE(l.x2, 6.0f); // round(6.4)
        QCOMPARE(l.y2, 100.0f);
        QCOMPARE(surface.lines[1].y2, 400.0f);
        for (int k = 0; k < 4; ++k) {
            QVERIFY(surface.lines[k].colour == WaveformChart::channel_colour[k]);
            QCOMPARE(surface.lines[k].style, LineStyle::solid);
        }
        QCOMPARE(chart.prev_wave_1, std::int16_t(16384));
        QCOMPARE(chart.chart_x, std::int16_t(1));
    }

    void sweep_wraps_on_the_89th_answer()
    {
        RecordingSurface surface;
        WaveformChart chart(surface);
        chart.chart_x_max = 100;
        for (int call = 1; call <= 88; ++call) {
            chart.wave_3 = static_cast<std::int16_t>(call * 100);
            chart.Chart_plot_sample(52);
        }
        QCOMPARE(surface.clears, 0);
        QCOMPARE(surface.lines.last().x2, float(chart.x_of(88)));
        chart.wave_3 = 0;
        chart.Chart_plot_sample(52);
        QCOMPARE(surface.clears, 1);
        QCOMPARE(chart.chart_x, std::int16_t(1));
        // The new sweep starts at x = 0 from the values plotted last.
        const auto &speed = surface.lines[16 + 2];
        QCOMPARE(speed.x1, 0.0f);
        QCOMPARE(speed.y1, chart.y_of(8800));
        QCOMPARE(surface.lines.size(), 16 + 4);
    }

    void byte_count_moves_the_wrap()
    {
        RecordingSurface surface;
        WaveformChart chart(surface);
        chart.chart_x_max = 100;
        for (int call = 1; call <= 101; ++call)
            chart.Chart_plot_sample(0);
        QCOMPARE(surface.clears, 0);
        QCOMPARE(chart.chart_x, std::int16_t(101));
        chart.Chart_plot_sample(0);
        QCOMPARE(surface.clears, 1);
    }

    void picture_keeps_what_was_drawn()
    {
        ChartPicture picture;
        picture.resize(648, 401);
        WaveformChart chart(picture);
        chart.chart_x_max = 100;
        chart.Chart_draw_frame();
        const QImage &image = picture.image();
        QCOMPARE(image.size(), QSize(648, 401));
        // Vertical centre line (dash-dot) starts with a dash at the top.
        QCOMPARE(QColor(image.pixel(324, 1)), QColor(128, 128, 128));
        QCOMPARE(image.pixel(10, 10), ChartPicture::background);
        chart.wave_1 = 32767;
        chart.wave_2 = 32767;
        chart.wave_3 = 32767;
        chart.wave_4 = 32767;
        chart.Chart_plot_sample(52);
        // All four channels end at the top edge; the last drawn (voltage, grey) is on top.
        QCOMPARE(QColor(image.pixel(6, 0)), QColor(128, 128, 128));
        chart.Chart_draw_frame();
        QCOMPARE(picture.image().pixel(6, 0), ChartPicture::background);
    }
};

QTEST_MAIN(TestWaveformChart)
#include "tst_waveform_chart.moc"
