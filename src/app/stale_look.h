#pragma once

#include <QColor>
#include <QPalette>

#include <array>
#include <vector>

class QLabel;

// The look of values the drive no longer stands behind: their text in the
// grey that desktops give to what cannot be used, until the next answer
// brings the designed colours back. Only the text colour changes, so the
// label's filled background and its text stay where they were, and the
// live look is the designed one, pixel for pixel.
class StaleLook
{
public:
    // Takes the designed colours of `labels`, as they are now.
    void watch(const std::vector<QLabel *> &labels);
    void show(bool stale);
    bool stale() const { return stale_; }

    // Windows' GrayText; on the window's 212, 208, 200 still legible.
    static constexpr QRgb stale_text = qRgb(128, 128, 128);

private:
    struct Watched {
        QLabel *label;
        std::array<QColor, QPalette::NColorGroups> designed;
    };
    std::vector<Watched> watched_;
    bool stale_ = false;
};
