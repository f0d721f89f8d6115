#include "chart_look_back.h"

#include "remembered_folder.h"
#include "whole_file.h"

#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QImageWriter>
#include <QPainter>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

ChartLookBack::ChartLookBack(WaveformChart &chart, ChartPicture &picture, QObject *parent)
    : QObject(parent), chart_(chart), picture_(picture)
{
    picture_.installEventFilter(this);
}

ChartLookBack::~ChartLookBack() = default;

const ChartSample *ChartLookBack::bySerial(std::uint64_t serial) const
{
    if (kept_.empty() || serial < kept_.front().serial || serial > kept_.back().serial)
        return nullptr;
    return &kept_[static_cast<std::size_t>(serial - kept_.front().serial)];
}

void ChartLookBack::plot(std::int64_t time_ms, int utc_offset_s, std::int32_t rx_byte_count)
{
    ChartSample sample;
    sample.serial = next_serial_++;
    sample.time_ms = time_ms;
    sample.utc_offset_s = utc_offset_s;
    sample.wave = {chart_.wave_1, chart_.wave_2, chart_.wave_3, chart_.wave_4};
    sample.rx_byte_count = rx_byte_count;
    if (paused_) {
        chart_.Chart_skip_sample(rx_byte_count);
    } else {
        if (chart_.Chart_wraps(rx_byte_count)) {
            shown_.clear();
            // The first step of a sweep starts from the last sample of the one before.
            if (!kept_.empty())
                shown_.push_back({kept_.back().serial, 0});
        }
        chart_.Chart_plot_sample(rx_byte_count);
    }
    sample.chart_x = static_cast<std::int16_t>(chart_.chart_x - 1);
    if (!paused_)
        shown_.push_back({sample.serial, static_cast<std::int16_t>(sample.chart_x + 1)});
    kept_.push_back(sample);
    while (kept_.size() > kept_at_most || kept_.front().time_ms < time_ms - kept_ms)
        kept_.pop_front();
}

void ChartLookBack::pause()
{
    if (paused_)
        return;
    paused_ = true;
    stopped_image_ = picture_.image();
    stopped_shown_ = shown_;
    stopped_at_.reset();
    if (!kept_.empty())
        stopped_at_ = kept_.back().serial;
    back_ = 0;
    updateNote();
    emit pausedChanged(true);
}

void ChartLookBack::resume()
{
    if (!paused_)
        return;
    paused_ = false;
    back_ = 0;
    if (kept_.empty()) {
        picture_.showImage(stopped_image_);
        shown_ = stopped_shown_;
    } else {
        // The sweep as it stands now, drawn as the live chart would have drawn it.
        std::size_t first = kept_.size() - 1;
        while (first > 0 && kept_[first].chart_x != 0)
            --first;
        chart_.Chart_draw_frame();
        shown_.clear();
        std::array<std::int16_t, 4> before{};
        if (first > 0) {
            before = kept_[first - 1].wave;
            shown_.push_back({kept_[first - 1].serial, 0});
        } else if (kept_.front().serial != 0) {
            before = kept_.front().wave;
        }
        chart_.prev_wave_1 = before[0];
        chart_.prev_wave_2 = before[1];
        chart_.prev_wave_3 = before[2];
        chart_.prev_wave_4 = before[3];
        for (std::size_t i = first; i < kept_.size(); ++i) {
            const ChartSample &s = kept_[i];
            chart_.wave_1 = s.wave[0];
            chart_.wave_2 = s.wave[1];
            chart_.wave_3 = s.wave[2];
            chart_.wave_4 = s.wave[3];
            chart_.chart_x = s.chart_x;
            chart_.Chart_draw_step();
            shown_.push_back({s.serial, static_cast<std::int16_t>(s.chart_x + 1)});
        }
    }
    stopped_image_ = QImage();
    stopped_shown_.clear();
    updateNote();
    emit pausedChanged(false);
}

int ChartLookBack::maxBack() const
{
    if (!stopped_at_ || kept_.empty())
        return 0;
    const std::uint64_t oldest = kept_.front().serial;
    const int steps = chart_.Chart_steps_per_sweep(kept_.back().rx_byte_count);
    if (*stopped_at_ < oldest + std::uint64_t(steps - 1))
        return 0;
    return static_cast<int>(*stopped_at_ - (oldest + std::uint64_t(steps - 1)));
}

void ChartLookBack::scroll(int samples)
{
    if (!paused_)
        return;
    const int back = std::clamp(back_ - samples, 0, maxBack());
    if (back == back_)
        return;
    back_ = back;
    if (back_ == 0) {
        picture_.showImage(stopped_image_);
        shown_ = stopped_shown_;
    } else {
        showPage();
    }
    updateNote();
}

void ChartLookBack::scrollToOldest() { scroll(-(maxBack() - back_)); }

void ChartLookBack::scrollToStop() { scroll(back_); }

// One sweep's worth of steps ending `back_` samples before the stop, drawn
// from the left edge by the chart's own frame and steps on a chart of its
// own, so the live chart's sweep is left as it stands.
void ChartLookBack::showPage()
{
    const std::uint64_t last = *stopped_at_ - std::uint64_t(back_);
    const ChartSample *end = bySerial(last);
    if (!end)
        return;
    const int steps = chart_.Chart_steps_per_sweep(end->rx_byte_count);
    const std::uint64_t first = std::max(kept_.front().serial, last - std::uint64_t(std::min<int>(steps - 1, int(last))));
    WaveformChart page(picture_);
    page.chart_x_max = chart_.chart_x_max;
    page.chart_x_min = chart_.chart_x_min;
    page.chart_y_max = chart_.chart_y_max;
    page.chart_y_min = chart_.chart_y_min;
    page.Chart_draw_frame();
    shown_.clear();
    const ChartSample *before = bySerial(first - 1);
    if (first > 0 && before)
        shown_.push_back({before->serial, 0});
    else
        before = bySerial(first);
    page.prev_wave_1 = before->wave[0];
    page.prev_wave_2 = before->wave[1];
    page.prev_wave_3 = before->wave[2];
    page.prev_wave_4 = before->wave[3];
    for (std::uint64_t serial = first; serial <= last; ++serial) {
        const ChartSample &s = *bySerial(serial);
        page.wave_1 = s.wave[0];
        page.wave_2 = s.wave[1];
        page.wave_3 = s.wave[2];
        page.wave_4 = s.wave[3];
        page.chart_x = static_cast<std::int16_t>(serial - first);
        page.Chart_draw_step();
        shown_.push_back({serial, page.chart_x});
    }
}

QString ChartLookBack::timeText(const ChartSample &sample, bool with_date)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(sample.time_ms, Qt::OffsetFromUTC, sample.utc_offset_s);
    return when.toString(with_date ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss.zzz"));
}

void ChartLookBack::updateNote()
{
    if (!paused_) {
        picture_.setNote(QString());
        return;
    }
    const ChartSample *stop = stopped_at_ ? bySerial(*stopped_at_) : nullptr;
    if (back_ == 0) {
        picture_.setNote(stop ? QStringLiteral("Paused at %1; Space resumes, arrow keys and wheel look back")
                                    .arg(timeText(*stop, false))
                              : QStringLiteral("Paused; Space resumes"));
        return;
    }
    const ChartSample *from = shown_.empty() ? nullptr : bySerial(shown_.front().serial);
    const ChartSample *to = shown_.empty() ? nullptr : bySerial(shown_.back().serial);
    if (!from || !to || !stop)
        return;
    picture_.setNote(QStringLiteral("Paused; %1 to %2, %3 s before the stop (End goes back)")
                         .arg(timeText(*from, false), timeText(*to, false))
                         .arg(QString::number((stop->time_ms - to->time_ms) / 1000.0, 'f', 1)));
}

std::optional<ChartSample> ChartLookBack::sampleAt(const QPoint &point) const
{
    if (!picture_.rect().contains(point) || chart_.chart_x_max <= 0)
        return std::nullopt;
    const double half_step = picture_.ScaleWidth() / chart_.chart_x_max / 2.0;
    const Shown *nearest = nullptr;
    double distance = 0;
    for (const Shown &s : shown_) {
        const double d = std::abs(double(chart_.x_of(s.step)) - point.x());
        if (!nearest || d < distance) {
            nearest = &s;
            distance = d;
        }
    }
    if (!nearest || distance > half_step + 1)
        return std::nullopt;
    const ChartSample *sample = bySerial(nearest->serial);
    if (!sample)
        return std::nullopt;
    return *sample;
}

QString ChartLookBack::toolTipAt(const QPoint &point) const
{
    const auto sample = sampleAt(point);
    if (!sample)
        return QString();
    if (describe)
        return describe(*sample);
    return QStringLiteral("%1: %2, %3, %4, %5")
        .arg(timeText(*sample, true))
        .arg(sample->wave[0])
        .arg(sample->wave[1])
        .arg(sample->wave[2])
        .arg(sample->wave[3]);
}

QString ChartLookBack::pictureName() const
{
    const ChartSample *last = shown_.empty() ? nullptr : bySerial(shown_.back().serial);
    if (!last)
        return QStringLiteral("kestrune-chart.png");
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(last->time_ms, Qt::OffsetFromUTC, last->utc_offset_s);
    return QStringLiteral("kestrune-chart-%1.png").arg(when.toString(QStringLiteral("yyyy-MM-dd-HHmmss")));
}

QStringList ChartLookBack::caption() const
{
    QStringList lines;
    const ChartSample *from = shown_.empty() ? nullptr : bySerial(shown_.front().serial);
    const ChartSample *to = shown_.empty() ? nullptr : bySerial(shown_.back().serial);
    if (from && to)
        lines << QStringLiteral("%1 to %2 (%3 s)")
                     .arg(timeText(*from, true), timeText(*to, from->time_ms / 86400000 != to->time_ms / 86400000))
                     .arg(QString::number((to->time_ms - from->time_ms) / 1000.0, 'f', 1));
    else
        lines << QStringLiteral("no answer drawn yet");
    for (const ChartChannel &c : channels)
        lines << QStringLiteral("%1 (%2 trace), %3: top +%4, bottom \u2212%4, %5 per grid row")
                     .arg(c.name, c.colour, c.unit, c.top, c.per_row);
    return lines;
}

QImage ChartLookBack::captionedPicture() const
{
    const QImage chart = picture();
    const QStringList lines = caption();
    const QFont font = picture_.font();
    const QFontMetrics metrics(font);
    const int margin = 4, swatch = metrics.height();
    const int height = margin + int(lines.size()) * metrics.height() + margin;
    QImage captioned(chart.width(), chart.height() + height, QImage::Format_RGB32);
    captioned.fill(ChartPicture::background);
    QPainter painter(&captioned);
    painter.drawImage(0, 0, chart);
    painter.setPen(Qt::black);
    painter.drawLine(0, chart.height(), chart.width(), chart.height());
    painter.setFont(font);
    int y = chart.height() + margin;
    for (int i = 0; i < lines.size(); ++i, y += metrics.height()) {
        int x = margin;
        if (i > 0) {
            // The trace's own colour, as the chart draws it.
            const Rgb c = WaveformChart::channel_colour[i - 1];
            painter.fillRect(QRect(x, y + swatch / 2 - 2, swatch * 2, 4), QColor(c.r, c.g, c.b));
            x += swatch * 2 + margin;
        }
        painter.drawText(QRect(x, y, chart.width() - x - margin, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         lines[i]);
    }
    return captioned;
}

bool ChartLookBack::savePicture(const QString &path, QString *error)
{
    // Encoded first, so that the file on the disk is replaced only by a
    // whole picture.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(captionedPicture())) {
        *error = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), writer.errorString());
        return false;
    }
    *error = write_whole_file(path, png);
    if (!error->isEmpty())
        return false;
    emit pictureSaved(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
    return true;
}

void ChartLookBack::copyPicture() const { QGuiApplication::clipboard()->setImage(captionedPicture()); }

void ChartLookBack::askToSavePicture()
{
    QString path = QFileDialog::getSaveFileName(&picture_, QStringLiteral("Save picture"),
                                                QDir(remembered_folder()).filePath(pictureName()),
                                                QStringLiteral("PNG picture (*.png)"));
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".png");
    remember_folder_of(path);
    QString error;
    if (!savePicture(path, &error))
        QMessageBox::warning(&picture_, QStringLiteral("Save picture"), error);
}

std::unique_ptr<QMenu> ChartLookBack::contextMenu(QWidget *parent)
{
    auto menu = std::make_unique<QMenu>(parent);
    // The tab puts the key in the menu's shortcut column; the chart, not the
    // menu, takes the key, so a space elsewhere stays what it was.
    menu->addAction(paused_ ? QStringLiteral("Resume\tSpace") : QStringLiteral("Pause\tSpace"), this,
                    [this] { togglePause(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Save picture…"), this, [this] { askToSavePicture(); });
    menu->addAction(QStringLiteral("Copy picture"), this, [this] { copyPicture(); });
    return menu;
}

bool ChartLookBack::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != &picture_)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        if (key->key() == Qt::Key_Space) {
            // Holding the bar down must not flicker between the two.
            if (!key->isAutoRepeat())
                togglePause();
            return true;
        }
        if (!paused_)
            return false;
        const int page = chart_.Chart_steps_per_sweep(kept_.empty() ? 0 : kept_.back().rx_byte_count);
        switch (key->key()) {
        case Qt::Key_Left: scroll(-step_samples); return true;
        case Qt::Key_Right: scroll(step_samples); return true;
        case Qt::Key_PageUp: scroll(-page); return true;
        case Qt::Key_PageDown: scroll(page); return true;
        case Qt::Key_Home: scrollToOldest(); return true;
        case Qt::Key_End: scrollToStop(); return true;
        default: return false;
        }
    }
    case QEvent::Wheel: {
        if (!paused_)
            return false;
        auto *wheel = static_cast<QWheelEvent *>(event);
        // Turning the wheel away from oneself goes back in time, as a list
        // scrolls up; a touchpad's small turns add up to whole notches.
        wheel_turn_ += wheel->angleDelta().y();
        const int notches = wheel_turn_ / 120;
        wheel_turn_ -= notches * 120;
        if (notches != 0)
            scroll(-notches * step_samples);
        return true;
    }
    case QEvent::ToolTip: {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString text = toolTipAt(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, &picture_);
        }
        return true;
    }
    case QEvent::ContextMenu: {
        auto *context = static_cast<QContextMenuEvent *>(event);
        contextMenu(&picture_)->exec(context->globalPos());
        return true;
    }
    default:
        return false;
    }
}
