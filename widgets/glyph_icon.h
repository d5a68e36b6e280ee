// The station's one icon set: small glyphs drawn with QPainter in one colour on a 24 x 24 grid, so every icon is
// tinted by the theme and no icon theme or style pixmap is needed. Any glyph can be crossed out (a muted
// microphone, a camera that is off).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <array>

namespace telvor {

enum class Glyph {
    // devices and media
    checkCircle,
    videoCamera,
    frontCamera,
    photoCamera,
    microphone,
    speaker,
    monitor,
    window,
    screenShare,
    film,
    collection,
    image,
    addPhoto,
    record,
    stop,
    pause,
    play,
    text,
    // the radio link
    antenna,
    satellite,
    tower,
    radar,
    usb,
    link,
    linkOff,
    // actions
    refresh,
    restart,
    update,
    check,
    close,
    expand,
    collapse,
    exportFile,
    openInNew,
    folder,
    save,
    copy,
    list,
    key,
    eye,
    eyeOff,
    settings,
    help,
    report,
    clickTarget,
    resizeCorner,
    // marks
    info,
    warning,
    error,
};

inline constexpr std::array allGlyphs{
    Glyph::checkCircle, Glyph::videoCamera, Glyph::frontCamera, Glyph::photoCamera,  Glyph::microphone, Glyph::speaker,
    Glyph::monitor,     Glyph::window,      Glyph::screenShare, Glyph::film,         Glyph::collection, Glyph::image,
    Glyph::addPhoto,    Glyph::record,      Glyph::stop,        Glyph::pause,        Glyph::play,       Glyph::text,
    Glyph::antenna,     Glyph::satellite,   Glyph::tower,       Glyph::radar,        Glyph::usb,        Glyph::link,
    Glyph::linkOff,     Glyph::refresh,     Glyph::restart,     Glyph::update,       Glyph::check,      Glyph::close,
    Glyph::expand,      Glyph::collapse,    Glyph::exportFile,  Glyph::openInNew,    Glyph::folder,     Glyph::save,
    Glyph::copy,        Glyph::list,        Glyph::key,         Glyph::eye,          Glyph::eyeOff,     Glyph::settings,
    Glyph::help,        Glyph::report,      Glyph::clickTarget, Glyph::resizeCorner, Glyph::info,       Glyph::warning,
    Glyph::error,
};

// The glyph at `size` logical pixels (drawn for the device pixel ratio `ratio`), a diagonal stroke across it
// when `crossed`.
QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size = 24, bool crossed = false, qreal ratio = 1.0);
// The glyph in `color`, and in the theme's disabled colour for a disabled control.
QIcon glyphIcon(Glyph glyph, const QColor& color, bool crossed = false);
// The glyph in the colour of a button's text on the current palette (the usual icon of a button).
QIcon glyphIcon(Glyph glyph);

// The warning amber of muted controls.
QColor mutedColor();
// The orange of warning rows.
QColor warningColor();

}  // namespace telvor
