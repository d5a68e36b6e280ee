// The dark theme that both applications of the station share: the station style (Fusion with every control
// state drawn to read at a glance), a palette derived from the seed colour 0xFF49DCB1 over the surface
// 0xFF111B25 and the screen background 0xFF070C12, and outlined text fields (1 px outline, 4 px corners).
// Screens take their colours from the palette, or from `stationColors` for the roles a palette has no slot for
// (outline, error).
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;

namespace telvor {

struct StationColors {
    QColor seed;
    QColor primary;
    QColor onPrimary;
    QColor surface;
    QColor background;
    // The fill of tonal buttons, menus and tooltips: a step above the surface.
    QColor raised;
    QColor onSurface;
    QColor onSurfaceVariant;
    // State marks (the box of an unchecked check box, a hovered edge): at least 4.5:1 on every fill above.
    QColor outline;
    // Frames, dividers and the edges of resting controls: at least 3:1 on the background.
    QColor outlineVariant;
    // Text and marks of disabled controls: plainly dimmer than enabled text, still at least 4.5:1.
    QColor disabled;
    QColor error;
};

StationColors stationColors();
QPalette stationPalette();
// The style sheet of the outlined text fields.
QString stationStyleSheet();
// The station style, the palette and the style sheet for the whole process, so every window and dialog of
// both program modes is dark. Does not touch the application's names. Calling it again changes nothing.
void applyStationTheme(QApplication& application);

}  // namespace telvor
