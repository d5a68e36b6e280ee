#include "widgets/chip.h"

#include "widgets/accent.h"

#include <QPainter>

#include <algorithm>

namespace telvor {
namespace {

constexpr int kPadX = 8;
constexpr int kPadY = 2;
constexpr int kGlyph = 14;
constexpr int kGlyphGap = 4;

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

void Chip::set(const QString& text, const QColor& color, std::optional<Glyph> glyph) {
    if (text == text_ && color == color_ && glyph == glyph_) return;
    const bool resized = text != text_ || glyph.has_value() != glyph_.has_value();
    text_ = text;
    color_ = color;
    glyph_ = glyph;
    if (resized) updateGeometry();
    update();
}

QSize Chip::sizeHint() const {
    const QFontMetrics fm(font());
    const int icon = glyph_ ? kGlyph + kGlyphGap : 0;
    return QSize(fm.horizontalAdvance(text_) + 2 * kPadX + icon, std::max(fm.height(), kGlyph) + 2 * kPadY);
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = box.height() / 2;
    p.setPen(QPen(withAlpha(color_, 0.6), 1));
    p.setBrush(withAlpha(color_, 0.18));
    p.drawRoundedRect(box, radius, radius);
    const QColor ink = foreground(color_, isDarkScheme(palette()));
    QRect textArea = rect();
    if (glyph_) {
        const QRect icon(kPadX, (height() - kGlyph) / 2, kGlyph, kGlyph);
        p.drawPixmap(icon, glyphPixmap(*glyph_, ink, kGlyph, false, devicePixelRatioF()));
        textArea.setLeft(icon.right() + 1 + kGlyphGap - kPadX);
    }
    p.setPen(ink);
    p.drawText(textArea, Qt::AlignCenter, text_);  // drawText never reads markup
}

}  // namespace telvor
