// The station's one camera source: FFmpeg captures the chosen camera (or a black picture) as 1280x720
// MJPEG at 30 frames/s on its standard output; the feed cuts that into JPEG frames, stamps each with the
// wall clock, keeps the latest for the preview and hands every frame to its camera relay, through which
// the encoder reads camera, overlay card and spliced clips. Cameras change without closing the relay.
#pragma once

#include "core/async.h"
#include "core/child_process.h"
#include "media/camera.h"
#include "media/camera_relay_server.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace telvor {

// Cuts an MJPEG byte stream into JPEG pictures at each end-of-image marker (FF D9), one copy per picture,
// in one buffer whose capacity only grows.
class JpegStreamSplitter {
public:
    JpegStreamSplitter();
    // The pictures this chunk completed, in order.
    std::vector<QByteArray> add(const QByteArray& chunk);
    void clear();
    // Bytes held that belong to no finished picture yet.
    qsizetype pending() const { return filled_; }
    qsizetype capacity() const { return buffer_.size(); }
    bool producedFrame() const { return produced_; }

private:
    QByteArray buffer_;
    qsizetype filled_ = 0;
    qsizetype scan_ = 1;
    bool produced_ = false;
};

// The capture statistics file written for support (only with TELVOR_VERBOSE_DIAGNOSTICS=1 and
// TELVOR_DIAGNOSTIC_DIR set): frame rate, largest gap, average size and event-loop stalls every 2 s.
class CameraStats : public QObject {
    Q_OBJECT
public:
    // nullptr when statistics are off or the file cannot be prepared.
    static std::unique_ptr<CameraStats> fromEnvironment(const QString& label);
    ~CameraStats() override;

    void frame(qsizetype bytes);
    void line(const QString& text);

private:
    explicit CameraStats(const QString& path);
    void tick();
    void writeWindow();

    QFile file_;
    QElapsedTimer clock_;
    QTimer ticker_;
    qint64 windowStart_ = 0;
    qint64 frames_ = 0;
    qint64 bytes_ = 0;
    qint64 lastFrame_ = -1;
    qint64 maxGap_ = 0;
    qint64 maxLateness_ = 0;
    qint64 lastTick_ = 0;
};

// One clip being spliced into the program picture (see CameraFeed::beginClip).
struct RelayClip {
    std::set<QTimer*> timers;
    bool shown = false;
    bool ended = false;
};

class CameraFeed : public QObject {
    Q_OBJECT
public:
    // The pseudo camera of the blank source.
    static inline const QString blankId = QStringLiteral("telvor:blank");
    static QStringList blankInput();

    struct Options {
        std::chrono::milliseconds firstFrameLimit = std::chrono::seconds(8);
        std::chrono::milliseconds retryDelay = std::chrono::milliseconds(800);
        std::chrono::milliseconds switchBackDelay = std::chrono::milliseconds(500);
    };

    explicit CameraFeed(QObject* parent = nullptr);
    CameraFeed(Options options, QObject* parent = nullptr);
    ~CameraFeed() override;

    // Stops any capture, then starts camera `id` (up to three attempts), or `testInput` when given.
    // Failures show only in error().
    QCoro::Task<> start(QString id, std::optional<QStringList> testInput = std::nullopt, bool frontCamera = false);
    QCoro::Task<> startBlank();
    // Changes cameras keeping the relay; true when the new camera runs. From idle it is a start.
    QCoro::Task<bool> switchDevice(QString id, QString previous, bool frontCamera = true);
    QCoro::Task<> stop(bool immediate = false);
    // Stops and ends all notification; the feed is not used again.
    QCoro::Task<> close();

    // TELVOR_VIDEO_LATENCY_MS (0..1000, 100 when unset or no integer), read anew each time.
    static int videoLatencyMs();

    const std::optional<QByteArray>& previewFrame() const { return previewFrame_; }
    const std::optional<QByteArray>& cameraFrame() const { return cameraFrame_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<DshowMode>& mode() const { return mode_; }
    std::optional<QUrl> relayUri() const;
    bool blankLive() const { return blankLive_; }
    bool switching() const { return switching_; }
    const std::optional<QByteArray>& cardPng() const { return cardPng_; }
    std::optional<QSize> previewSize() const { return std::nullopt; }
    bool previewComposited() const { return false; }
    bool isCapturing() const { return process_ != nullptr; }
    // The process id of the capture's FFmpeg, 0 without one (for tests that make the capture fail).
    qint64 captureProcessId() const;

    // ---- clip splicing (the clip player) ----
    void beginClip();
    void clipFrame(QByteArray jpeg, std::int64_t timeMs);
    void endClip(std::optional<std::int64_t> endMs = std::nullopt);
    std::optional<QString> clipPixelFormat() const;

    // ---- used by the relay ----
    void setCardPng(QByteArray png) { cardPng_ = std::move(png); }
    void requestEnd(std::int64_t atMs, std::int64_t holdMs);

Q_SIGNALS:
    // State changed (a preview or camera picture came or went, error, mode, switching), through the change
    // notice: once per turn at most. A new picture in place of an older one is frameChanged() only.
    void changed();
    // previewFrame() or cameraFrame() holds a new picture (about 30 a second while capturing), through a
    // notice of its own: once per turn at most.
    void frameChanged();
    // The picture as the encoder shows it: camera frames, or clip frames while a clip is shown.
    void programFrame(const QByteArray& image, qint64 timeMs);
    // Every captured frame.
    void cameraFrameCaptured(const QByteArray& image, qint64 timeMs);
    // End of transmission: repeat the last picture until atMs + holdMs, then end.
    void endRequested(qint64 atMs, qint64 holdMs);

private:
    QCoro::Task<> capture(QStringList input, QString label);
    // False when FFmpeg did not start or delivered no first frame in time.
    QCoro::Task<bool> spawn(QStringList input, std::optional<QString> pixelFormat, QString label);
    QCoro::Task<> teardown(bool immediate);
    QCoro::Task<bool> openStep(QString id, std::optional<QString> pixelFormat, int generation);
    QCoro::Task<> dropFailedProcess();
    void abandonFirstFrame();
    static QCoro::Task<> stopProcess(ChildProcess& process, bool graceful);
    void openRelay();
    void handleOutput(ChildProcess* process, const QByteArray& chunk);
    void handleExit(ChildProcess* process);
    void emitCamera(const QByteArray& frame);
    void showClipFrame(const std::shared_ptr<RelayClip>& clip, QTimer* timer, const QByteArray& frame,
                       std::int64_t timeMs);
    void cancelClip();
    void endWaits();
    void notify() { notice_.mark(); }
    // After the pictures were replaced: changed() when one came or went, frameChanged() in any case.
    void notifyFrames(bool hadPreview, bool hadCamera);

    Options options_;
    std::optional<QByteArray> previewFrame_;
    std::optional<QByteArray> cameraFrame_;
    std::optional<QString> error_;
    std::optional<DshowMode> mode_;
    bool blankLive_ = false;
    bool switching_ = false;
    std::optional<QByteArray> cardPng_;

    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<CameraRelayServer> relay_;
    JpegStreamSplitter splitter_;
    std::unique_ptr<CameraStats> stats_;
    std::optional<SharedPromise<>> firstFrame_;
    int generation_ = 0;
    // Cancels the pauses between attempts of the operations begun so far (a retry, the way back to the camera
    // switched from); a start, a stop and the feed's end call it, so no wait outlives what it waited for.
    CancelToken waits_;
    bool closing_ = false;
    bool closed_ = false;
    Lifetime lifetime_;
    ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
    ChangeNotice frameNotice_{this, [this] { Q_EMIT frameChanged(); }};
    std::int64_t lastCameraTime_ = 0;
    std::int64_t lastProgramTime_ = 0;
    std::shared_ptr<RelayClip> clip_;
    std::int64_t clipHoldOff_ = 0;
};

}  // namespace telvor
