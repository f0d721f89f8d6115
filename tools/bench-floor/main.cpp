// Floor for the benchmark: what a Qt window must at least spend per poll to
// show one answer. The same window size and fonts as the tool, one Chinese
// caption, 25 value labels rewritten per tick (seven with a new number, as
// the drive's live values change), eight caption labels rewritten with the
// same text, and four chart segments drawn into a retained image.
//
//   kestrune-bench-floor [PERIOD_MS]     default 50 (20 Hz)

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

class Picture : public QWidget
{
public:
    explicit Picture(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(40, 16, 648, 401);
        image_ = QImage(size(), QImage::Format_RGB32);
        image_.fill(Qt::white);
    }

    void plot(const std::array<double, 4> &values)
    {
        static const QColor colours[4] = {{128, 128, 0}, {128, 0, 128}, {0, 128, 128}, {128, 128, 128}};
        if (x_ + step_ > width()) {
            image_.fill(Qt::white);
            x_ = 0;
            update();
        }
        QPainter painter(&image_);
        QRectF dirty;
        for (int k = 0; k < 4; ++k) {
            const QLineF line(x_, y_of(previous_[k]), x_ + step_, y_of(values[k]));
            painter.setPen(colours[k]);
            painter.drawLine(line);
            dirty |= QRectF(line.p1(), line.p2()).normalized();
            previous_[k] = values[k];
        }
        x_ += step_;
        update(dirty.toAlignedRect().adjusted(-1, -1, 1, 1));
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.drawImage(event->rect(), image_, event->rect());
    }

private:
    double y_of(double v) const { return height() / 2.0 - v * height() / 2.2; }

    QImage image_;
    std::array<double, 4> previous_{};
    double x_ = 0;
    double step_ = 648 / 100.0;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int period_ms = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 50;

    QWidget window;
    window.setWindowTitle(QStringLiteral("kestrune-bench-floor"));
    window.setFixedSize(950, 613);
    window.setFont(QFont(QStringLiteral("Nimbus Sans Narrow"), 8));

    auto *caption = new QLabel(QStringLiteral("波形显示"), &window);
    caption->setGeometry(0, 0, 60, 17);
    auto *picture = new Picture(&window);

    std::array<QLabel *, 25> values{};
    for (int i = 0; i < 25; ++i) {
        values[i] = new QLabel(QStringLiteral("0"), &window);
        values[i]->setGeometry(720 + (i / 17) * 110, 24 + (i % 17) * 24, 65, 17);
        QPalette palette = values[i]->palette();
        palette.setColor(QPalette::WindowText, QColor(128, 0, 0));
        values[i]->setPalette(palette);
    }
    std::array<QLabel *, 8> notes{};
    for (int i = 0; i < 8; ++i) {
        notes[i] = new QLabel(QStringLiteral("enable"), &window);
        notes[i]->setGeometry(20 + i * 110, 470, 100, 17);
    }

    int tick = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++tick;
        const double t = tick * period_ms / 1000.0;
        const std::array<double, 4> wave = {0.2 + 0.05 * std::sin(t * 7), 0.6 + 0.1 * std::sin(t * 3),
                                            0.7 * std::sin(t / 2), 0.35};
        for (int i = 0; i < 25; ++i)
            values[i]->setText(i < 7 ? QString::number(wave[i % 4] * 1000 + tick, 'f', 1) : QStringLiteral("300"));
        for (QLabel *note : notes)
            note->setText(QStringLiteral("enable"));
        picture->plot(wave);
    });
    timer.start(period_ms);

    window.show();
    return app.exec();
}
