// The station's style: Fusion's geometry, with its own drawing of what Fusion derives from the window colour
// (on the station's near-black background that leaves edges and state marks invisible, and a checked button
// a shade away from an unchecked one). Every state reads at a glance: push and tool buttons (resting, hovered,
// pressed, checked, filled, disabled, keyboard focus), check boxes and radio buttons, sliders, combo boxes,
// frames and dividers, menus, tabs, table headers, scroll bars and tooltips.
#pragma once

#include <QProxyStyle>

class QAbstractButton;

namespace telvor {

class StationStyle : public QProxyStyle {
    Q_OBJECT

public:
    StationStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;
};

// Marks the emphasised button of a screen (Save, Send, Upload, Update now): drawn filled in the primary
// colour, whichever button has the focus.
void setFilled(QAbstractButton* button, bool filled = true);

}  // namespace telvor
