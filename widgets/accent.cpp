#include "widgets/accent.h"

namespace telvor {

QColor foreground(const QColor& color, bool darkScheme) {
    if (darkScheme) return color;
    QColor out = color;
    out.setRgbF(color.redF() * 0.6f, color.greenF() * 0.6f, color.blueF() * 0.6f, color.alphaF());
    return out;
}

}  // namespace telvor
