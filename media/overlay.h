// The overlay card: one transparent 1280 x 720 PNG with everything the station burns into its picture as
// graphics (callsign or CW text, message, latency text, a black or slide background when the camera is not to be
// seen, and the one-pixel marker that switches the encoder's camera picture-in-picture). Also the conversion of
// slide pictures to PNG and OverlayUpdates, which coalesces re-renders of the card while on the air.
#pragma once

#include "core/appearance.h"
#include "core/async.h"

#include <QByteArray>
#include <QColor>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QPainter;
class QTextLayout;

namespace telvor {

inline constexpr int overlayWidth = 1280;
inline constexpr int overlayHeight = 720;

// The blur radius of the black shadow under every card text.
inline constexpr double overlayShadowBlur = 6.0;

// One text of the card laid out in the card's text style: bold monospace, the given colour and pixel size, lines
// wrapped at 1200 pixels, a black shadow blurred by overlayShadowBlur. The text is always plain text.
class OverlayText {
public:
    OverlayText(OverlayText&&) noexcept;
    OverlayText& operator=(OverlayText&&) noexcept;
    ~OverlayText();

    // The laid-out block: its widest line by the sum of its line heights.
    QSizeF size() const { return size_; }
    double width() const { return size_.width(); }
    double height() const { return size_.height(); }

    // Paints the shadow, then the text, with the block's top-left corner at `topLeft`; returns the area painted
    // (the shadow's, which holds the text with the blur's margin around it).
    QRect paint(QPainter& painter, QPointF topLeft) const;

private:
    friend OverlayText overlayText(const QString& text, QColor color, double size, bool center);
    OverlayText(std::unique_ptr<QTextLayout> layout, QColor color, QSizeF size);

    std::unique_ptr<QTextLayout> layout_;
    QColor color_;
    QSizeF size_;
};

// Lays `text` out in the card's style at `size` logical pixels (1 logical pixel = 1 card pixel); `center` centres
// each line in the block instead of starting it at the left. Needs the GUI application's font database.
OverlayText overlayText(const QString& text, QColor color, double size, bool center = false);

// The top-left point of a callsign of `size` in `corner`, 32 pixels from the card's edges.
QPointF callsignOffset(CallsignCorner corner, QSizeF size);

// The named choices of broadcastOverlay, with their defaults.
struct OverlayOptions {
    bool camera = true;      // the camera picture is to be seen through the card
    bool cameraPip = false;  // mark pixel (0, 0) so the encoder shows the camera as picture-in-picture
    std::string cwText;      // while CW identification is keyed: the text already sent, in place of the callsign
    bool hidePip = false;    // clear pixel (0, 0) whatever was painted there
    std::string latency;
    std::string message;
    CallsignStyle style;
};

// Renders the card and encodes it as PNG. `background` is an encoded picture shown scaled to fit on black (an
// undecodable one fails with FormatError "Could not decode slideshow image."). An encoder that gives nothing fails
// with StateError "Could not render broadcast overlay.".
QCoro::Task<QByteArray> broadcastOverlay(std::string callsign, std::optional<QByteArray> background,
                                         OverlayOptions options = {});

// How many picture rows the last card coded anew: a row whose band is as it was in the card before over the same
// slide (or, without a slide, in the card before without one) keeps that band's coding. For the benchmarks and
// tests.
int overlayRowsCodedLast();

// Makes the slide of these PNG bytes ready for cards on a thread of its own: decoded, fitted into the card on
// black and its bands coded with the texts of the last card drawn over it, kept beside the few slides used last.
// A card over it then decodes nothing and codes only the rows of the texts that changed since that card. Completes when
// the slide is ready, false when it cannot be decoded (a card over it fails with the decoder's error). The slideshow
// makes the next slide ready while the current one shows.
QCoro::Task<bool> prepareSlide(QByteArray bytes);
// The same without waiting for it.
void prepareSlideAhead(QByteArray bytes);
// Drops the slides kept ready (the slideshow stopped); a card in the making keeps the one it uses.
void forgetPreparedSlides();
// How many slides have been decoded for cards so far. For the benchmarks and tests.
int overlaySlidesDecoded();

// Decodes a picture by its content (within Qt's image allocation limit), applies its EXIF orientation and encodes
// it as PNG. FormatError "Could not decode slideshow image." when the bytes cannot be decoded.
QCoro::Task<QByteArray> normalizeSlideshowImage(QByteArray bytes);

// Coalesces re-renders of the card while on the air: any number of update() calls during a render cause exactly
// one more render afterwards, and a card is published only when no invalidate() overtook its render.
class OverlayUpdates {
public:
    using Render = std::function<QCoro::Task<QByteArray>()>;
    using Publish = std::function<QCoro::Task<>(QByteArray card)>;
    using IsActive = std::function<bool()>;
    using OnFailure = std::function<QCoro::Task<>()>;

    // `isActive` is asked before every step; `onFailure` is called once when a render or publish of the current
    // generation fails, and the loop ends.
    OverlayUpdates(Render render, Publish publish, IsActive isActive, OnFailure onFailure);
    OverlayUpdates(const OverlayUpdates&) = delete;
    OverlayUpdates& operator=(const OverlayUpdates&) = delete;
    ~OverlayUpdates();

    // Asks for a new card; the result completes when the drain that publishes it has ended (at once when not
    // active). Errors of isActive or onFailure themselves reach whoever awaits it.
    SharedResult<> update();
    // Drops the card in preparation and any pending request.
    void invalidate();

private:
    QCoro::Task<> drain();

    Render render_;
    Publish publish_;
    IsActive isActive_;
    OnFailure onFailure_;
    SharedResult<> running_;
    bool dirty_ = false;
    int generation_ = 0;
    // Shared with a running drain, which may outlive this object when the station drops it mid-render.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace telvor
