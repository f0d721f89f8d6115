#pragma once

#include <vector>

class QLabel;
class QWidget;

// Fills each of the `rewritten` labels of `window` with exactly the flat
// colour painted behind it, where that colour comes only from frames and
// labels that are never rewritten, so that a new text repaints the label
// alone instead of the frames behind it. Leaves the others transparent.
void fill_label_backgrounds(QWidget *window, const std::vector<QLabel *> &rewritten);
