#include "widgets/station_theme.h"

#include <QApplication>
#include <QStyleFactory>

namespace telvor {

StationColors stationColors() {
    StationColors c;
    c.seed = QColor(0x49, 0xDC, 0xB1);
    // The tones of a dark scheme around the seed's hue: a light primary with dark text on it, near-white text
    // on the surfaces, a mid-grey outline and the usual light red for errors.
    c.primary = QColor(0x5F, 0xDB, 0xB4);
    c.onPrimary = QColor(0x00, 0x38, 0x2A);
    c.surface = QColor(0x11, 0x1B, 0x25);
    c.background = QColor(0x07, 0x0C, 0x12);
    c.onSurface = QColor(0xDE, 0xE4, 0xE8);
    c.onSurfaceVariant = QColor(0xA9, 0xB4, 0xBD);
    c.outline = QColor(0x89, 0x93, 0x9B);
    c.error = QColor(0xFF, 0xB4, 0xAB);
    return c;
}

QPalette stationPalette() {
    const StationColors c = stationColors();
    QPalette p;
    const QColor raised = c.surface.lighter(135);
    p.setColor(QPalette::Window, c.background);
    p.setColor(QPalette::WindowText, c.onSurface);
    p.setColor(QPalette::Base, c.surface);
    p.setColor(QPalette::AlternateBase, raised);
    p.setColor(QPalette::ToolTipBase, raised);
    p.setColor(QPalette::ToolTipText, c.onSurface);
    p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    p.setColor(QPalette::Text, c.onSurface);
    p.setColor(QPalette::Button, raised);
    p.setColor(QPalette::ButtonText, c.onSurface);
    p.setColor(QPalette::BrightText, c.error);
    p.setColor(QPalette::Light, raised.lighter(130));
    p.setColor(QPalette::Midlight, raised.lighter(115));
    p.setColor(QPalette::Mid, c.outline.darker(160));
    p.setColor(QPalette::Dark, c.background.darker(120));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, c.primary);
    p.setColor(QPalette::HighlightedText, c.onPrimary);
    p.setColor(QPalette::Link, c.primary);
    p.setColor(QPalette::LinkVisited, c.primary.darker(120));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, c.onSurfaceVariant.darker(150));
    }
    return p;
}

QString stationStyleSheet() {
    const StationColors c = stationColors();
    return QStringLiteral(
               "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox {"
               " border: 1px solid %1; border-radius: 4px; padding: 4px; }"
               "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus,"
               " QDoubleSpinBox:focus { border-color: %2; }")
        .arg(c.outline.name(), c.primary.name());
}

void applyStationTheme(QApplication& application) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    QApplication::setPalette(stationPalette());
    application.setStyleSheet(stationStyleSheet());
}

}  // namespace telvor
