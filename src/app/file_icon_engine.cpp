#include "file_icon_engine.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

const FileIconEngine::Picture *FileIconEngine::best_for(const QSize &size) const
{
    // The smallest picture that covers `size`, else the largest there is.
    const Picture *best = nullptr;
    const auto covers = [&](const Picture *p) {
        return p->size.width() >= size.width() && p->size.height() >= size.height();
    };
    for (const Picture &p : pictures_) {
        if (!best)
            best = &p;
        else if (covers(&p) ? !covers(best) || p.size.width() < best->size.width()
                            : !covers(best) && p.size.width() > best->size.width())
            best = &p;
    }
    return best;
}

QPixmap FileIconEngine::pixmap(const QSize &size, QIcon::Mode, QIcon::State)
{
    const Picture *picture = best_for(size);
    if (!picture)
        return {};
    // Not QPixmap(file), which would keep the picture in the pixmap cache.
    // Scaled as a pixmap, as QIcon's own engine does, so that the pixels match.
    QPixmap pixmap = QPixmap::fromImage(QImage(picture->file));
    if (pixmap.width() > size.width() || pixmap.height() > size.height())
        pixmap = pixmap.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

void FileIconEngine::paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state)
{
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
}

QSize FileIconEngine::actualSize(const QSize &size, QIcon::Mode, QIcon::State)
{
    const Picture *picture = best_for(size);
    return picture ? picture->size.boundedTo(size) : QSize();
}

QList<QSize> FileIconEngine::availableSizes(QIcon::Mode, QIcon::State)
{
    QList<QSize> sizes;
    for (const Picture &p : pictures_)
        sizes << p.size;
    return sizes;
}
