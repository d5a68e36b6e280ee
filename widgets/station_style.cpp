/*
 * Draws buttons, indicators, menus, tabs, sliders and combo boxes in the colours of
 * stationColors(), on top of Qt's Fusion style. Qt calls the draw methods with a style option; a
 * case handled here paints and returns, and the rest falls through to the QProxyStyle call at the
 * end, which means Fusion. Button panels share one path: state bits and a Kind give a PanelLook,
 * which drawPanel paints. Sizes stay Fusion's, apart from a minimum height for menu separators.
 * setFilled leaves a property on the button that pushKind reads at paint time.
 */
#include "widgets/station_style.h"

#include "widgets/station_theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTabBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>

namespace telvor {
namespace {

constexpr qreal kRadius = 4;

QColor withAlpha(QColor c, qreal opacity) {
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

bool enabled(const QStyleOption* o) { return o->state & QStyle::State_Enabled; }

// Fusion's rule: the focus mark shows once the keyboard moved the focus, not after every click.
bool keyboardFocus(const QStyleOption* o) {
    return enabled(o) && (o->state & QStyle::State_HasFocus) && (o->state & QStyle::State_KeyboardFocusChange);
}

// filled looks like a checked button in every state, and flat has neither fill nor edge until it
// is hovered or pressed. tonal is the ordinary raised button.
enum class Kind { tonal, filled, flat };

// Two values switch parts off in drawPanel: an edge with alpha 0 draws no outline, and an invalid
// ring (a default QColor) draws no focus mark.
struct PanelLook {
    QColor fill;
    QColor edge;
    qreal edgeWidth = 1;
    QColor ring;  // of the keyboard focus
};

// A push button's or a tool button's panel in each state. A checked button and a filled one are the primary
// colour (with dark text); a resting one a raised tone inside an edge; a disabled one has no fill at all.
PanelLook buttonLook(const QStyleOption* o, Kind kind, bool checked) {
    const StationColors c = stationColors();
    const bool hover = enabled(o) && (o->state & QStyle::State_MouseOver);
    const bool pressed = enabled(o) && (o->state & QStyle::State_Sunken);
    if (!enabled(o)) {
        if (checked || kind == Kind::filled) return {c.disabled, c.disabled, 1, {}};
        return {Qt::transparent, kind == Kind::flat ? QColor(Qt::transparent) : c.outlineVariant, 1, {}};
    }
    if (checked || kind == Kind::filled) {
        QColor fill = c.primary;
        // A button held down under the pointer has both bits, so pressed is tested first. The
        // factors are percentages of brightness: a value of 150 becomes 168 on hover and about 127
        // when pressed.
        if (pressed)
            fill = fill.darker(118);
        else if (hover)
            fill = fill.lighter(112);
        // The ring is onSurface here, because a primary ring would vanish on the primary fill.
        return {fill, fill, 1, c.onSurface};
    }
    if (kind == Kind::flat) {
        if (pressed) return {c.raised.lighter(150), Qt::transparent, 1, c.primary};
        if (hover) return {c.raised.lighter(120), Qt::transparent, 1, c.primary};
        return {Qt::transparent, Qt::transparent, 1, c.primary};
    }
    QColor fill = c.raised;
    if (pressed)
        fill = fill.lighter(165);
    else if (hover)
        fill = fill.lighter(135);
    // The condition groups as (hover || pressed), so the edge gets stronger together with the
    // fill.
    return {fill, hover || pressed ? c.outline : c.outlineVariant, 1, c.primary};
}

// A checked tool button keeps its icon readable: a primary tint inside a primary edge instead of a fill.
PanelLook checkedToolLook(const QStyleOption* o) {
    const StationColors c = stationColors();
    const QColor mark = enabled(o) ? c.primary : c.disabled;
    const bool hover = enabled(o) && (o->state & QStyle::State_MouseOver);
    // Only hover changes this look; a press leaves it as it is. The mark colour serves both parts,
    // so a disabled checked button turns grey in tint and edge alike.
    return {withAlpha(mark, hover ? 0.38 : 0.28), mark, 1.5, c.onSurface};
}

void drawPanel(QPainter* p, const QRectF& rect, const PanelLook& look, bool focus) {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // A stroke is centred on its path, so half its width comes off each side. With width 1, a rect
    // from 0 to 30 gives a box from 0.5 to 29.5, and the outline fills whole pixels inside the
    // rect.
    const qreal inset = look.edgeWidth / 2;
    const QRectF box = rect.adjusted(inset, inset, -inset, -inset);
    p->setPen(look.edge.alpha() ? QPen(look.edge, look.edgeWidth) : QPen(Qt::NoPen));
    p->setBrush(look.fill);
    p->drawRoundedRect(box, kRadius, kRadius);
    // Drawn last, on top of the edge: 2 pixels wide and inset by 1, the ring covers the outermost
    // two pixels of the panel.
    if (focus && look.ring.isValid()) {
        p->setPen(QPen(look.ring, 2));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(rect.adjusted(1, 1, -1, -1), kRadius, kRadius);
    }
    p->restore();
}

Kind pushKind(const QStyleOption* o, const QWidget* w) {
    // The property wins over the Flat feature. It can be read only from a widget, so an option
    // drawn without one is never filled.
    if (w && w->property("filled").toBool()) return Kind::filled;
    const auto* b = qstyleoption_cast<const QStyleOptionButton*>(o);
    if (b && (b->features & QStyleOptionButton::Flat)) return Kind::flat;
    return Kind::tonal;
}

bool pushChecked(const QStyleOption* o) { return o->state & QStyle::State_On; }

// A chevron pointing down (or up) centred in `rect`.
void drawChevron(QPainter* p, const QRectF& rect, bool up, const QColor& color) {
    // The shorter side sets the size: a 20 x 12 area gives a width of 8 and a height of 4, an 8 x
    // 8 area gives 6 and 3. When that side is 4 or less, nothing is drawn.
    const qreal w = std::min<qreal>(8, std::min(rect.width(), rect.height()) - 2);
    if (w <= 2) return;
    const qreal h = w / 2;
    const QPointF c = rect.center();
    // y grows downwards, so dir = 1 puts the tip below the two ends and -1 puts it above them.
    const qreal dir = up ? -1 : 1;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->setBrush(Qt::NoBrush);
    p->drawPolyline(QPolygonF({QPointF(c.x() - w / 2, c.y() - dir * h / 2), QPointF(c.x(), c.y() + dir * h / 2),
                               QPointF(c.x() + w / 2, c.y() - dir * h / 2)}));
    p->restore();
}

// The box of a check box (or the circle of a radio button): an outlined empty box when off, the primary
// colour with a dark mark when on, grey when disabled. `inverse` is for a highlighted menu row, whose
// background is already the primary colour.
void drawIndicator(QPainter* p, const QStyleOption* o, bool radio, bool inverse) {
    const StationColors c = stationColors();
    const bool on = o->state & QStyle::State_On;
    const bool partial = o->state & QStyle::State_NoChange;
    const bool hover = enabled(o) && (o->state & QStyle::State_MouseOver);
    const qreal side = std::min(o->rect.width(), o->rect.height());
    const QPointF centre = QRectF(o->rect).center();
    // A centred square with one pixel free on each side: a 20 x 16 rect has side 16 and centre
    // (10, 8), which gives a 14 x 14 box at (3, 1).
    const QRectF box(centre.x() - side / 2 + 1, centre.y() - side / 2 + 1, side - 2, side - 2);
    QColor mark = enabled(o) ? c.primary : c.disabled;
    QColor inner = enabled(o) ? c.onPrimary : c.background;
    // Comes after the enabled test and overrides it, so a disabled entry on a highlighted row also
    // gets onPrimary.
    if (inverse) {
        mark = c.onPrimary;
        inner = c.primary;
    }
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (on || partial) {
        if (radio) {
            p->setPen(QPen(mark, 2));
            p->setBrush(Qt::NoBrush);
            // Shrinking by half the 2 pixel pen keeps the outer rim on the box. In a 14 pixel box
            // the dot below has a radius of 3.5, which leaves a gap inside the ring.
            p->drawEllipse(box.adjusted(1, 1, -1, -1));
            p->setPen(Qt::NoPen);
            p->setBrush(mark);
            const qreal r = box.width() * 0.25;
            p->drawEllipse(box.center(), r, r);
        } else {
            p->setPen(Qt::NoPen);
            p->setBrush(mark);
            p->drawRoundedRect(box, 2, 2);
            // An eighth of the side, but at least 1.6, so that the mark of a small box stays
            // visible: side 16 gives 2, side 10 gives 1.6 instead of 1.25.
            p->setPen(QPen(inner, std::max<qreal>(1.6, side / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const qreal x = box.left(), y = box.top(), s = box.width();
            // State_On wins when both bits are set. Both marks are given as fractions of the box,
            // so they scale with it; for a 14 pixel box the dash runs from 3.5 to 10.5.
            if (partial && !on) {
                p->drawLine(QPointF(x + s * 0.25, y + s / 2), QPointF(x + s * 0.75, y + s / 2));
            } else {
                p->drawPolyline(QPolygonF({QPointF(x + s * 0.22, y + s * 0.52), QPointF(x + s * 0.42, y + s * 0.72),
                                           QPointF(x + s * 0.78, y + s * 0.3)}));
            }
        }
    } else {
        QColor edge = enabled(o) ? (hover ? c.onSurface : c.onSurfaceVariant) : c.disabled;
        if (inverse) edge = c.onPrimary;
        // The hover wash goes under the outline. It is left out on a highlighted menu row, which
        // shows the pointer's place by itself.
        if (hover && !inverse) {
            p->setPen(Qt::NoPen);
            p->setBrush(withAlpha(c.onSurface, 0.12));
            radio ? p->drawEllipse(box) : p->drawRoundedRect(box, 2, 2);
        }
        p->setPen(QPen(edge, 2));
        p->setBrush(Qt::NoBrush);
        const QRectF inset = box.adjusted(1, 1, -1, -1);
        radio ? p->drawEllipse(inset) : p->drawRoundedRect(inset, 2, 2);
    }
    p->restore();
}

// The part of a menu's edge that lies on `rect`: Fusion's menus have no frame width, and their rows reach the
// menu's sides, so each row draws the edge it touches.
void drawMenuEdge(QPainter* p, const QRect& rect, const QRect& menu) {
    p->save();
    p->setPen(QPen(stationColors().outlineVariant, 1));
    // Each side is tested on its own. In a menu 200 wide, a middle row of full width draws just
    // the left and right edges, and the first row adds the top one. Passing the same rect twice
    // draws all four.
    if (rect.left() <= menu.left()) p->drawLine(menu.left(), rect.top(), menu.left(), rect.bottom());
    if (rect.right() >= menu.right()) p->drawLine(menu.right(), rect.top(), menu.right(), rect.bottom());
    if (rect.top() <= menu.top()) p->drawLine(rect.left(), menu.top(), rect.right(), menu.top());
    if (rect.bottom() >= menu.bottom()) p->drawLine(rect.left(), menu.bottom(), rect.right(), menu.bottom());
    p->restore();
}

void drawLine(QPainter* p, const QRect& rect, bool horizontal, const QColor& color) {
    p->save();
    p->setPen(QPen(color, 1));
    // QRect::center() works in whole pixels: a separator 9 pixels high starting at 0 gets its line
    // at y = 4, with four pixels free on each side.
    const QPoint c = rect.center();
    if (horizontal)
        p->drawLine(rect.left(), c.y(), rect.right(), c.y());
    else
        p->drawLine(c.x(), rect.top(), c.x(), rect.bottom());
    p->restore();
}

}  // namespace

// The proxy takes ownership of the Fusion style. Naming it gives the same base on every platform;
// without a base, QProxyStyle would use the platform's default style.
StationStyle::StationStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("station"));
}

void StationStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
    // Fetched for each call and not stored in the style, so a changed colour set shows at the next
    // paint.
    const StationColors c = stationColors();
    switch (element) {
        case PE_PanelButtonCommand: {
            const Kind kind = pushKind(option, widget);
            drawPanel(painter, option->rect, buttonLook(option, kind, pushChecked(option)), keyboardFocus(option));
            return;
        }
        case PE_PanelButtonTool:
        case PE_PanelButtonBevel: {
            const bool checked = option->state & State_On;
            // Auto-raise buttons, the usual kind in tool bars, stay without a panel until hovered.
            // The checked look is chosen first and does not depend on this.
            const bool autoRaise = option->state & State_AutoRaise;
            const PanelLook look =
                checked ? checkedToolLook(option) : buttonLook(option, autoRaise ? Kind::flat : Kind::tonal, false);
            drawPanel(painter, option->rect, look, keyboardFocus(option));
            return;
        }
        case PE_FrameFocusRect: {
            // Buttons draw their own focus ring inside their panel.
            if (qobject_cast<const QPushButton*>(widget) || qobject_cast<const QToolButton*>(widget)) return;
            // Returns instead of breaking, so Fusion does not draw its own focus frame after a
            // mouse click.
            if (!(option->state & State_KeyboardFocusChange)) return;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(c.primary, 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(option->rect).adjusted(0.75, 0.75, -0.75, -0.75), 3, 3);
            painter->restore();
            return;
        }
        case PE_IndicatorCheckBox:
        case PE_IndicatorItemViewItemCheck:
        case PE_IndicatorRadioButton: {
            // Limited to menus: a selected row in an item view keeps the normal check box colours.
            const bool inverse = qobject_cast<const QMenu*>(widget) && (option->state & State_Selected);
            drawIndicator(painter, option, element == PE_IndicatorRadioButton, inverse);
            return;
        }
        case PE_IndicatorArrowDown:
        case PE_IndicatorArrowUp: {
            const QColor color = enabled(option) ? option->palette.color(QPalette::ButtonText) : c.disabled;
            drawChevron(painter, option->rect, element == PE_IndicatorArrowUp, color);
            return;
        }
        case PE_Frame:
        case PE_FrameGroupBox:
        case PE_FrameTabWidget: {
            painter->save();
            // Scroll areas get square corners and a sharp one pixel line; group boxes, tab pages
            // and other frames get corners of radius 6.
            const bool square = qobject_cast<const QAbstractScrollArea*>(widget) != nullptr;
            painter->setRenderHint(QPainter::Antialiasing, !square);
            painter->setPen(QPen(c.outlineVariant, 1));
            painter->setBrush(Qt::NoBrush);
            const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
            if (square)
                painter->drawRect(box);
            else
                painter->drawRoundedRect(box, 6, 6);
            painter->restore();
            return;
        }
        case PE_PanelMenu:
            // The same fill as Fusion's menu rows, so rows and gaps match, inside an edge of its own (Fusion's
            // menus have no frame width for a separate frame).
            painter->fillRect(option->rect, option->palette.color(QPalette::Base).lighter(108));
            // The panel is its own menu rect here, so all four edges are drawn. The rows painted
            // later cover parts of them and draw those again in CE_MenuItem.
            drawMenuEdge(painter, option->rect, option->rect);
            return;
        case PE_FrameMenu:
            painter->save();
            painter->setPen(QPen(c.outlineVariant, 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
            painter->restore();
            return;
        case PE_PanelTipLabel:
            painter->save();
            painter->fillRect(option->rect, option->palette.color(QPalette::ToolTipBase));
            painter->setPen(QPen(c.outlineVariant, 1));
            painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
            painter->restore();
            return;
        default: break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void StationStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    const StationColors c = stationColors();
    switch (element) {
        case CE_PushButtonBevel:
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                // A flat button gets its panel too, so hovering it shows.
                proxy()->drawPrimitive(PE_PanelButtonCommand, button, painter, widget);
                if (button->features & QStyleOptionButton::HasMenu) {
                    const int size = proxy()->pixelMetric(PM_MenuButtonIndicator, button, widget);
                    // The copy keeps the button's state and palette, so the arrow turns grey with
                    // a disabled button; only the rect differs.
                    QStyleOptionButton arrow = *button;
                    arrow.rect =
                        visualRect(button->direction, button->rect,
                                   QRect(button->rect.right() - size, button->rect.top(), size, button->rect.height()));
                    proxy()->drawPrimitive(PE_IndicatorArrowDown, &arrow, painter, widget);
                }
                return;
            }
            break;
        case CE_PushButtonLabel:
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                // The same test by which buttonLook picks the primary or grey fill. The two must
                // stay in step, or the text would get the wrong contrast to its panel.
                if (pushChecked(option) || pushKind(option, widget) == Kind::filled) {
                    // Dark text on the primary fill (or on the grey of a disabled one).
                    QStyleOptionButton label = *button;
                    label.palette.setColor(QPalette::ButtonText, enabled(option) ? c.onPrimary : c.background);
                    // Calls the base class and not proxy(): the copy still carries the checked or
                    // filled state, so proxy() would lead back to this case without end.
                    QProxyStyle::drawControl(element, &label, painter, widget);
                    return;
                }
            }
            break;
        case CE_MenuItem:
            if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
                const QRect menu = widget ? widget->rect() : option->rect;
                // A separator with a text is a section heading and goes to Fusion, which draws the
                // text as well.
                if (item->menuItemType == QStyleOptionMenuItem::Separator && item->text.isEmpty()) {
                    // Has to equal the fill of PE_PanelMenu, or separators would stand out as
                    // bands.
                    painter->fillRect(option->rect, option->palette.color(QPalette::Base).lighter(108));
                    QRect line = option->rect.adjusted(8, 0, -8, 0);
                    drawLine(painter, line, true, c.outline);
                } else {
                    QProxyStyle::drawControl(element, option, painter, widget);
                }
                // After the row, whose background would paint over the edge. A row drawn for a
                // widget other than a QMenu gets no edge.
                if (qobject_cast<const QMenu*>(widget)) drawMenuEdge(painter, option->rect, menu);
                return;
            }
            break;
        case CE_TabBarTabShape:
            if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option)) {
                // Fusion draws the tab first, so the bar lies on top of it.
                QProxyStyle::drawControl(element, option, painter, widget);
                // The selected tab carries a bar in the primary colour along its edge to the page.
                if (tab->state & State_Selected) {
                    QRect bar = tab->rect;
                    // Tabs below the page touch it with their top side, tabs to its left with
                    // their right side, and so on; the default covers tabs above the page. Rect
                    // ends are inclusive, so setTop(bottom - 2) leaves three rows: a tab with
                    // bottom 29 gets a bar on 27 to 29.
                    switch (tab->shape) {
                        case QTabBar::RoundedSouth:
                        case QTabBar::TriangularSouth: bar.setHeight(3); break;
                        case QTabBar::RoundedWest:
                        case QTabBar::TriangularWest: bar.setLeft(bar.right() - 2); break;
                        case QTabBar::RoundedEast:
                        case QTabBar::TriangularEast: bar.setWidth(3); break;
                        default: bar.setTop(bar.bottom() - 2); break;
                    }
                    painter->fillRect(bar.adjusted(1, 0, -1, 0), enabled(option) ? c.primary : c.disabled);
                }
                return;
            }
            break;
        case CE_ShapedFrame:
            if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option)) {
                // Only the plain divider lines are drawn here; frames of other shapes go on to
                // Fusion.
                if (frame->frameShape == QFrame::HLine || frame->frameShape == QFrame::VLine) {
                    drawLine(painter, option->rect, frame->frameShape == QFrame::HLine, c.outlineVariant);
                    return;
                }
            }
            break;
        default: break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void StationStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const {
    const StationColors c = stationColors();
    switch (control) {
        case CC_ToolButton:
            if (const auto* tool = qstyleoption_cast<const QStyleOptionToolButton*>(option)) {
                // The two parts of a split button. The panel below spans the whole tool->rect, so
                // both share one outline, while the label keeps to the button part and stays clear
                // of the menu arrow.
                const QRect button = proxy()->subControlRect(control, tool, SC_ToolButton, widget);
                const QRect menu = proxy()->subControlRect(control, tool, SC_ToolButtonMenu, widget);
                const bool checked = tool->state & State_On;
                const bool autoRaise = tool->state & State_AutoRaise;
                QStyleOptionToolButton state = *tool;
                if (tool->activeSubControls & SC_ToolButton && tool->state & State_Sunken) state.state |= State_Sunken;
                const PanelLook look =
                    checked ? checkedToolLook(&state) : buttonLook(&state, autoRaise ? Kind::flat : Kind::tonal, false);
                drawPanel(painter, tool->rect, look, keyboardFocus(tool));
                const QColor arrow = enabled(tool) ? tool->palette.color(QPalette::ButtonText) : c.disabled;
                if (tool->subControls & SC_ToolButtonMenu) {
                    drawChevron(painter, menu, false, arrow);
                } else if (tool->features & QStyleOptionToolButton::HasMenu) {
                    const int size = 8;
                    drawChevron(painter, QRectF(button.right() - size - 1, button.bottom() - size - 1, size, size),
                                false, arrow);
                }
                QStyleOptionToolButton label = *tool;
                // The label is drawn last, over the panel, and pulled in by the frame width so
                // that icon and text do not touch the edge.
                const int frame = proxy()->pixelMetric(PM_DefaultFrameWidth, tool, widget);
                label.rect = button.adjusted(frame, frame, -frame, -frame);
                proxy()->drawControl(CE_ToolButtonLabel, &label, painter, widget);
                return;
            }
            break;
        case CC_Slider:
            if (const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
                if (slider->subControls & SC_SliderTickmarks) {
                    QStyleOptionSlider ticks = *slider;
                    // Restricts Fusion to the tick marks, so it does not draw its own groove and
                    // handle underneath. The base class is called directly, since proxy() would
                    // come back to this branch for the same option.
                    ticks.subControls = SC_SliderTickmarks;
                    QProxyStyle::drawComplexControl(control, &ticks, painter, widget);
                }
                const QRect groove = proxy()->subControlRect(control, slider, SC_SliderGroove, widget);
                const QRect handle = proxy()->subControlRect(control, slider, SC_SliderHandle, widget);
                const bool horizontal = slider->orientation == Qt::Horizontal;
                const QColor active = enabled(slider) ? c.primary : c.disabled;
                const QColor rest = enabled(slider) ? c.outlineVariant : withAlpha(c.outlineVariant, 0.6);
                painter->save();
                painter->setRenderHint(QPainter::Antialiasing);
                painter->setPen(Qt::NoPen);
                // Converted to QRectF first, because QRect::center() drops the half pixel of an
                // even size and would set the handle off centre.
                const QPointF mid = QRectF(handle).center();
                QRectF track;
                QRectF filled;
                if (horizontal) {
                    track = QRectF(groove.left(), QRectF(groove).center().y() - 2, groove.width(), 4);
                    // The filled part starts at the end where the minimum lies: with the handle at
                    // 60 on a track from 0 to 200 it covers 0 to 60, or 60 to 200 when upsideDown.
                    filled = slider->upsideDown ? QRectF(mid.x(), track.top(), track.right() - mid.x(), 4)
                                                : QRectF(track.left(), track.top(), mid.x() - track.left(), 4);
                } else {
                    track = QRectF(QRectF(groove).center().x() - 2, groove.top(), 4, groove.height());
                    filled = slider->upsideDown ? QRectF(track.left(), track.top(), 4, mid.y() - track.top())
                                                : QRectF(track.left(), mid.y(), 4, track.bottom() - mid.y());
                }
                // Painted from back to front: track, filled part, halo, handle. The fill ends
                // under the middle of the handle, which hides the seam.
                painter->setBrush(rest);
                painter->drawRoundedRect(track, 2, 2);
                painter->setBrush(active);
                painter->drawRoundedRect(filled, 2, 2);
                const qreal radius = std::min(handle.width(), handle.height()) / 2.0 - 1;
                // The pointer has to be on the handle itself; hovering the groove does not light
                // it up.
                const bool hover = enabled(slider) && (slider->state & State_MouseOver) &&
                                   (slider->activeSubControls & SC_SliderHandle);
                if (hover || (slider->state & State_Sunken)) {
                    painter->setBrush(withAlpha(active, 0.25));
                    painter->drawEllipse(mid, radius + 3, radius + 3);
                }
                painter->setBrush(active);
                if (enabled(slider)) {
                    painter->drawEllipse(mid, radius, radius);
                } else {
                    // A disabled handle is a ring: it reads as off even where the groove is short.
                    painter->setPen(QPen(active, 2));
                    painter->setBrush(c.background);
                    // Radius - 1 plus half the 2 pixel pen gives the same outer size as the
                    // enabled handle. The background fill keeps the track from showing through the
                    // ring.
                    painter->drawEllipse(mid, radius - 1, radius - 1);
                }
                if (keyboardFocus(slider)) {
                    painter->setPen(QPen(c.onSurface, 2));
                    painter->setBrush(Qt::NoBrush);
                    painter->drawEllipse(mid, radius + 2, radius + 2);
                }
                painter->restore();
                return;
            }
            break;
        case CC_ComboBox:
            if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option)) {
                // An editable box looks like a text field: its edge turns primary with focus from
                // a click as well as from the keyboard, so no separate ring is asked for.
                if (combo->editable) {
                    const PanelLook look{combo->palette.color(QPalette::Base),
                                         !enabled(combo)                   ? c.outlineVariant
                                         : (combo->state & State_HasFocus) ? c.primary
                                                                           : c.outline,
                                         1,
                                         {}};
                    drawPanel(painter, combo->rect, look, false);
                } else {
                    // A box without a text field takes the panel of an ordinary push button, with
                    // the same hover, pressed and keyboard focus looks.
                    drawPanel(painter, combo->rect, buttonLook(combo, Kind::tonal, false), keyboardFocus(combo));
                }
                // Only the panel and arrow are drawn here; Qt asks for the current text
                // separately, as CE_ComboBoxLabel, which goes on to Fusion.
                const QRect arrow = proxy()->subControlRect(control, combo, SC_ComboBoxArrow, widget);
                drawChevron(painter, arrow, false,
                            enabled(combo) ? combo->palette.color(QPalette::ButtonText) : c.disabled);
                return;
            }
            break;
        default: break;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QSize StationStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                     const QWidget* widget) const {
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type == CT_MenuItem) {
        // Room around a divider, so it reads as a gap between groups and not as a scratch.
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        // Only raises the height: a plain separator of 3 pixels becomes 9, while a taller one,
        // such as a heading with text, keeps its size.
        if (item && item->menuItemType == QStyleOptionMenuItem::Separator)
            result.setHeight(std::max(result.height(), 9));
    }
    return result;
}

void setFilled(QAbstractButton* button, bool filled) {
    // The name has to match the one read in pushKind. Setting a dynamic property does not repaint
    // by itself, so update() is needed for the new look. Only push button elements read it; the
    // tool button cases never call pushKind.
    button->setProperty("filled", filled);
    button->update();
}

}  // namespace telvor
