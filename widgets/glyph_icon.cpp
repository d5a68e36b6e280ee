#include "widgets/glyph_icon.h"

#include "widgets/station_theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <cmath>

namespace telvor {

namespace {

using P = QPointF;
using R = QRectF;

void dot(QPainter& p, const QColor& color, P centre, qreal radius) {
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(centre, radius, radius);
    p.restore();
}

// A circular arrow around (12, 12), clockwise, its head at the top right.
void circularArrow(QPainter& p) {
    p.drawArc(R(5, 5, 14, 14), 60 * 16, 270 * 16);
    QPainterPath head;
    head.moveTo(16, 2.5);
    head.lineTo(16.5, 7.5);
    head.lineTo(11.5, 8);
    p.drawPath(head);
}

// The refresh arrow mirrored: anticlockwise, its head at the top left.
void anticlockwiseArrow(QPainter& p) {
    p.save();
    p.translate(24, 0);
    p.scale(-1, 1);
    circularArrow(p);
    p.restore();
}

// A landscape in a frame: the picture glyphs share it.
void landscape(QPainter& p, const QColor& color, const R& frame) {
    p.drawRoundedRect(frame, 2, 2);
    const qreal x = frame.left(), y = frame.top(), w = frame.width(), h = frame.height();
    p.drawPolyline(QPolygonF({P(x + 1, y + h * 0.85), P(x + w * 0.35, y + h * 0.5), P(x + w * 0.58, y + h * 0.75),
                              P(x + w * 0.75, y + h * 0.58), P(x + w - 1, y + h * 0.85)}));
    dot(p, color, P(x + w * 0.72, y + h * 0.28), 1.6);
}

void exclamation(QPainter& p, const QColor& color, qreal top, qreal bottom, qreal dotY) {
    p.drawLine(P(12, top), P(12, bottom));
    dot(p, color, P(12, dotY), 1.3);
}

// Every glyph is drawn on a 24 x 24 grid with a 2 px round pen.
void drawGlyph(QPainter& p, Glyph glyph, const QColor& color) {
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
        case Glyph::checkCircle:
            p.drawEllipse(R(3, 3, 18, 18));
            p.drawPolyline(QPolygonF({P(8, 12.5), P(11, 15.5), P(16.5, 9)}));
            break;
        case Glyph::videoCamera:
            p.setBrush(color);
            p.drawRoundedRect(R(3, 7, 12, 10), 2, 2);
            p.drawPolygon(QPolygonF({P(16, 11), P(21, 8), P(21, 16), P(16, 13)}));
            break;
        case Glyph::frontCamera:
            // The video camera in outline over a chevron: a camera to choose (a shared window is a screen with an
            // arrow, the camera's own switch the camera filled).
            p.drawRoundedRect(R(3, 4, 12, 9), 2, 2);
            p.drawPolygon(QPolygonF({P(15.5, 7.5), P(20.5, 5), P(20.5, 12), P(15.5, 9.5)}));
            p.drawPolyline(QPolygonF({P(7.5, 16.5), P(12, 20.5), P(16.5, 16.5)}));
            break;
        case Glyph::photoCamera:
            p.drawRoundedRect(R(2.5, 7, 19, 13), 2, 2);
            p.drawPolyline(QPolygonF({P(8, 7), P(9.5, 4.5), P(14.5, 4.5), P(16, 7)}));
            p.drawEllipse(P(12, 13.5), 3.5, 3.5);
            break;
        case Glyph::microphone:
            p.setBrush(color);
            p.drawRoundedRect(R(9, 3, 6, 11), 3, 3);
            p.setBrush(Qt::NoBrush);
            p.drawArc(R(6, 6, 12, 11), 180 * 16, 180 * 16);
            p.drawLine(P(12, 17), P(12, 21));
            p.drawLine(P(8.5, 21), P(15.5, 21));
            break;
        case Glyph::speaker:
            p.setBrush(color);
            p.drawPolygon(QPolygonF({P(3, 9), P(7, 9), P(12, 4), P(12, 20), P(7, 15), P(3, 15)}));
            p.setBrush(Qt::NoBrush);
            p.drawArc(R(10, 8, 7, 8), -60 * 16, 120 * 16);
            p.drawArc(R(10, 4.5, 11, 15), -60 * 16, 120 * 16);
            break;
        case Glyph::monitor:
            p.drawRoundedRect(R(2.5, 4, 19, 12.5), 2, 2);
            p.drawLine(P(12, 16.5), P(12, 20));
            p.drawLine(P(7.5, 20.5), P(16.5, 20.5));
            break;
        case Glyph::window:
            p.drawRoundedRect(R(3, 4, 18, 16), 2, 2);
            p.drawLine(P(3.5, 8.5), P(20.5, 8.5));
            dot(p, color, P(6, 6.3), 0.9);
            dot(p, color, P(8.8, 6.3), 0.9);
            break;
        case Glyph::screenShare:
            p.drawRoundedRect(R(2.5, 4, 19, 12.5), 2, 2);
            p.drawLine(P(7.5, 20.5), P(16.5, 20.5));
            p.drawLine(P(8.5, 13), P(14.5, 8));
            p.drawPolyline(QPolygonF({P(11, 7.5), P(15, 7.5), P(15, 11.5)}));
            break;
        case Glyph::film:
            p.drawRoundedRect(R(4, 3, 16, 18), 1.5, 1.5);
            p.drawLine(P(8, 3.5), P(8, 20.5));
            p.drawLine(P(16, 3.5), P(16, 20.5));
            for (qreal y : {7.5, 12.0, 16.5}) {
                p.drawLine(P(4.5, y), P(7.5, y));
                p.drawLine(P(16.5, y), P(19.5, y));
            }
            break;
        case Glyph::collection:
            landscape(p, color, R(7, 3, 14, 14));
            p.drawPolyline(QPolygonF({P(3.5, 7), P(3.5, 20.5), P(17, 20.5)}));
            break;
        case Glyph::image: landscape(p, color, R(3, 4, 18, 16)); break;
        case Glyph::addPhoto:
            landscape(p, color, R(2.5, 7, 15, 14));
            p.drawLine(P(19.5, 2.5), P(19.5, 9.5));
            p.drawLine(P(16, 6), P(23, 6));
            break;
        case Glyph::record: dot(p, color, P(12, 12), 7); break;
        case Glyph::stop:
            p.setBrush(color);
            p.drawRoundedRect(R(6, 6, 12, 12), 2, 2);
            break;
        case Glyph::pause:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRoundedRect(R(6, 5, 4, 14), 1, 1);
            p.drawRoundedRect(R(14, 5, 4, 14), 1, 1);
            break;
        case Glyph::play:
            p.setBrush(color);
            p.drawPolygon(QPolygonF({P(7, 4.5), P(19, 12), P(7, 19.5)}));
            break;
        case Glyph::text:
            p.setPen(QPen(color, 3, Qt::SolidLine, Qt::SquareCap));
            p.drawLine(P(5.5, 5.5), P(18.5, 5.5));
            p.drawLine(P(12, 5.5), P(12, 19.5));
            break;
        case Glyph::antenna:
            dot(p, color, P(12, 9), 1.8);
            p.drawArc(R(7, 4, 10, 10), 135 * 16, 90 * 16);
            p.drawArc(R(7, 4, 10, 10), -45 * 16, 90 * 16);
            p.drawArc(R(3.5, 0.5, 17, 17), 135 * 16, 90 * 16);
            p.drawArc(R(3.5, 0.5, 17, 17), -45 * 16, 90 * 16);
            p.drawLine(P(12, 11), P(12, 21));
            p.drawLine(P(8.5, 21), P(15.5, 21));
            break;
        case Glyph::satellite:
            p.save();
            p.translate(12, 12);
            p.rotate(-45);
            p.setBrush(color);
            p.drawRect(R(-2.5, -3, 5, 6));
            p.setBrush(Qt::NoBrush);
            p.drawRect(R(-10, -2.5, 6, 5));
            p.drawRect(R(4, -2.5, 6, 5));
            p.drawLine(P(0, 3), P(0, 5.5));
            p.drawArc(R(-3.5, 5, 7, 5), 180 * 16, 180 * 16);
            p.restore();
            break;
        case Glyph::tower:
            // A lattice mast under a radiating top.
            dot(p, color, P(12, 6), 1.8);
            p.drawArc(R(6.5, 1, 11, 10), 120 * 16, 120 * 16);
            p.drawArc(R(6.5, 1, 11, 10), -60 * 16, 120 * 16);
            p.drawPolyline(QPolygonF({P(8, 21), P(12, 8.5), P(16, 21)}));
            p.drawLine(P(9.6, 16), P(14.4, 16));
            break;
        case Glyph::radar:
            p.drawEllipse(P(12, 12), 9, 9);
            p.drawEllipse(P(12, 12), 5, 5);
            dot(p, color, P(12, 12), 1.6);
            p.drawLine(P(12, 12), P(18.4, 5.6));
            break;
        case Glyph::usb:
            p.drawLine(P(12, 5), P(12, 18));
            p.setBrush(color);
            p.drawPolygon(QPolygonF({P(12, 2), P(14.2, 5.5), P(9.8, 5.5)}));
            p.setBrush(Qt::NoBrush);
            dot(p, color, P(12, 19.8), 2);
            p.drawPolyline(QPolygonF({P(12, 15), P(7, 12), P(7, 9.5)}));
            p.drawRect(R(5.5, 6.5, 3, 3));
            p.drawPolyline(QPolygonF({P(12, 13), P(17, 10), P(17, 8.5)}));
            dot(p, color, P(17, 7.2), 1.5);
            break;
        case Glyph::link:
            p.drawRoundedRect(R(2.5, 8, 9.5, 8), 4, 4);
            p.drawRoundedRect(R(12, 8, 9.5, 8), 4, 4);
            p.drawLine(P(8, 12), P(16, 12));
            break;
        case Glyph::linkOff:
            p.drawArc(R(2.5, 8, 8, 8), 90 * 16, 180 * 16);
            p.drawLine(P(6.5, 8), P(9, 8));
            p.drawLine(P(6.5, 16), P(9, 16));
            p.drawArc(R(13.5, 8, 8, 8), -90 * 16, 180 * 16);
            p.drawLine(P(15, 8), P(17.5, 8));
            p.drawLine(P(15, 16), P(17.5, 16));
            p.drawLine(P(4, 4), P(20, 20));
            break;
        case Glyph::refresh: circularArrow(p); break;
        case Glyph::restart: anticlockwiseArrow(p); break;
        case Glyph::update:
            // The restart arrow around the hands of a clock.
            anticlockwiseArrow(p);
            p.drawPolyline(QPolygonF({P(12, 8.5), P(12, 12), P(14.5, 14)}));
            break;
        case Glyph::check: p.drawPolyline(QPolygonF({P(4.5, 12.5), P(9.5, 17.5), P(19.5, 6.5)})); break;
        case Glyph::close:
            p.drawLine(P(6, 6), P(18, 18));
            p.drawLine(P(18, 6), P(6, 18));
            break;
        case Glyph::expand: p.drawPolyline(QPolygonF({P(6, 9.5), P(12, 15.5), P(18, 9.5)})); break;
        case Glyph::collapse: p.drawPolyline(QPolygonF({P(6, 14.5), P(12, 8.5), P(18, 14.5)})); break;
        case Glyph::exportFile:
            p.drawLine(P(12, 3), P(12, 15));
            p.drawPolyline(QPolygonF({P(7.5, 10.5), P(12, 15), P(16.5, 10.5)}));
            p.drawPolyline(QPolygonF({P(4, 15), P(4, 20.5), P(20, 20.5), P(20, 15)}));
            break;
        case Glyph::openInNew:
            p.drawPolyline(QPolygonF({P(10.5, 4), P(4, 4), P(4, 20), P(20, 20), P(20, 13.5)}));
            p.drawLine(P(11, 13), P(20, 4));
            p.drawPolyline(QPolygonF({P(14, 4), P(20, 4), P(20, 10)}));
            break;
        case Glyph::folder:
            p.drawPolygon(QPolygonF({P(2.5, 5.5), P(9, 5.5), P(11, 8), P(21.5, 8), P(21.5, 19), P(2.5, 19)}));
            break;
        case Glyph::save:
            p.drawPolygon(QPolygonF({P(4, 4), P(17, 4), P(20, 7), P(20, 20), P(4, 20)}));
            p.drawRect(R(8, 4, 7, 4.5));
            p.drawEllipse(P(12, 14.5), 2.5, 2.5);
            break;
        case Glyph::copy:
            p.drawRoundedRect(R(4.5, 7.5, 11, 13), 1.5, 1.5);
            p.drawPolyline(QPolygonF({P(8.5, 4.5), P(8.5, 3.5), P(19.5, 3.5), P(19.5, 16.5), P(18.5, 16.5)}));
            break;
        case Glyph::list:
            for (qreal y : {6.5, 12.0, 17.5}) {
                dot(p, color, P(5, y), 1.4);
                p.drawLine(P(9, y), P(20, y));
            }
            break;
        case Glyph::key:
            p.drawEllipse(P(7, 12), 4, 4);
            p.drawLine(P(11, 12), P(21, 12));
            p.drawLine(P(17, 12), P(17, 15.5));
            p.drawLine(P(20.5, 12), P(20.5, 15));
            break;
        case Glyph::eye:
        case Glyph::eyeOff: {
            QPainterPath outline;
            outline.moveTo(2, 12);
            outline.quadTo(12, 2.5, 22, 12);
            outline.quadTo(12, 21.5, 2, 12);
            p.drawPath(outline);
            p.drawEllipse(P(12, 12), 3.2, 3.2);
            if (glyph == Glyph::eyeOff) p.drawLine(P(4, 4), P(20, 20));
            break;
        }
        case Glyph::settings:
            // A gear: a ring with eight teeth around a hole.
            for (int i = 0; i < 8; ++i) {
                const double a = i * M_PI / 4;
                p.save();
                p.setPen(QPen(color, 3.2, Qt::SolidLine, Qt::FlatCap));
                p.drawLine(P(12 + 6 * std::cos(a), 12 + 6 * std::sin(a)),
                           P(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
                p.restore();
            }
            p.drawEllipse(P(12, 12), 6, 6);
            p.drawEllipse(P(12, 12), 2.5, 2.5);
            break;
        case Glyph::help: {
            p.drawEllipse(P(12, 12), 9, 9);
            QPainterPath mark;
            mark.moveTo(9.2, 9.6);
            mark.cubicTo(9.2, 6.2, 14.8, 6.2, 14.8, 9.6);
            mark.cubicTo(14.8, 11.8, 12, 11.8, 12, 14);
            p.drawPath(mark);
            dot(p, color, P(12, 17), 1.3);
            break;
        }
        case Glyph::report: {
            QPolygonF octagon;
            for (int i = 0; i < 8; ++i) {
                const double a = M_PI / 8 + i * M_PI / 4;
                octagon << P(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a));
            }
            p.drawPolygon(octagon);
            exclamation(p, color, 7, 13, 16.5);
            break;
        }
        case Glyph::clickTarget:
            p.drawArc(R(3, 3, 16, 16), 0, 270 * 16);
            p.drawArc(R(7, 7, 8, 8), 0, 270 * 16);
            p.setBrush(color);
            p.drawPolygon(QPolygonF({P(11.5, 11.5), P(21, 15), P(17, 16.5), P(15, 21)}));
            break;
        case Glyph::resizeCorner:
            p.drawLine(P(6, 6), P(18, 18));
            p.drawPolyline(QPolygonF({P(18, 10), P(18, 18), P(10, 18)}));
            break;
        case Glyph::info:
            p.drawEllipse(P(12, 12), 9, 9);
            dot(p, color, P(12, 7.8), 1.3);
            p.drawLine(P(12, 11), P(12, 17));
            break;
        case Glyph::warning:
            p.drawPolygon(QPolygonF({P(12, 3), P(22, 20.5), P(2, 20.5)}));
            exclamation(p, color, 9.5, 14, 17.3);
            break;
        case Glyph::error:
            p.drawEllipse(P(12, 12), 9, 9);
            exclamation(p, color, 7, 13, 16.5);
            break;
    }
}

}  // namespace

QColor mutedColor() { return QColor(0xFFFFB300); }

QColor warningColor() { return QColor(0xFF, 0x98, 0x00); }

QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, bool crossed, qreal ratio) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    drawGlyph(p, glyph, color);
    if (crossed) {
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(P(3, 3), P(21, 21));
    }
    return pixmap;
}

QIcon glyphIcon(Glyph glyph, const QColor& color, bool crossed) {
    QIcon icon;
    const QColor disabled = stationColors().disabled;
    for (int size : {16, 18, 24, 32, 48}) {
        icon.addPixmap(glyphPixmap(glyph, color, size, crossed), QIcon::Normal);
        icon.addPixmap(glyphPixmap(glyph, disabled, size, crossed), QIcon::Disabled);
    }
    return icon;
}

QIcon glyphIcon(Glyph glyph) { return glyphIcon(glyph, QGuiApplication::palette().color(QPalette::ButtonText)); }

}  // namespace telvor
