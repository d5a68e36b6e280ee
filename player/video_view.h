// The picture of a MediaPlayer in a window: a QOpenGLWidget that draws through libmpv's render API, scaled
// to fit on black. There is one render context per player and freeing it stops the video, so a view is
// made once for its player and stays in its window: moving it to another window would give it a new GL
// context, and the render context would have to go with the old one.
#pragma once

#include <QImage>
#include <QOpenGLWidget>
#include <QPointer>

#include <memory>

struct mpv_render_context;

namespace telvor {

class LoopWaker;
class MediaPlayer;

class VideoView : public QOpenGLWidget {
    Q_OBJECT

public:
    explicit VideoView(MediaPlayer& player, QWidget* parent = nullptr);
    ~VideoView() override;

    // The picture as last drawn, at the widget's size in device pixels.
    QImage frame() { return grabFramebuffer(); }
    // A render context is set up and drawing.
    bool isRendering() const { return render_ != nullptr; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void releaseRenderContext();

    QPointer<MediaPlayer> player_;
    mpv_render_context* render_ = nullptr;
    std::shared_ptr<LoopWaker> updater_;
    // The context's end, watched from initializeGL; undone by the destructor, since QOpenGLWidget's own destructor
    // ends the context after this object is no longer a VideoView.
    QMetaObject::Connection contextGone_;
};

}  // namespace telvor
