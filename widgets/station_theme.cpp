#include "widgets/station_theme.h"

#include "widgets/station_style.h"

#include <QApplication>

namespace telvor {

StationColors stationColors() {
    StationColors c;
    c.seed = QColor(0x49, 0xDC, 0xB1);
    // The tones of a dark scheme around the seed's hue: a light primary with dark text on it, near-white text
    // on the surfaces, grey outlines and the usual light red for errors.
    c.primary = QColor(0x5F, 0xDB, 0xB4);
    c.onPrimary = QColor(0x00, 0x38, 0x2A);
    c.surface = QColor(0x11, 0x1B, 0x25);
    c.background = QColor(0x07, 0x0C, 0x12);
    c.raised = QColor(0x1B, 0x2A, 0x38);
    c.onSurface = QColor(0xDE, 0xE4, 0xE8);
    c.onSurfaceVariant = QColor(0xA9, 0xB4, 0xBD);
    c.outline = QColor(0x8A, 0x94, 0x9C);
    c.outlineVariant = QColor(0x5F, 0x6B, 0x76);
    c.disabled = QColor(0x8A, 0x94, 0x9C);
    c.error = QColor(0xFF, 0xB4, 0xAB);
    return c;
}

QPalette stationPalette() {
    const StationColors c = stationColors();
    QPalette p;
    p.setColor(QPalette::Window, c.background);
    p.setColor(QPalette::WindowText, c.onSurface);
    p.setColor(QPalette::Base, c.surface);
    p.setColor(QPalette::AlternateBase, c.raised);
    p.setColor(QPalette::ToolTipBase, c.raised);
    p.setColor(QPalette::ToolTipText, c.onSurface);
    p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    p.setColor(QPalette::Text, c.onSurface);
    p.setColor(QPalette::Button, c.raised);
    p.setColor(QPalette::ButtonText, c.onSurface);
    p.setColor(QPalette::BrightText, c.error);
    p.setColor(QPalette::Light, c.raised.lighter(150));
    p.setColor(QPalette::Midlight, c.raised.lighter(125));
    p.setColor(QPalette::Mid, c.outlineVariant);
    p.setColor(QPalette::Dark, c.background.darker(120));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, c.primary);
    p.setColor(QPalette::HighlightedText, c.onPrimary);
    p.setColor(QPalette::Link, c.primary);
    p.setColor(QPalette::LinkVisited, c.primary.darker(115));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
        p.setColor(QPalette::Disabled, role, c.disabled);
    }
    // A disabled selection or filled button keeps a grey mark instead of the primary colour.
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.disabled);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, c.background);
    p.setColor(QPalette::Disabled, QPalette::Button, c.background);
    return p;
}

QString stationStyleSheet() {
    const StationColors c = stationColors();
    return QStringLiteral(
               "QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox {"
               " border: 1px solid %1; border-radius: 4px; padding: 4px; }"
               "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus,"
               " QDoubleSpinBox:focus { border-color: %2; }"
               "QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QSpinBox:disabled,"
               " QDoubleSpinBox:disabled { border-color: %3; background: %4; }")
        .arg(c.outline.name(), c.primary.name(), c.outlineVariant.name(), c.background.name());
}

void applyStationTheme(QApplication& application) {
    // With a style sheet set the application's style is the sheet's wrapper, so a property marks the process.
    if (!application.property("telvorStationStyle").toBool()) {
        QApplication::setStyle(new StationStyle);
        application.setProperty("telvorStationStyle", true);
    }
    QApplication::setPalette(stationPalette());
    const QString sheet = stationStyleSheet();
    if (application.styleSheet() != sheet) application.setStyleSheet(sheet);
}

}  // namespace telvor
