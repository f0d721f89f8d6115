#pragma once

#include <QIconEngine>
#include <QList>
#include <QSize>
#include <QString>

#include <utility>

// An icon that reads its pictures when asked and keeps none. The window
// system takes the window's icon once, when the window is created; a cached
// 256-pixel picture would then sit in memory for the rest of the run.
class FileIconEngine : public QIconEngine
{
public:
    struct Picture
    {
        QSize size;
        QString file;
    };

    explicit FileIconEngine(QList<Picture> pictures) : pictures_(std::move(pictures)) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QIconEngine *clone() const override { return new FileIconEngine(pictures_); }
    QString key() const override { return QStringLiteral("FileIconEngine"); }

private:
    const Picture *best_for(const QSize &size) const;

    QList<Picture> pictures_;
};
