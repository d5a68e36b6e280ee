// The accent colour of a text on the current colour scheme, used by chips, warning texts and chart headlines.
#pragma once

#include <QColor>
#include <QPalette>

namespace telvor {

// On a light colour scheme the colour blended 40 % toward black; on a dark one (the station theme) unchanged.
QColor foreground(const QColor& color, bool darkScheme = true);

// Whether a palette is a dark colour scheme: its window colour is darker than its text.
bool isDarkScheme(const QPalette& palette);

}  // namespace telvor
