#include "player/video_view.h"

#include "core/logging.h"
#include "player/loop_waker.h"
#include "player/media_player.h"

#include <QPaintEvent>
#include <QPainter>

#include <mpv/render.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace telvor {

namespace {

// libmpv's scaler takes its fast path on rows and a start aligned to this.
constexpr qsizetype pixelAlignment = 64;

// One picture's pixels, aligned as libmpv's scaler wants them, and an image over them.
struct PictureBuffer {
    std::unique_ptr<uchar, decltype(&std::free)> pixels{nullptr, &std::free};
    QImage image;

    bool fits(QSize size) const { return !image.isNull() && image.size() == size; }
    bool make(QSize size) {
        const qsizetype stride = (size.width() * 4 + pixelAlignment - 1) / pixelAlignment * pixelAlignment;
        image = QImage();
        pixels.reset(static_cast<uchar*>(std::aligned_alloc(pixelAlignment, stride * size.height())));
        if (!pixels) return false;
        // "bgr0" is Qt's RGB32 in memory on a little-endian machine; the unused byte is never read as alpha.
        image = QImage(pixels.get(), size.width(), size.height(), stride, QImage::Format_RGB32);
        image.fill(Qt::black);
        return true;
    }
};

}  // namespace

// Draws libmpv's pictures on a thread of its own: woken by libmpv's update callback (a new picture) or by the
// view (a new size), it draws into the back buffer and swaps it with the front one, which the view paints from.
// The lock guards the wake-up state and the front buffer; libmpv's render calls stay on this thread alone.
class PictureRenderer {
public:
    PictureRenderer(mpv_render_context* render, std::shared_ptr<LoopWaker> shown, QSize size)
        : render_(render), shown_(std::move(shown)), size_(size) {
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "video-view");
    }
    ~PictureRenderer() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // libmpv's update callback, from its own threads; it may call nothing of libmpv.
    static void newPicture(void* self) { static_cast<PictureRenderer*>(self)->wake(); }

    void wantSize(QSize size) {
        {
            std::lock_guard guard(lock_);
            if (size == size_) return;
            size_ = size;
            pending_ = true;
        }
        wake_.notify_one();
    }

    // `paint` runs with the last picture drawn (a null image before the first).
    template <typename Paint>
    void withPicture(Paint&& paint) {
        std::lock_guard guard(lock_);
        paint(front_.image);
    }

private:
    void wake() {
        {
            std::lock_guard guard(lock_);
            pending_ = true;
        }
        wake_.notify_one();
    }

    void run() {
        QSize drawnAt;
        for (;;) {
            QSize size;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stop_ || pending_; });
                if (stop_) return;
                pending_ = false;
                size = size_;
            }
            const bool newFrame = (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) != 0;
            if (!newFrame && size == drawnAt) continue;
            if (!back_.fits(size) && !back_.make(size)) continue;
            int target[2] = {size.width(), size.height()};
            std::size_t stride = static_cast<std::size_t>(back_.image.bytesPerLine());
            mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, target},
                                         {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},
                                         {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                         {MPV_RENDER_PARAM_SW_POINTER, back_.pixels.get()},
                                         {MPV_RENDER_PARAM_INVALID, nullptr}};
            if (const int drawn = mpv_render_context_render(render_, params); drawn < 0) {
                qCDebug(lcPlayer) << "picture not drawn:" << mpv_error_string(drawn);
                continue;
            }
            drawnAt = size;
            {
                std::lock_guard guard(lock_);
                std::swap(front_, back_);
            }
            LoopWaker::wake(shown_.get());
        }
    }

    mpv_render_context* render_;
    std::shared_ptr<LoopWaker> shown_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool pending_ = true;
    QSize size_;
    PictureBuffer front_;
    PictureBuffer back_;  // the renderer's thread's alone
    std::thread thread_;
};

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
    QImage shown;
    if (renderer_) renderer_->withPicture([&](const QImage& picture) { shown = picture.copy(); });
    if (shown.isNull()) {
        shown = QImage(pictureSize(), QImage::Format_RGB32);
        shown.fill(Qt::black);
    }
    return shown;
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

void VideoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (renderer_) renderer_->wantSize(pictureSize());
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
    shown_ = LoopWaker::make(this, [this] { update(); });
    renderer_ = std::make_unique<PictureRenderer>(render_, shown_, pictureSize());
    mpv_render_context_set_update_callback(render_, &PictureRenderer::newPicture, renderer_.get());
}

void VideoView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect area = event->rect();
    bool painted = false;
    if (renderer_) {
        const QSize size = pictureSize();
        renderer_->withPicture([&](const QImage& picture) {
            if (picture.isNull()) return;
            if (picture.size() == size) {
                // A paint for a widget over the picture copies only that part of the last picture.
                const qreal ratio = devicePixelRatioF();
                painter.drawImage(
                    area, picture,
                    QRectF(area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio));
            } else {
                // The picture at the new size is on its way.
                painter.drawImage(rect(), picture);
            }
            painted = true;
        });
    }
    if (!painted) painter.fillRect(area, Qt::black);
}

void VideoView::releaseRenderContext() {
    if (!render_) return;
    // libmpv calls no update callback once this returns; then the renderer's thread ends.
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    shown_->detach();
    renderer_.reset();
    mpv_render_context_free(render_);
    render_ = nullptr;
    shown_.reset();
}

}  // namespace telvor
