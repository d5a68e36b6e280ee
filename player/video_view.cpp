#include "player/video_view.h"

#include "core/logging.h"
#include "player/loop_waker.h"
#include "player/media_player.h"

#include <QPaintEvent>
#include <QPainter>

#include <mpv/render.h>

#include <algorithm>

namespace telvor {

namespace {

// libmpv's scaler takes its fast path on rows and a start aligned to this.
constexpr qsizetype pixelAlignment = 64;

}  // namespace

VideoView::VideoView(MediaPlayer& player, QWidget* parent) : QWidget(parent), player_(&player) {
    // Every pixel is the picture's or the black around it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // The player frees the render context before its handle goes.
    connect(&player, &MediaPlayer::aboutToDispose, this, [this] {
        releaseRenderContext();
        update();
    });
}

VideoView::~VideoView() { releaseRenderContext(); }

QImage VideoView::frame() const {
    if (image_.isNull()) {
        QImage black(pictureSize(), QImage::Format_RGB32);
        black.fill(Qt::black);
        return black;
    }
    return image_.copy();
}

QSize VideoView::pictureSize() const {
    const qreal ratio = devicePixelRatioF();
    return {std::max(1, static_cast<int>(width() * ratio)), std::max(1, static_cast<int>(height() * ratio))};
}

void VideoView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The player's handle is made by its first use, so the view asks for it only once it is shown.
    if (!started_) startRendering();
}

void VideoView::startRendering() {
    started_ = true;
    if (!player_ || player_->isDisposed()) return;
    mpv_handle* handle = nullptr;
    try {
        handle = player_->handle();
    } catch (const std::exception& error) {
        qCWarning(lcPlayer) << "video view without a player:" << error.what();
        return;
    }
    int advanced = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (const int made = mpv_render_context_create(&render_, handle, params); made < 0) {
        qCWarning(lcPlayer) << "no render context:" << mpv_error_string(made);
        render_ = nullptr;
        return;
    }
    // libmpv tells of a new picture from its own threads; the picture is drawn by the next paint.
    updater_ = LoopWaker::make(this, [this] {
        if (!render_) return;
        if (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) {
            stale_ = true;
            update();
        }
    });
    mpv_render_context_set_update_callback(render_, &LoopWaker::wake, updater_.get());
    stale_ = true;
    update();
}

void VideoView::renderPicture() {
    const QSize size = pictureSize();
    const qsizetype stride = (size.width() * 4 + pixelAlignment - 1) / pixelAlignment * pixelAlignment;
    if (image_.size() != size) {
        image_ = QImage();
        pixels_.reset(static_cast<uchar*>(std::aligned_alloc(pixelAlignment, stride * size.height())));
        if (!pixels_) return;
        // "bgr0" is Qt's RGB32 in memory on a little-endian machine; the unused byte is never read as alpha.
        image_ = QImage(pixels_.get(), size.width(), size.height(), stride, QImage::Format_RGB32);
        image_.fill(Qt::black);
    }
    int target[2] = {size.width(), size.height()};
    std::size_t rowBytes = static_cast<std::size_t>(stride);
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, target},
                                 {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &rowBytes},
                                 {MPV_RENDER_PARAM_SW_POINTER, pixels_.get()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (const int drawn = mpv_render_context_render(render_, params); drawn < 0) {
        qCDebug(lcPlayer) << "picture not drawn:" << mpv_error_string(drawn);
    }
    stale_ = false;
}

void VideoView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (!render_) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    // A paint for a widget over the picture redraws only that part from the last picture.
    if (stale_ || image_.size() != pictureSize()) renderPicture();
    if (image_.isNull()) {
        painter.fillRect(event->rect(), Qt::black);
        return;
    }
    const QRect area = event->rect();
    const qreal ratio = devicePixelRatioF();
    painter.drawImage(area, image_,
                      QRectF(area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio));
}

void VideoView::releaseRenderContext() {
    if (!render_) return;
    updater_->detach();
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    mpv_render_context_free(render_);
    render_ = nullptr;
    updater_.reset();
}

}  // namespace telvor
