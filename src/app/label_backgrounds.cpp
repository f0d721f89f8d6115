#include "label_backgrounds.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <map>

// A transparent label that is rewritten repaints the frame behind it, and the
// style paints a frame at some cost on every poll. A label filled with exactly
// the pixels behind it looks the same and repaints alone. That holds where
// what is painted under the whole label is one flat colour and comes only from
// its frames and from labels that are never rewritten, so only those are filled.
void fill_label_backgrounds(QWidget *window, const std::vector<QLabel *> &rewritten)
{
    const auto is_rewritten = [&](const QWidget *w) {
        return std::find(rewritten.begin(), rewritten.end(), w) != rewritten.end();
    };

    // Every widget in the order the window paints them: parents first,
    // siblings from the bottom up.
    std::vector<QWidget *> painted;
    std::function<void(QWidget *)> collect = [&](QWidget *widget) {
        painted.push_back(widget);
        for (QObject *child : widget->children())
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow() && !w->isHidden())
                collect(w);
    };
    collect(window);
    const auto window_rect = [window](const QWidget *w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); };
    const auto flags_of = [](const QWidget *w) {
        return w->isWindow() || w->autoFillBackground() ? QWidget::DrawWindowBackground : QWidget::RenderFlags();
    };

    // What the frames paint inside a label's parent, from the window down.
    std::map<QWidget *, QImage> frames;
    const auto frames_in = [&](QWidget *parent) -> const QImage & {
        auto found = frames.find(parent);
        if (found != frames.end())
            return found->second;
        QImage image(parent->size(), QImage::Format_RGB32);
        QPainter painter(&image);
        std::vector<QWidget *> chain;
        for (QWidget *w = parent; w; w = w->isWindow() ? nullptr : w->parentWidget())
            chain.insert(chain.begin(), w);
        for (QWidget *w : chain)
            w->render(&painter, QPoint(0, 0), QRect(parent->mapTo(w, QPoint(0, 0)), parent->size()), flags_of(w));
        return frames.emplace(parent, image).first->second;
    };

    for (QLabel *label : rewritten) {
        const auto at = std::find(painted.begin(), painted.end(), label);
        if (at == painted.end())
            continue;
        const QRect area = window_rect(label);
        std::vector<QWidget *> under;
        bool fixed = true;
        for (auto below = painted.begin(); fixed && below != at; ++below) {
            if ((*below)->isAncestorOf(label) || !window_rect(*below).intersects(area))
                continue;
            under.push_back(*below);
            fixed = qobject_cast<QLabel *>(*below) && !is_rewritten(*below) && (*below)->children().isEmpty();
        }
        const QImage &behind = frames_in(label->parentWidget());
        if (!fixed || (label->geometry() & behind.rect()) != label->geometry())
            continue;
        QImage image = behind.copy(label->geometry());
        if (!under.empty()) {
            QPainter painter(&image);
            for (QWidget *w : under) {
                const QRect overlap = window_rect(w) & area;
                w->render(&painter, overlap.topLeft() - area.topLeft(),
                          overlap.translated(-window_rect(w).topLeft()), flags_of(w));
            }
        }
        const QRgb colour = image.pixel(0, 0);
        bool flat = true;
        for (int y = 0; flat && y < image.height(); ++y)
            for (int x = 0; flat && x < image.width(); ++x)
                flat = image.pixel(x, y) == colour;
        if (!flat)
            continue;
        QPalette palette = label->palette();
        palette.setColor(QPalette::Window, QColor(colour));
        label->setPalette(palette);
        label->setAutoFillBackground(true);
    }
}
