// The picture of a MediaPlayer in a window: a plain widget that libmpv's software renderer draws into, scaled to
// fit on black. The picture is drawn into the window's own backing store with the widgets over it, so nothing
// composes the window again for each picture, and a repaint beside the picture (a badge, the camera monitor)
// reaches the display as its own rectangle. There is one render context per player and freeing it stops the
// video, so a view is made once for its player and stays in its window.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdlib>
#include <memory>

struct mpv_render_context;

namespace telvor {

class LoopWaker;
class MediaPlayer;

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
    void paintEvent(QPaintEvent* event) override;

private:
    void startRendering();
    void releaseRenderContext();
    // Draws libmpv's current picture into `image_` at the widget's size in device pixels.
    void renderPicture();
    QSize pictureSize() const;

    QPointer<MediaPlayer> player_;
    mpv_render_context* render_ = nullptr;
    bool started_ = false;
    // libmpv has a newer picture than the one in `image_`.
    bool stale_ = true;
    std::shared_ptr<LoopWaker> updater_;
    // The picture's pixels, aligned as libmpv's scaler wants them; `image_` is a view of them.
    std::unique_ptr<uchar, decltype(&std::free)> pixels_{nullptr, &std::free};
    QImage image_;
};

}  // namespace telvor
