// The small, slow capture of a chosen window that the station screen shows while nothing is on the air:
// 640x360 JPEG frames at 10 frames/s from FFmpeg's window capture. Listeners hear changed() through the change
// notice when a new frame is in latestFrame(); a window that sends nothing is asked to repaint itself until
// its first frame. It reports nothing to the operator: failures only reach the log, and the preview stays empty.
#pragma once

#include "core/async.h"
#include "core/child_process.h"
#include "media/camera_feed.h"
#include "media/screen_capture.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace telvor {

struct WindowPreviewOptions {
    std::chrono::milliseconds repaintPeriod{400};
    // The program started for the preview; ffmpegExecutable() when empty.
    QString program;
};

class WindowPreview : public QObject {
    Q_OBJECT
public:
    using Options = WindowPreviewOptions;

    explicit WindowPreview(CaptureWindow window, Options options = {}, QObject* parent = nullptr);
    ~WindowPreview() override;

    // Starts the capture and returns; never fails.
    QCoro::Task<> start();
    // Ends the capture; only the first call does anything. Nothing is told afterwards.
    void stop();

    const CaptureWindow& window() const { return window_; }
    // The newest frame, none before the first.
    const std::optional<QByteArray>& latestFrame() const { return latestFrame_; }
    int framesReceived() const { return frames_; }
    bool isCapturing() const { return process_ && process_->isRunning(); }

Q_SIGNALS:
    // A new frame is in latestFrame().
    void changed();

private:
    QCoro::Task<> startCapture();

    CaptureWindow window_;
    Options options_;
    Lifetime lifetime_;
    bool stopped_ = false;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<QTimer> repaintTimer_;
    JpegStreamSplitter splitter_;
    std::optional<QByteArray> latestFrame_;
    int frames_ = 0;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
};

}  // namespace telvor
