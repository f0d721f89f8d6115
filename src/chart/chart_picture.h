#pragma once

#include "chart_surface.h"

#include <QImage>
#include <QString>
#include <QPainter>
#include <QWidget>

#include <memory>

// The chart's picture box: every drawing call paints into a retained image,
// so the picture survives being covered and is never rebuilt from data.
class ChartPicture : public QWidget, public ChartSurface
{
    Q_OBJECT
public:
    explicit ChartPicture(QWidget *parent = nullptr);
    ~ChartPicture() override;

    void Cls() override;
    void setDrawWidth(int width) override;
    void setScalePixels() override {}
    void setDrawStyle(LineStyle style) override;
    float ScaleWidth() const override;
    float ScaleHeight() const override;
    void Line(float x1, float y1, float x2, float y2, Rgb colour) override;
    void beginLines() override;
    void endLines() override;

    const QImage &image() const { return image_; }  // complete only outside a batch
    // Puts a picture kept earlier back, as it was.
    void showImage(const QImage &image);
    // A line of text over the picture, not part of it (the image, a saved or
    // copied picture, keeps none); empty for none.
    void setNote(const QString &note);
    QString note() const { return note_; }

    static constexpr QRgb background = 0xFFFFFFFF;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void fitImage();
    void endBatch();
    QRect draw(QPainter &painter, float x1, float y1, float x2, float y2, Rgb colour) const;

    QImage image_;
    int draw_width_ = 1;
    LineStyle draw_style_ = LineStyle::solid;
    // Open between beginLines and endLines, with the box the lines cover.
    std::unique_ptr<QPainter> batch_;
    QRect batch_box_;
    QString note_;
};
