// The picture of a MediaPlayer in a window: a plain widget showing what libmpv's software renderer drew, scaled
// to fit on black. libmpv draws each picture on a thread of the view's own, into an image at the view's size;
// the view copies it into the window's backing store with the widgets over it, so nothing composes the window
// again for each picture, and a repaint beside the picture (a badge, the camera monitor) reaches the display as
// its own rectangle. There is one render context per player and freeing it stops the video, so a view is made
// once for its player and stays in its window.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

struct mpv_render_context;

namespace telvor {

class LoopWaker;
class MediaPlayer;
class PictureRenderer;

class VideoView : public QWidget {
    Q_OBJECT

public:
    explicit VideoView(MediaPlayer& player, QWidget* parent = nullptr);
    ~VideoView() override;

    // The picture as last drawn, at the widget's size in device pixels.
    QImage frame() const;
    // A render context is set up and drawing.
    bool isRendering() const { return render_ != nullptr; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void startRendering();
    void releaseRenderContext();
    QSize pictureSize() const;

    QPointer<MediaPlayer> player_;
    mpv_render_context* render_ = nullptr;
    bool started_ = false;
    // Tells the view from the renderer's thread that a new picture is ready.
    std::shared_ptr<LoopWaker> shown_;
    std::unique_ptr<PictureRenderer> renderer_;
};

}  // namespace telvor
