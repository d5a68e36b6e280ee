// The dark theme that both applications of the station share: the Fusion style, a palette derived from the
// seed colour 0xFF49DCB1 over the surface 0xFF111B25 and the screen background 0xFF070C12, and outlined text
// fields (1 px outline, 4 px corners). Screens take their colours from the palette, or from `stationColors`
// for the roles a palette has no slot for (outline, error).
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
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor error;
};

StationColors stationColors();
QPalette stationPalette();
// The style sheet of the outlined text fields.
QString stationStyleSheet();
// Fusion, the palette and the style sheet for the whole process. Does not touch the application's names.
void applyStationTheme(QApplication& application);

}  // namespace telvor
