#include "widgets/chip.h"

#include "widgets/accent.h"

#include <QPainter>

namespace telvor {
namespace {

constexpr int kPadX = 8;
constexpr int kPadY = 2;

QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

}  // namespace

Chip::Chip(const QString& text, const QColor& color, QWidget* parent) : QWidget(parent), text_(text), color_(color) {
    QFont f = font();
    f.setPixelSize(12);
    setFont(f);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::set(const QString& text, const QColor& color) {
    if (text == text_ && color == color_) return;
    const bool resized = text != text_;
    text_ = text;
    color_ = color;
    if (resized) updateGeometry();
    update();
}

QSize Chip::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text_) + 2 * kPadX, fm.height() + 2 * kPadY);
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = box.height() / 2;
    p.setPen(QPen(withAlpha(color_, 0.6), 1));
    p.setBrush(withAlpha(color_, 0.18));
    p.drawRoundedRect(box, radius, radius);
    p.setPen(foreground(color_, isDarkScheme(palette())));
    p.drawText(rect(), Qt::AlignCenter, text_);  // drawText never reads markup
}

}  // namespace telvor
