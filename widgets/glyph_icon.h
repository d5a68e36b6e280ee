// Small icons drawn with QPainter in one colour, for the device controls and the task manager's header (no icon
// theme is needed): a check mark in a circle, a video camera, a microphone, a speaker, a refresh arrow, a monitor,
// pause, play, export (an arrow into a tray) and close; the microphone and the speaker can be crossed out.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace telvor {

enum class Glyph { checkCircle, videoCamera, microphone, speaker, refresh, monitor, pause, play, exportFile, close };

// The glyph at `size` logical pixels (drawn for the device pixel ratio `ratio`), a diagonal stroke across it
// when `crossed`.
QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size = 24, bool crossed = false, qreal ratio = 1.0);
QIcon glyphIcon(Glyph glyph, const QColor& color, bool crossed = false);

// The warning amber of muted controls.
QColor mutedColor();

}  // namespace telvor
