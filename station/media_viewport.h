// The video area of the station screen: the received picture on black with its layers (the receive badge
// and port switch at the top left, the latency pill at the bottom left, the camera monitor in its corner,
// the message toast on top), clipped to rounded corners. The main picture's widget is handed in once and
// never replaced, so the player keeps drawing into the same view across every change of arrangement.
//
// Object names: "media-viewport", "receive-badge", "rx-port-1", "rx-port-2", "latency-pill", "camera-monitor",
// "insert-badge", "slide-badge", "message-toast" with "message-text" and "message-dismiss".
#pragma once

#include "station/station_layout.h"
#include "station/station_screen_model.h"

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QPropertyAnimation;
class QToolButton;

namespace telvor {

// The small amber pill of the camera monitor; a press runs its action.
class MonitorBadge : public QWidget {
    Q_OBJECT
public:
    explicit MonitorBadge(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString text_;
};

// A JPEG or PNG shown without flicker: the bytes are decoded (scaled down by the decoder where it can) when
// painted, and a picture replaces the last one only once it decoded.
class PictureCache {
public:
    // The picture of `bytes` at exactly the size that covers `box` (device pixels; the picture then reaches past
    // two of its edges) or, without `cover`, that fits whole into it; the last good one, at the size it was
    // made at, when they do not decode.
    const QImage& picture(const QByteArray& bytes, QSize box, bool cover);
    void clear();

private:
    QByteArray bytes_;
    QSize box_;
    bool cover_ = false;
    QImage image_;
    // The decoder's output, kept for the next picture to be decoded into.
    QImage decoded_;
};

// What the camera monitor shows: what the station would send.
struct CameraPreviewInputs {
    bool cameraOn = true;
    QString placeholder;
    std::optional<QByteArray> cameraFrame;
    std::optional<QByteArray> slide;
    std::optional<QByteArray> insertCameraFrame;
    std::optional<QByteArray> windowFrame;
    MonitorBadges badges;
    bool onAir = false;
    bool operator==(const CameraPreviewInputs&) const = default;
};

// The camera picture-in-picture: a near-black box with a 2 px border (red on the air), rounded, showing the
// camera, a slide or a window preview with the camera as a 50x38 inset, and the insert or slide badge. A
// double click toggles its size. Newer pictures of the camera, an insert or a shared window repaint it at most
// `pictureRate` times a second (the first at once, the newest one at the end of each interval); any other
// change repaints it at once.
//
// What it shows is made once per change of its inputs or size, as one image in device pixels with its rounded
// corners and border in it, and a paint copies that image unscaled. Qt's raster painter hands a fill of 96 row
// spans or more (a scaled picture, a rounded clip or outline as tall as the box) to its global thread pool in
// parts and waits for them, waking several threads for each; made from pictures already at their size,
// rectangular clips and rows of its own, the monitor's look wakes no other thread.
class CameraMonitor : public QWidget {
    Q_OBJECT
public:
    static constexpr int pictureRate = 15;

    explicit CameraMonitor(QWidget* parent = nullptr);
    // Repaints the monitor (its own rectangle only) when the inputs differ from the last ones.
    void set(const CameraPreviewInputs& inputs);
    const CameraPreviewInputs& inputs() const { return inputs_; }
    MonitorBadge* insertBadge() const { return insertBadge_; }
    MonitorBadge* slideBadge() const { return slideBadge_; }

    // What is drawn, for tests: the overlay picture (window or slide) and the inset.
    bool showsOverlay() const { return inputs_.windowFrame || inputs_.slide; }
    bool showsInset() const;

Q_SIGNALS:
    void doubleClicked();
    void insertBadgeClicked();
    void slideBadgeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // The monitor's look for the current inputs at `device` pixels.
    void makeFace(QSize device, qreal ratio);

    CameraPreviewInputs inputs_;
    QImage face_;
    bool faceCurrent_ = false;
    // The rounded box's coverage (one byte a pixel) and its border, for one size, ratio and colour.
    std::vector<uchar> coverage_;
    QImage border_;
    // Each row's run [first, end) of pixels inside the box and off its border; empty where there is none.
    std::vector<std::pair<int, int>> plain_;
    QSize frameSize_;
    qreal frameRatio_ = 0;
    bool frameOnAir_ = false;
    PictureCache camera_;
    PictureCache overlay_;
    PictureCache inset_;
    QTimer* pictureTimer_;
    bool picturePending_ = false;
    MonitorBadge* insertBadge_;
    MonitorBadge* slideBadge_;
};

// The toast over the video: an orange mark and text on a raised card, with a close button for the screen's
// own message.
class MessageToast : public QWidget {
    Q_OBJECT
public:
    explicit MessageToast(QWidget* parent = nullptr);
    void set(const std::optional<ToastSpec>& toast);
    const std::optional<ToastSpec>& shown() const { return shown_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

Q_SIGNALS:
    void dismissed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<ToastSpec> shown_;
    QLabel* icon_;
    QLabel* text_;
    QToolButton* dismiss_;
};

// The live-latency readout in bold cyan on a dark pill.
class LatencyPill : public QWidget {
    Q_OBJECT
public:
    explicit LatencyPill(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

// The receive-port switch: two segments "RX1" and "RX2", the current one highlighted.
class RxPortSwitch : public QWidget {
    Q_OBJECT
public:
    explicit RxPortSwitch(QWidget* parent = nullptr);
    void set(const std::vector<RxPortOption>& options);

Q_SIGNALS:
    void chosen(int port);

protected:
    // A dark card under the two buttons, as under the badges: they read on a bright picture too.
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QToolButton*> buttons_;
};

class MediaViewport : public QWidget {
    Q_OBJECT
public:
    explicit MediaViewport(QWidget* parent = nullptr);

    // The layer under everything; made once by the screen.
    void setVideo(QWidget* video);
    QWidget* video() const { return video_; }
    StationBadge* receiveBadge() const { return receiveBadge_; }
    RxPortSwitch* rxPortSwitch() const { return rxPortSwitch_; }
    LatencyPill* latencyPill() const { return latencyPill_; }
    CameraMonitor* monitor() const { return monitor_; }
    MessageToast* toast() const { return toast_; }

    // The picture-in-picture's size rules: `upright` below 600 offered width, `small` in portrait.
    void setPipRules(bool upright, bool small, bool large, PipCorner corner);
    void setBadge(const QString& text, const QColor& color);
    void setLatency(const std::optional<QString>& text);
    void setToast(const std::optional<ToastSpec>& toast);
    void setRxPorts(const std::optional<std::vector<RxPortOption>>& options);
    // The size the picture-in-picture is heading for (it animates there over 200 ms when the rules change).
    QRect pipTarget() const;
    void relayout(bool animate = false);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* video_ = nullptr;
    QWidget* badgeRow_;
    StationBadge* receiveBadge_;
    RxPortSwitch* rxPortSwitch_;
    LatencyPill* latencyPill_;
    CameraMonitor* monitor_;
    MessageToast* toast_;
    QPropertyAnimation* pipAnimation_;
    bool upright_ = false;
    bool small_ = false;
    bool large_ = false;
    PipCorner corner_ = PipCorner::bottomRight;
    QSize maskedFor_;
};

}  // namespace telvor
