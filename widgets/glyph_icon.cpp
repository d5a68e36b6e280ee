#include "widgets/glyph_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace telvor {

namespace {

// Every glyph is drawn on a 24 x 24 grid.
void drawGlyph(QPainter& p, Glyph glyph, const QColor& color) {
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
        case Glyph::checkCircle:
            p.drawEllipse(QRectF(3, 3, 18, 18));
            p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}));
            break;
        case Glyph::videoCamera:
            p.setBrush(color);
            p.drawRoundedRect(QRectF(3, 7, 12, 10), 2, 2);
            p.drawPolygon(QPolygonF({QPointF(16, 11), QPointF(21, 8), QPointF(21, 16), QPointF(16, 13)}));
            break;
        case Glyph::microphone:
            p.setBrush(color);
            p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(6, 6, 12, 11), 180 * 16, 180 * 16);
            p.drawLine(QPointF(12, 17), QPointF(12, 21));
            p.drawLine(QPointF(8.5, 21), QPointF(15.5, 21));
            break;
        case Glyph::speaker:
            p.setBrush(color);
            p.drawPolygon(QPolygonF(
                {QPointF(3, 9), QPointF(7, 9), QPointF(12, 4), QPointF(12, 20), QPointF(7, 15), QPointF(3, 15)}));
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(10, 8, 7, 8), -60 * 16, 120 * 16);
            p.drawArc(QRectF(10, 4.5, 11, 15), -60 * 16, 120 * 16);
            break;
        case Glyph::refresh: {
            p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 270 * 16);
            QPainterPath head;
            head.moveTo(16, 2.5);
            head.lineTo(16.5, 7.5);
            head.lineTo(11.5, 8);
            p.drawPath(head);
            break;
        }
        case Glyph::monitor:
            p.drawRoundedRect(QRectF(2.5, 4, 19, 12.5), 2, 2);
            p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
            p.drawLine(QPointF(7.5, 20.5), QPointF(16.5, 20.5));
            break;
        case Glyph::pause:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(6, 5, 4, 14), 1, 1);
            p.drawRoundedRect(QRectF(14, 5, 4, 14), 1, 1);
            break;
        case Glyph::play:
            p.setBrush(color);
            p.drawPolygon(QPolygonF({QPointF(7, 4.5), QPointF(19, 12), QPointF(7, 19.5)}));
            break;
        case Glyph::exportFile:
            p.drawLine(QPointF(12, 3), QPointF(12, 15));
            p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
            p.drawPolyline(QPolygonF({QPointF(4, 15), QPointF(4, 20.5), QPointF(20, 20.5), QPointF(20, 15)}));
            break;
        case Glyph::close:
            p.drawLine(QPointF(6, 6), QPointF(18, 18));
            p.drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
    }
}

}  // namespace

QColor mutedColor() { return QColor(0xFFFFB300); }

QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, bool crossed, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    drawGlyph(p, glyph, color);
    if (crossed) p.drawLine(QPointF(3, 3), QPointF(21, 21));
    return pixmap;
}

QIcon glyphIcon(Glyph glyph, const QColor& color, bool crossed) {
    QIcon icon;
    for (int size : {16, 24, 32, 48}) icon.addPixmap(glyphPixmap(glyph, color, size, crossed));
    return icon;
}

}  // namespace telvor
