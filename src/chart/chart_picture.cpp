#include "chart_picture.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPen>

#include <cmath>

ChartPicture::ChartPicture(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Keys reach the chart once it is clicked; it stays out of the Tab order,
    // so the keyboard goes round the designed controls as it always has.
    setFocusPolicy(Qt::ClickFocus);
}

ChartPicture::~ChartPicture() = default;

void ChartPicture::fitImage()
{
    if (image_.size() == size())
        return;
    QImage fitted(size(), QImage::Format_RGB32);
    fitted.fill(background);
    if (!image_.isNull()) {
        QPainter painter(&fitted);
        painter.drawImage(0, 0, image_);
    }
    image_ = fitted;
}

void ChartPicture::Cls()
{
    endBatch();
    fitImage();
    image_.fill(background);
    update();
}

void ChartPicture::showImage(const QImage &image)
{
    endBatch();
    image_ = image;
    fitImage();
    update();
}

void ChartPicture::setNote(const QString &note)
{
    if (note == note_)
        return;
    note_ = note;
    update();
}

void ChartPicture::setDrawWidth(int width) { draw_width_ = width; }

void ChartPicture::setDrawStyle(LineStyle style) { draw_style_ = style; }

float ChartPicture::ScaleWidth() const { return static_cast<float>(width()); }

float ChartPicture::ScaleHeight() const { return static_cast<float>(height()); }

QRect ChartPicture::draw(QPainter &painter, float x1, float y1, float x2, float y2, Rgb colour) const
{
    QPen pen(QColor(colour.r, colour.g, colour.b));
    pen.setWidth(draw_width_);
    switch (draw_style_) {
    case LineStyle::dot: pen.setStyle(Qt::DotLine); break;
    case LineStyle::dash_dot: pen.setStyle(Qt::DashDotLine); break;
    case LineStyle::solid: pen.setStyle(Qt::SolidLine); break;
    }
    painter.setPen(pen);
    painter.drawLine(QLineF(x1, y1, x2, y2));
    // Only the segment's box goes to the screen, not the whole picture; the
    // margin covers the pen's width and the rounding of its end points.
    const qreal margin = std::ceil(draw_width_ / 2.0) + 1;
    return QRectF(QPointF(x1, y1), QPointF(x2, y2)).normalized().adjusted(-margin, -margin, margin, margin).toAlignedRect();
}

void ChartPicture::Line(float x1, float y1, float x2, float y2, Rgb colour)
{
    if (batch_) {
        batch_box_ |= draw(*batch_, x1, y1, x2, y2, colour);
        return;
    }
    fitImage();
    QPainter painter(&image_);
    update(draw(painter, x1, y1, x2, y2, colour));
}

void ChartPicture::beginLines()
{
    endBatch();
    fitImage();
    // Opening a painter costs more than drawing a short segment with it.
    batch_ = std::make_unique<QPainter>(&image_);
}

void ChartPicture::endLines() { endBatch(); }

void ChartPicture::endBatch()
{
    if (!batch_)
        return;
    batch_.reset();
    if (!batch_box_.isNull())
        update(batch_box_);
    batch_box_ = QRect();
}

void ChartPicture::paintEvent(QPaintEvent *event)
{
    endBatch();
    fitImage();
    QPainter painter(this);
    painter.drawImage(event->rect(), image_, event->rect());
    if (note_.isEmpty())
        return;
    // Top right, where the sweep reaches last and a wrap has cleared it.
    const QRect text = painter.fontMetrics().boundingRect(rect().adjusted(4, 2, -4, -2), Qt::AlignRight | Qt::AlignTop, note_);
    painter.fillRect(text.adjusted(-3, -1, 3, 1), QColor(255, 255, 224));
    painter.setPen(Qt::black);
    painter.drawRect(text.adjusted(-3, -1, 2, 0));
    painter.drawText(text, Qt::AlignRight | Qt::AlignTop, note_);
}
