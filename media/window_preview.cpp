/*
 * Runs FFmpeg as a child process and cuts its standard output into JPEG frames, of which only the
 * newest is kept. start() wraps startCapture() so that its exceptions end in the log.
 * startCapture() suspends twice, and the object may be destroyed or stopped meanwhile, so it
 * checks for both after each wait. stop() is final, because stopped_ is never cleared.
 */
#include "media/window_preview.h"

#include "core/app_log.h"
#include "media/camera.h"
#include "media/video_clip_player.h"

#include <string>

namespace telvor {

WindowPreview::WindowPreview(CaptureWindow window, Options options, QObject* parent)
    : QObject(parent), window_(std::move(window)), options_(std::move(options)) {}

WindowPreview::~WindowPreview() {
    // Closed before stop() so that a coroutine still suspended here finds the object gone when it
    // resumes and touches no member.
    lifetime_.close();
    stop();
}

QCoro::Task<> WindowPreview::start() {
    const LifetimeWatch live = lifetime_.watch();
    try {
        QCoro::Task<> starting = startCapture();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        if (live.exists()) AppLog::log("share", std::string("window preview unavailable: ") + error.what());
    }
}

QCoro::Task<> WindowPreview::startCapture() {
    const LifetimeWatch live = lifetime_.watch();
    QCoro::Task<bool> probe = graphicsCaptureAvailable();
    const bool graphicsCapture = co_await std::move(probe);
    if (!live.exists()) co_return;
    WindowCaptureSettings settings;
    settings.fps = 10;
    settings.width = 640;
    settings.height = 360;
    settings.quality = 5;
    const QStringList arguments = windowCaptureArguments(window_.hwnd, graphicsCapture, settings);
    if (stopped_) co_return;

    ChildProcessOptions childOptions;
    childOptions.rawStdout = true;
    auto process = std::make_unique<ChildProcess>(childOptions);
    // Until start() has finished, the process belongs to this coroutine and process_ is null, so
    // stop() cannot reach it; the stopped_ check after the wait kills it instead.
    ChildProcess* child = process.get();
    connect(child, &ChildProcess::stdoutData, this, [this](const QByteArray& chunk) {
        // A chunk may complete several frames or none; each is counted, but the last one replaces
        // the others.
        for (QByteArray& frame : splitter_.add(chunk)) {
            if (stopped_) return;
            ++frames_;
            latestFrame_ = std::move(frame);
            notice_.mark();
        }
    });
    const QString program = options_.program.isEmpty() ? ffmpegExecutable() : options_.program;
    QCoro::Task<> starting = child->start(program, arguments);
    co_await std::move(starting);
    if (!live.exists()) co_return;
    if (stopped_) {
        child->kill();
        co_return;
    }
    process_ = std::move(process);
    AppLog::log("share", "window preview started id=" + std::to_string(window_.hwnd));
    repaintTimer_ = std::make_unique<QTimer>();
    repaintTimer_->setInterval(options_.repaintPeriod);
    connect(repaintTimer_.get(), &QTimer::timeout, this, [this] {
        if (frames_ > 0 || stopped_) {
            repaintTimer_->stop();
            return;
        }
        repaintWindow(window_.hwnd);
    });
    repaintTimer_->start();
}

void WindowPreview::stop() {
    if (stopped_) return;
    stopped_ = true;
    notice_.close();
    if (repaintTimer_) repaintTimer_->stop();
    if (process_) process_->kill();
}

}  // namespace telvor
