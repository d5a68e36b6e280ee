#include "player/video_view.h"

#include "core/logging.h"
#include "player/loop_waker.h"
#include "player/media_player.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <mpv/render.h>
#include <mpv/render_gl.h>

namespace telvor {

namespace {

void* procAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

}  // namespace

VideoView::VideoView(MediaPlayer& player, QWidget* parent) : QOpenGLWidget(parent), player_(&player) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The player frees the render context before its handle goes.
    connect(&player, &MediaPlayer::aboutToDispose, this, [this] {
        makeCurrent();
        releaseRenderContext();
        doneCurrent();
    });
}

VideoView::~VideoView() {
    QObject::disconnect(contextGone_);
    makeCurrent();
    releaseRenderContext();
    doneCurrent();
}

void VideoView::initializeGL() {
    // A context that goes (the widget moved to another window) takes the render context with it.
    QObject::disconnect(contextGone_);
    contextGone_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        releaseRenderContext();
        doneCurrent();
    });
    if (!player_ || player_->isDisposed()) return;
    mpv_handle* handle = nullptr;
    try {
        handle = player_->handle();
    } catch (const std::exception& error) {
        qCWarning(lcPlayer) << "video view without a player:" << error.what();
        return;
    }
    mpv_opengl_init_params gl{procAddress, nullptr};
    int advanced = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (const int made = mpv_render_context_create(&render_, handle, params); made < 0) {
        qCWarning(lcPlayer) << "no render context:" << mpv_error_string(made);
        render_ = nullptr;
        return;
    }
    // libmpv asks for a new picture from its own threads.
    updater_ = LoopWaker::make(this, [this] { update(); });
    mpv_render_context_set_update_callback(render_, &LoopWaker::wake, updater_.get());
}

void VideoView::paintGL() {
    const qreal ratio = devicePixelRatioF();
    const int width = static_cast<int>(this->width() * ratio);
    const int height = static_cast<int>(this->height() * ratio);
    if (!render_) {
        QOpenGLFunctions* gl = context()->functions();
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        return;
    }
    mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), width, height, 0};
    int flip = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(render_, params);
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
