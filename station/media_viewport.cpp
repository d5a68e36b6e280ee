/*
 * Stacks a video widget, a small camera monitor, status badges and a message in a viewport with
 * rounded corners, and paints the overlays itself. Setters compare new state with what is shown,
 * and those that affect the arrangement call MediaViewport::relayout(), which positions the
 * viewport's children. The monitor decodes encoded pictures through caches, composes them into one
 * finished image and repaints from that until its inputs, size or pixel ratio change. Presses
 * leave as signals, so what is shown changes when the owner calls a setter.
 */
#include "station/media_viewport.h"

#include "widgets/glyph_icon.h"
#include "widgets/literal_text.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QToolButton>

#include <cmath>

#include <algorithm>

namespace telvor {

namespace {

constexpr int viewportRadius = 14;
constexpr int edgeGap = 14;

// Used for both measuring and painting a badge, so that the measured width fits the drawn text.
QFont badgeFont(const QFont& base) {
    QFont f = base;
    f.setPointSizeF(7.5);
    f.setBold(true);
    return f;
}

}  // namespace

// ---- MonitorBadge ----

MonitorBadge::MonitorBadge(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    hide();
}

void MonitorBadge::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The badge sits in no layout and has to take its new size itself.
    resize(sizeHint());
    update();
}

namespace {

// A badge's leading symbol is drawn from the station's glyph set (no emoji font is needed), the rest as text.
struct BadgeParts {
    std::optional<Glyph> glyph;
    QString text;
};

// Splits off a known leading symbol together with its space: "▶ Clip" gives the play glyph and
// "Clip". A text without one comes back whole, with no glyph.
BadgeParts badgeParts(const QString& text) {
    static const std::pair<QString, Glyph> symbols[] = {{QStringLiteral("🖥 "), Glyph::monitor},
                                                        {QStringLiteral("🔁 "), Glyph::restart},
                                                        {QStringLiteral("▶ "), Glyph::play}};
    for (const auto& [symbol, glyph] : symbols) {
        if (text.startsWith(symbol)) return {glyph, text.mid(symbol.size())};
    }
    return {std::nullopt, text};
}

constexpr int badgeGlyph = 12;

}  // namespace

QSize MonitorBadge::sizeHint() const {
    const QFontMetrics metrics(badgeFont(font()));
    const BadgeParts parts = badgeParts(text_);
    const int glyph = parts.glyph ? badgeGlyph + 4 : 0;
    // The width must match the steps in paintEvent(): 6 px on either side, and 12 + 4 for a glyph.
    // A 40 px text with a glyph gives 68; painting then starts the text at 22 and has 68 - 22 - 6
    // = 40 px for it.
    return {metrics.horizontalAdvance(parts.text) + glyph + 12, metrics.height() + 4};
}

void MonitorBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(slotFill);
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    const BadgeParts parts = badgeParts(text_);
    int x = 6;
    if (parts.glyph) {
        p.drawPixmap(x, (height() - badgeGlyph) / 2,
                     glyphPixmap(*parts.glyph, stationAmber, badgeGlyph, false, devicePixelRatioF()));
        x += badgeGlyph + 4;
    }
    p.setFont(badgeFont(font()));
    p.setPen(stationAmber);
    p.drawText(QRect(x, 0, width() - x - 6, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               parts.text);
}

void MonitorBadge::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off the badge before the release does not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

// ---- PictureCache ----

namespace {

// `image` at the size that covers `box` or fits whole into it, in a format the painter copies as it is. A
// picture that covers the box and is at most 2 % larger is kept as it is (its edges are cut): resampling it
// would gain nothing.
QImage sizedFor(QImage image, QSize box, bool cover) {
    // The lower bound of 1 keeps a very long, thin picture from being scaled to nothing. To cover
    // 50x38, a 1280x720 picture gets 67x38; to fit whole, it gets 50x28.
    const QSize target =
        image.size().scaled(box, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio).expandedTo({1, 1});
    // The 2 % is tested in whole numbers: for a target width of 100, 102 passes because 102 * 50 =
    // 100 * 51, and 103 does not.
    const bool nearlyCovers = cover && image.width() >= target.width() && image.height() >= target.height() &&
                              image.width() * 50 <= target.width() * 51 && image.height() * 50 <= target.height() * 51;
    if (image.size() != target && !nearlyCovers)
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != format) image.convertTo(format);
    return image;
}

}  // namespace

// Returns the picture for these bytes at this box, decoding only when the bytes, the box or the
// mode differ from the last call. The reference points into the cache and its picture changes with
// the next call or clear(). It is a null image until a first picture has been decoded.
const QImage& PictureCache::picture(const QByteArray& bytes, QSize box, bool cover) {
    // Sharing one buffer proves equality without reading it; otherwise the contents are compared,
    // so an equal copy is a hit too.
    const bool sameBytes = bytes.isSharedWith(bytes_) || bytes == bytes_;
    if (sameBytes && box == box_ && cover == cover_) return image_;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size comes without decoding the picture. If the format cannot tell it, the picture is
    // decoded in full.
    const QSize full = reader.size();
    // The decoder scales while it decodes (JPEG by a half, a quarter or an eighth), far cheaper than decoding
    // all of a 720p frame for a box a few hundred pixels wide. It is asked for exactly such a fraction, the
    // smallest that still covers the picture's place in the box, and the rest is one resampling to that place.
    if (full.isValid() && !box.isEmpty()) {
        const QSize target = full.scaled(box, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
        int factor = 1;
        // For 1280x720 covering 300x200 the target is 355x200. Half size, 640x360, still covers
        // that, but a quarter, 320x180, does not, so the factor stops at 2.
        while (factor < 8 && full.width() / (factor * 2) >= target.width() &&
               full.height() / (factor * 2) >= target.height())
            factor *= 2;
        // Rounded up, as JPEG decoders do for such fractions: a width of 1281 at half size is 641.
        if (factor > 1)
            reader.setScaledSize(QSize((full.width() + factor - 1) / factor, (full.height() + factor - 1) / factor));
    }
    // Read into the last picture's buffer: the decoder reuses it when the size and format are the same, as
    // they are from one camera picture to the next, instead of taking (and the C library zeroing and handing
    // back) a new block of memory for each.
    const bool decoded = reader.read(&decoded_);
    // Recorded even when decoding failed, so bytes that cannot be decoded are not tried again at
    // each paint of the same box.
    bytes_ = bytes;
    box_ = box;
    cover_ = cover;
    if (decoded) {
        image_ = sizedFor(decoded_, box, cover);
        // A picture used as it came shares the buffer, which the next read would copy before writing to it.
        if (!decoded_.isDetached()) decoded_ = QImage();
    } else if (!image_.isNull()) {
        // The last good picture, at this box's size.
        image_ = sizedFor(image_, box, cover);
    }
    return image_;
}

// Drops the last good picture as well, so it cannot return in place of a later one that fails to
// decode.
void PictureCache::clear() {
    bytes_.clear();
    image_ = QImage();
    decoded_ = QImage();
}

// ---- CameraMonitor ----

CameraMonitor::CameraMonitor(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("camera-monitor"));
    insertBadge_ = new MonitorBadge(this);
    insertBadge_->setObjectName(QStringLiteral("insert-badge"));
    slideBadge_ = new MonitorBadge(this);
    slideBadge_->setObjectName(QStringLiteral("slide-badge"));
    connect(insertBadge_, &MonitorBadge::clicked, this, &CameraMonitor::insertBadgeClicked);
    connect(slideBadge_, &MonitorBadge::clicked, this, &CameraMonitor::slideBadgeClicked);
    pictureTimer_ = new QTimer(this);
    pictureTimer_->setSingleShot(true);
    pictureTimer_->setInterval(1000 / pictureRate);
    // Limits how often new pictures are painted. One that arrives while the timer is idle is
    // painted at once and starts it; those that arrive while it runs are only marked, and the
    // timeout paints the latest of them. With nothing marked the timer stays idle.
    connect(pictureTimer_, &QTimer::timeout, this, [this] {
        if (!picturePending_) return;
        picturePending_ = false;
        update();
        // Started again after a delayed paint too, so that the following picture also waits a full
        // interval.
        pictureTimer_->start();
    });
}

// With an overlay the camera's main picture becomes the inset, otherwise the insert camera's does.
// makeFace() tests the same camera conditions when it draws the inset, so the two must change
// together.
bool CameraMonitor::showsInset() const {
    if (showsOverlay()) return inputs_.cameraOn && inputs_.cameraFrame.has_value();
    return inputs_.cameraOn && inputs_.insertCameraFrame.has_value();
}

namespace {

// Whether two inputs differ in their moving pictures alone.
bool onlyPicturesDiffer(const CameraPreviewInputs& a, const CameraPreviewInputs& b) {
    // Comparing a copy with the pictures made equal means that a field added to the inputs later
    // counts as a difference without a change here.
    CameraPreviewInputs withoutPictures = a;
    withoutPictures.cameraFrame = b.cameraFrame;
    withoutPictures.insertCameraFrame = b.insertCameraFrame;
    withoutPictures.windowFrame = b.windowFrame;
    // Only presence is compared: a picture that appears or disappears changes the arrangement and
    // must not wait for the picture timer.
    const auto same = [](const std::optional<QByteArray>& x, const std::optional<QByteArray>& y) {
        return x.has_value() == y.has_value();
    };
    return withoutPictures == b && same(a.cameraFrame, b.cameraFrame) &&
           same(a.insertCameraFrame, b.insertCameraFrame) && same(a.windowFrame, b.windowFrame);
}

}  // namespace

void CameraMonitor::set(const CameraPreviewInputs& in) {
    if (in == inputs_) return;
    // Must be worked out before inputs_ is overwritten on the next line.
    const bool newerPictures = onlyPicturesDiffer(in, inputs_);
    inputs_ = in;
    // Marked stale even when the repaint is put off below, so a repaint for another reason in the
    // meantime already shows the newest picture.
    faceCurrent_ = false;
    // The overlay picture brings its own badge; without one the insert's badge shows.
    const bool window = in.windowFrame.has_value();
    const bool slide = !window && in.slide.has_value();
    // At most one badge gets a text: the insert's with a window or without a slide, the slide's
    // only for a slide that no window covers. That is why both can sit at the same place.
    std::optional<QString> insert = (window || !slide) ? in.badges.insert : std::nullopt;
    std::optional<QString> slideText = slide ? in.badges.slide : std::nullopt;
    if (insert) insertBadge_->setText(*insert);
    if (slideText) slideBadge_->setText(*slideText);
    insertBadge_->move(4, 4);
    slideBadge_->move(4, 4);
    insertBadge_->setVisible(insert.has_value());
    slideBadge_->setVisible(slideText.has_value());
    // Windows and slides share this cache. Clearing it keeps an old window picture from standing
    // in for a slide that fails to decode.
    if (!window) overlay_.clear();
    if (newerPictures && pictureTimer_->isActive()) {
        picturePending_ = true;
        return;
    }
    // A change to anything but the pictures is painted at once and takes a waiting picture with
    // it.
    picturePending_ = false;
    update();
    if (newerPictures) pictureTimer_->start();
}

namespace {

const QColor monitorFill(0xFF05080Bu);
constexpr double monitorRadius = 10;

// The signed distance from (x, y) to the outline of the rectangle `box` with corners of `radius` (negative
// inside).
double roundedDistance(double x, double y, const QRectF& box, double radius) {
    const double qx = std::abs(x - box.center().x()) - (box.width() / 2 - radius);
    const double qy = std::abs(y - box.center().y()) - (box.height() / 2 - radius);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

// A premultiplied pixel at `alpha` / 255 of its strength.
QRgb weakened(QRgb pixel, uint alpha) {
    // Adding 127 rounds to nearest. All four channels shrink alike, as a premultiplied pixel
    // needs: 200 at alpha 128 becomes 100.
    const auto part = [alpha](uint c) { return (c * alpha + 127) / 255; };
    return qRgba(int(part(qRed(pixel))), int(part(qGreen(pixel))), int(part(qBlue(pixel))), int(part(qAlpha(pixel))));
}

uchar coverageOf(double value) { return uchar(std::lround(std::clamp(value, 0.0, 1.0) * 255)); }

// `image` (made at `area`'s size in device pixels by a PictureCache) in the middle of `area`, on whole pixels.
void drawCentred(QPainter& p, QImage image, const QRectF& area, qreal ratio) {
    if (image.isNull()) return;
    image.setDevicePixelRatio(ratio);
    // The place is rounded in device pixels and then turned back, since a fraction would make the
    // painter blend neighbouring pixels. At ratio 1.25 a middle of 50 is 62.5; a picture 100 wide
    // would start at 12.5, is moved to 13 and drawn at 10.4.
    const QPointF middle = area.center() * ratio;
    const QPointF at(std::round(middle.x() - image.width() / 2.0) / ratio,
                     std::round(middle.y() - image.height() / 2.0) / ratio);
    p.drawImage(at, image);
}

}  // namespace

// Composes the monitor in two stages. The masks for the corners and the border are rebuilt only
// when the size, the ratio or the on-air state changes; the pictures are then drawn square and
// trimmed with those masks.
void CameraMonitor::makeFace(QSize device, qreal ratio) {
    // One pixel in from the widget's edge, so that the outer half of the 2 px border still fits
    // inside.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    const QRectF deviceBox(box.topLeft() * ratio, box.size() * ratio);
    const int width = device.width();
    const int height = device.height();
    if (device != frameSize_ || ratio != frameRatio_ || inputs_.onAir != frameOnAir_) {
        frameSize_ = device;
        frameRatio_ = ratio;
        frameOnAir_ = inputs_.onAir;
        // The box's fill covers what lies inside its outline, the 2 px border what lies within 1 px of it, each
        // pixel as far as its centre does.
        coverage_.assign(std::size_t(width) * std::size_t(height), 0);
        border_ = QImage(device, QImage::Format_ARGB32_Premultiplied);
        const QRgb colour = qPremultiply((inputs_.onAir ? stationRed : QColor(255, 255, 255, 60)).rgba());
        const double radius = monitorRadius * ratio;
        const double halfPen = ratio;
        // An empty run, as {0, 0} is, tells the last loop to treat the whole row as edge.
        plain_.assign(std::size_t(height), {0, 0});
        for (int y = 0; y < height; ++y) {
            auto* ring = reinterpret_cast<QRgb*>(border_.scanLine(y));
            uchar* inside = coverage_.data() + std::size_t(y) * std::size_t(width);
            for (int x = 0; x < width; ++x) {
                const double d = roundedDistance(x + 0.5, y + 0.5, deviceBox, radius);
                // A pixel whose centre lies on the outline is half covered, and one from half a
                // pixel further inside is covered fully.
                inside[x] = coverageOf(0.5 - d);
                // At ratio 1 the border has full strength up to 0.5 px from the outline and fades
                // out at 1.5 px.
                ring[x] = weakened(colour, coverageOf(halfPen + 0.5 - std::abs(d)));
            }
            // The row's run of pixels wholly inside and off the border, which the picture keeps as it is.
            const auto plain = [&](int x) { return inside[x] == 255 && qAlpha(ring[x]) == 0; };
            int start = 0;
            while (start < width && !plain(start)) ++start;
            int end = width;
            while (end > start && !plain(end - 1)) --end;
            // Trimming from both ends does not show that the middle is plain, so it is checked
            // pixel by pixel; a gap leaves the row without a run.
            bool whole = true;
            for (int x = start; x < end && whole; ++x) whole = plain(x);
            if (whole) plain_[std::size_t(y)] = {start, end};
        }
    }

    QImage face(device, QImage::Format_ARGB32_Premultiplied);
    face.setDevicePixelRatio(ratio);
    // Text sizes as on the screen the monitor is on.
    face.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
    face.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
    face.fill(monitorFill);
    {
        // The inner block ends the painter before the loop below writes to the image's pixels
        // directly.
        QPainter p(&face);
        p.setClipRect(box);
        const QSize boxPixels = deviceBox.size().toSize();
        // A window hides a slide when both are present.
        const std::optional<QByteArray>& overlay = inputs_.windowFrame ? inputs_.windowFrame : inputs_.slide;
        if (!overlay) {
            if (inputs_.cameraOn && inputs_.cameraFrame) {
                drawCentred(p, camera_.picture(*inputs_.cameraFrame, boxPixels, true), box, ratio);
            } else {
                p.setPen(lightGrey);
                QFont f = font();
                f.setPointSizeF(8);
                p.setFont(f);
                p.drawText(box.adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWordWrap, inputs_.placeholder);
            }
        } else {
            // Overlays are fitted whole, with the fill showing beside them, whereas camera
            // pictures cover their box and lose their edges.
            drawCentred(p, overlay_.picture(*overlay, boxPixels, false), box, ratio);
        }
        // The two cases exclude each other, so there is at most one inset. Its separate cache
        // keeps the small picture from displacing the large one, which would force a new decode at
        // each paint.
        const std::optional<QByteArray>* insetBytes = nullptr;
        if (overlay && inputs_.cameraOn && inputs_.cameraFrame) insetBytes = &inputs_.cameraFrame;
        if (!overlay && inputs_.cameraOn && inputs_.insertCameraFrame) insetBytes = &inputs_.insertCameraFrame;
        if (insetBytes) {
            // The inset is 50x38 and stays 4 px off the box's edges: in a 200x150 monitor the box
            // ends at 199 and 149, so the inset starts at 145, 107.
            const QRectF inset(box.right() - 4 - 50, box.bottom() - 4 - 38, 50, 38);
            p.fillRect(inset, Qt::black);
            // A picture that covers the inset may be wider or taller than it; without this clip it
            // would spill over the main picture.
            p.setClipRect(inset, Qt::IntersectClip);
            drawCentred(p, inset_.picture(**insetBytes, (inset.size() * ratio).toSize(), true), inset, ratio);
        }
    }
    // The rounded corners and the border, row by row, around each row's plain run.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(face.scanLine(y));
        const auto* ring = reinterpret_cast<const QRgb*>(border_.constScanLine(y));
        const uchar* inside = coverage_.data() + std::size_t(y) * std::size_t(width);
        const auto edge = [&](int from, int to) {
            for (int x = from; x < to; ++x) {
                QRgb pixel = inside[x] == 255 ? row[x] : weakened(row[x], inside[x]);
                // Draws the border over the picture. The packed pixels can simply be added: a ring
                // channel is at most alpha and the weakened pixel's at most 255 - alpha, so no
                // channel overflows into the next.
                if (const uint alpha = qAlpha(ring[x])) pixel = ring[x] + weakened(pixel, 255 - alpha);
                row[x] = pixel;
            }
        };
        const auto [start, end] = plain_[std::size_t(y)];
        if (start < end) {
            edge(0, start);
            edge(end, width);
        } else {
            edge(0, width);
        }
    }
    face_ = std::move(face);
    faceCurrent_ = true;
}

void CameraMonitor::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const QSize device = (QSizeF(size()) * ratio).toSize();
    // Resizing the widget or moving it to a screen with another ratio does not pass through set(),
    // so both are checked here.
    if (!faceCurrent_ || face_.size() != device || face_.devicePixelRatio() != ratio) makeFace(device, ratio);
    QPainter p(this);
    p.drawImage(QPointF(0, 0), face_);
}

void CameraMonitor::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) Q_EMIT doubleClicked();
}

// ---- MessageToast ----

MessageToast::MessageToast(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("message-toast"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 8, 10);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    icon_->setFixedSize(20, 20);
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("message-text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, stationOrange);
    text_->setPalette(palette);
    row->addWidget(text_, 1);
    dismiss_ = new QToolButton(this);
    dismiss_->setObjectName(QStringLiteral("message-dismiss"));
    dismiss_->setToolTip(QStringLiteral("Dismiss message"));
    dismiss_->setAutoRaise(true);
    dismiss_->setIcon(glyphIcon(Glyph::close, lightGrey));
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    connect(dismiss_, &QToolButton::clicked, this, &MessageToast::dismissed);
    hide();
}

void MessageToast::set(const std::optional<ToastSpec>& toast) {
    if (toast == shown_) return;
    // When only the wording changes, the icon, the colour and the dismiss button stay as they are.
    // This must be worked out before shown_ is replaced.
    const bool kindChanged =
        !shown_ || !toast || shown_->dismissible != toast->dismissible || shown_->success != toast->success;
    shown_ = toast;
    if (!toast) {
        hide();
        return;
    }
    text_->setText(toast->text);
    if (kindChanged) {
        // A success in the accent colour with a check mark; a failure or a notice in orange with its mark.
        const QColor color = toast->success ? stationAccent : stationOrange;
        // Success decides first; otherwise a message that can be dismissed is shown as information
        // and one that cannot as an error.
        const Glyph glyph = toast->success ? Glyph::checkCircle : toast->dismissible ? Glyph::info : Glyph::error;
        icon_->setPixmap(glyphPixmap(glyph, color, 20, false, devicePixelRatioF()));
        QPalette palette = text_->palette();
        palette.setColor(QPalette::WindowText, color);
        text_->setPalette(palette);
        dismiss_->setVisible(toast->dismissible);
    }
    show();
}

// The layout counts the wrapped text and the margins; relayout() uses this to give the toast its
// height.
int MessageToast::heightForWidth(int width) const { return layout()->heightForWidth(width); }

void MessageToast::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 0, 0, 90), 1));
    p.setBrush(QColor(0xF016232Fu));
    // The half-pixel inset puts the 1 px outline on whole pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- LatencyPill ----

LatencyPill::LatencyPill(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("latency-pill"));
    hide();
}

void LatencyPill::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // Only repaints; the new width is applied by MediaViewport::setLatency(), which lays out
    // again.
    update();
}

QSize LatencyPill::sizeHint() const {
    QFont f = font();
    f.setPixelSize(20);
    f.setBold(true);
    // The text's exact advance, rounded up: the whole-pixel one can fall short of it, and the readout is then
    // cut off by the elision of the painter.
    const QFontMetricsF metrics(f);
    // The 25 is 12 px of padding on each side plus one to spare. An advance of 80.3 gives 81 + 25
    // = 106, which leaves the elision 82 px.
    return {int(std::ceil(metrics.horizontalAdvance(text_))) + 25, int(std::ceil(metrics.height())) + 8};
}

void LatencyPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD016232Fu));
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    QFont f = font();
    f.setPixelSize(20);
    f.setBold(true);
    p.setFont(f);
    p.setPen(latencyCyan);
    const QFontMetrics metrics(f);
    p.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               metrics.elidedText(text_, Qt::ElideRight, width() - 24));
}

// ---- RxPortSwitch ----

RxPortSwitch::RxPortSwitch(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("rx-port-switch"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(2);
    for (int port : {1, 2}) {
        auto* button = new QToolButton(this);
        button->setObjectName(QStringLiteral("rx-port-%1").arg(port));
        button->setText(QStringLiteral("RX%1").arg(port));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // The button has already toggled itself when the click arrives, so one more flip restores
        // it. The highlight moves when set() is next called with the port as current.
        connect(button, &QToolButton::clicked, this, [this, port, button] {
            // Only the operator's press reaches here; the highlight stays what the station says.
            button->setChecked(!button->isChecked());
            Q_EMIT chosen(port);
        });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    hide();
}

void RxPortSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF016232Fu));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
}

void RxPortSwitch::set(const std::vector<RxPortOption>& options) {
    // Options are matched by position, RX1 first. Surplus options are ignored, and a button
    // without an option keeps its state.
    for (std::size_t i = 0; i < buttons_.size() && i < options.size(); ++i) {
        QToolButton* button = buttons_[i];
        button->setChecked(options[i].current);
        button->setEnabled(options[i].enabled);
        button->setToolTip(plainToolTip(options[i].tooltip));
    }
}

// ---- MediaViewport ----

MediaViewport::MediaViewport(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("media-viewport"));
    // Promises Qt that paintEvent() fills the whole area, which its black fill does; without that
    // fill old pixels could remain.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(120, 90);
    badgeRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(badgeRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    receiveBadge_ = new StationBadge(badgeRow_);
    receiveBadge_->setObjectName(QStringLiteral("receive-badge"));
    row->addWidget(receiveBadge_);
    rxPortSwitch_ = new RxPortSwitch(badgeRow_);
    row->addWidget(rxPortSwitch_);
    latencyPill_ = new LatencyPill(this);
    monitor_ = new CameraMonitor(this);
    toast_ = new MessageToast(this);
    pipAnimation_ = new QPropertyAnimation(monitor_, "geometry", this);
    pipAnimation_->setDuration(200);
    pipAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
}

void MediaViewport::setVideo(QWidget* video) {
    video_ = video;
    // Changing the parent hides a widget and puts it on top of its siblings, hence lower() to get
    // it under the overlays and show() to bring it back. The pointer must not be null.
    video_->setParent(this);
    video_->lower();
    video_->show();
    relayout();
}

void MediaViewport::setPipRules(bool upright, bool small, bool large, PipCorner corner) {
    if (upright == upright_ && small == small_ && large == large_ && corner == corner_) return;
    // Only a switch between the large and the normal picture is animated; other changes of the
    // rules move it at once.
    const bool toggled = large != large_;
    upright_ = upright;
    small_ = small;
    large_ = large;
    corner_ = corner;
    relayout(toggled);
}

void MediaViewport::setBadge(const QString& text, const QColor& color) {
    // Compared before the badge is updated. A change of colour alone keeps the size and needs no
    // new layout.
    const bool resized = text != receiveBadge_->text();
    receiveBadge_->set(text, color);
    if (resized) relayout();
}

void MediaViewport::setLatency(const std::optional<QString>& text) {
    if (text) latencyPill_->setText(*text);
    // isVisibleTo() answers even while the viewport itself is not on screen. A layout is needed
    // when the pill is shown or has just gone, not while it stays absent.
    const bool was = latencyPill_->isVisibleTo(this);
    latencyPill_->setVisible(text.has_value());
    if (text || was) relayout();
}

void MediaViewport::setToast(const std::optional<ToastSpec>& toast) {
    const bool changed = toast != toast_->shown();
    toast_->set(toast);
    if (changed) relayout();
}

void MediaViewport::setRxPorts(const std::optional<std::vector<RxPortOption>>& options) {
    if (options) rxPortSwitch_->set(*options);
    if (rxPortSwitch_->isVisibleTo(badgeRow_) != options.has_value()) {
        rxPortSwitch_->setVisible(options.has_value());
        relayout();
    }
}

QRect MediaViewport::pipTarget() const {
    const QSizeF area = size();
    QSizeF pip = cameraPipSize(area, small_, large_, upright_);
    QPointF at = cameraPreviewPosition(area, pip, corner_);
    // In a short area the camera picture in a lower corner would reach up over the badge row (the receive badge,
    // RX1 and RX2): it is made smaller to stay below it.
    const bool lower = corner_ == PipCorner::bottomLeft || corner_ == PipCorner::bottomRight;
    // Half the usual gap is added below the row, so the picture keeps 7 px away from it.
    const QRectF badges = QRectF(badgeRow_->geometry()).adjusted(0, 0, 0, edgeGap / 2.0);
    if (lower && !badgeRow_->geometry().isEmpty() && pip.height() > 0 && QRectF(at, pip).intersects(badges)) {
        // The height left between the badges and the picture's lower edge. A picture 150 high that
        // ends at 186, under badges that end at 51, has 135 and is scaled by 0.9 both ways. With
        // no room at all it keeps its size.
        const double room = at.y() + pip.height() - badges.bottom();
        if (room > 0) {
            pip *= room / pip.height();
            // The smaller picture needs a new position to sit in its corner again.
            at = cameraPreviewPosition(area, pip, corner_);
        }
    }
    return QRectF(at, pip).toRect();
}

void MediaViewport::relayout(bool animate) {
    const QRect area = rect();
    if (video_) video_->setGeometry(area);
    const QSize badges = badgeRow_->sizeHint();
    // The badge row is placed before pipTarget() runs, because that reads the row's geometry. The
    // inner max() keeps the width from going negative in a narrow viewport.
    badgeRow_->setGeometry(edgeGap, edgeGap, std::min(badges.width(), std::max(0, area.width() - 2 * edgeGap)),
                           badges.height());
    if (latencyPill_->isVisibleTo(this)) {
        const QSize pill = latencyPill_->sizeHint();
        const int w = std::min(pill.width(), std::max(0, area.width() - 2 * edgeGap));
        latencyPill_->setGeometry(edgeGap, area.height() - edgeGap - pill.height(), w, pill.height());
    }
    const QRect target = pipTarget();
    // Another layout during the animation, for example for a new badge text, must neither restart
    // it nor jump to its end if the target is the same.
    const bool heading = pipAnimation_->state() == QAbstractAnimation::Running && pipAnimation_->endValue() == target;
    // A running animation towards another place would overwrite the geometry set below.
    if (!heading) pipAnimation_->stop();
    if (heading) {
        // Already on its way there.
    } else if (animate && isVisible() && monitor_->geometry() != target) {
        // Starts from where the monitor is now, which may be halfway along an animation that was
        // just stopped.
        pipAnimation_->setStartValue(monitor_->geometry());
        pipAnimation_->setEndValue(target);
        pipAnimation_->start();
    } else {
        monitor_->setGeometry(target);
    }
    monitor_->setVisible(!target.isEmpty());
    if (toast_->shown()) {
        // At most 640 wide and centred: a viewport 1000 wide puts the toast at x = 180, and one
        // 400 wide gives it 372.
        const int w = std::min(640, std::max(0, area.width() - 2 * edgeGap));
        toast_->setGeometry((area.width() - w) / 2, 54, w, toast_->heightForWidth(w));
        toast_->raise();
    }
    // The mask depends on the size alone, so layouts at an unchanged size skip building it again.
    if (maskedFor_ != area.size()) {
        maskedFor_ = area.size();
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(area), viewportRadius, viewportRadius);
        setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    }
}

// No animation here: the monitor follows a resize at once.
void MediaViewport::resizeEvent(QResizeEvent*) { relayout(); }

void MediaViewport::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

}  // namespace telvor
