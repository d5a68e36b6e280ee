#include "widgets/accent.h"

namespace telvor {

QColor foreground(const QColor& color, bool darkScheme) {
    if (darkScheme) return color;
    QColor out = color;
    out.setRgbF(color.redF() * 0.6f, color.greenF() * 0.6f, color.blueF() * 0.6f, color.alphaF());
    return out;
}

bool isDarkScheme(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

}  // namespace telvor
