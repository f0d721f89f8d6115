#include "chart_picture.h"

#include <QPainter>
#include <QPen>

ChartPicture::ChartPicture(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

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
    fitImage();
    image_.fill(background);
    update();
}

void ChartPicture::setDrawWidth(int width) { draw_width_ = width; }

void ChartPicture::setDrawStyle(LineStyle style) { draw_style_ = style; }

float ChartPicture::ScaleWidth() const { return static_cast<float>(width()); }

float ChartPicture::ScaleHeight() const { return static_cast<float>(height()); }

void ChartPicture::Line(float x1, float y1, float x2, float y2, Rgb colour)
{
    fitImage();
    QPainter painter(&image_);
    QPen pen(QColor(colour.r, colour.g, colour.b));
    pen.setWidth(draw_width_);
    switch (draw_style_) {
    case LineStyle::dot: pen.setStyle(Qt::DotLine); break;
    case LineStyle::dash_dot: pen.setStyle(Qt::DashDotLine); break;
    case LineStyle::solid: pen.setStyle(Qt::SolidLine); break;
    }
    painter.setPen(pen);
    painter.drawLine(QLineF(x1, y1, x2, y2));
    update();
}

void ChartPicture::paintEvent(QPaintEvent *)
{
    fitImage();
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
}
