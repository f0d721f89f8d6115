#include "stale_look.h"

#include <QLabel>

void StaleLook::watch(const std::vector<QLabel *> &labels)
{
    for (QLabel *label : labels) {
        Watched entry{label, {}};
        for (int group = 0; group < QPalette::NColorGroups; ++group)
            entry.designed[group] = label->palette().color(QPalette::ColorGroup(group), QPalette::WindowText);
        watched_.push_back(entry);
    }
}

void StaleLook::show(bool stale)
{
    if (stale == stale_)
        return;
    stale_ = stale;
    for (const Watched &entry : watched_) {
        // The label's own palette, which also holds its filled background.
        QPalette palette = entry.label->palette();
        for (int group = 0; group < QPalette::NColorGroups; ++group)
            palette.setColor(QPalette::ColorGroup(group), QPalette::WindowText,
                             stale ? QColor(stale_text) : entry.designed[group]);
        entry.label->setPalette(palette);
    }
}
