// Recording the received stream and capturing the received signal.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/repeater_endpoints.h"
#include "dvb/signal_capture.h"
#include "media/stream_recorder.h"
#include "player/media_player.h"

#include <QTimer>

namespace telvor {

namespace {

const char* const noStreamText = "There is no received stream to record.";
const char* const startFailedText = "Could not start recording. Check FFmpeg.";
const char* const nothingRecordedText = "Nothing was recorded. Check the received stream.";

// Paths are joined with a comma and a space, so two parts read "a.ts, b.ts". An empty list gives
// an empty text, which is why both users of this function check for an empty list first.
std::string joinedPaths(const std::vector<QString>& paths) {
    std::string text;
    for (const QString& path : paths) {
        if (!text.empty()) text += ", ";
        text += path.toStdString();
    }
    return text;
}

// A recording ended by its disk or its folder, with what was kept of it.
std::string recordingFailureText(const std::string& failure, const std::vector<QString>& kept) {
    return failure + (kept.empty() ? std::string(" Nothing was kept.")
                                   : " What was recorded until then is in " + joinedPaths(kept) + ".");
}

}  // namespace

// The choice goes from most to least specific. An explicit receiveUri wins in either mode, then in
// DVB-T mode the board's own stream, but only from a board whose receiver is present, and
// otherwise the HLS endpoint. An endpoint that throws counts as no source, so the caller has one
// empty case to handle.
std::optional<QUrl> StationController::recordingSource() const {
    if (r_.receiveUri) return r_.receiveUri;
    if (r_.settings.dvbtMode) {
        if (!r_.dvbDevice || !r_.dvbDevice->rxPresent()) return std::nullopt;
        return r_.dvbDevice->rxStreamUri();
    }
    try {
        return hlsEndpoint();
    } catch (...) {
        return std::nullopt;
    }
}

void StationController::toggleRecording() { spawn(runRecordingToggle(), "recording"); }

// The pointer is cleared at once, so a second call does nothing. The timer itself goes through
// deleteLater(), at the next return to the event loop, because this can run from inside a signal
// handler.
void StationController::stopRecordingTimer() {
    if (!r_.recordingTimer) return;
    r_.recordingTimer->stop();
    r_.recordingTimer->deleteLater();
    r_.recordingTimer = nullptr;
}

// One coroutine serves both directions: what the recorder is doing on entry decides between stop
// and start. The controller may be destroyed during either wait, so live is tested after them
// before any member is touched.
QCoro::Task<> StationController::runRecordingToggle() {
    const LifetimeWatch live = lifetime_.watch();
    StreamRecorder* recorder = r_.recorder.get();
    if (recorder->recording()) {
        stopRecordingTimer();
        const std::vector<QString> kept = co_await recorder->stop();
        if (!live) co_return;
        if (const std::optional<std::string>& failure = recorder->failure()) {
            // Its folder went: the stream is not to blame.
            AppLog::log("rx", "recording failed: " + *failure);
            AppErrorLog::record(*failure);
            setState([&] { r_.message = recordingFailureText(*failure, kept); });
        } else if (kept.empty()) {
            setState([&] { r_.message = nothingRecordedText; });
        } else {
            // Only informs: it goes by itself.
            flashSuccess("Recording saved to " + joinedPaths(kept) +
                         ". Use the video button to play it into a transmission.");
        }
        co_return;
    }
    if (r_.shuttingDown) co_return;
    const std::optional<QUrl> source = recordingSource();
    if (!source) {
        setState([&] { r_.message = noStreamText; });
        co_return;
    }
    // After each automatic restart of the recorder (also one that failed and ended the recording, which
    // takes the refresh timer with it).
    if (!recorderSubscription_) {
        // Connected at the first start and kept, so later starts do not stack up handlers that
        // would each report the same failure. While recording goes on, or has ended without a
        // failure, the handler only refreshes.
        recorderSubscription_ = connect(recorder, &StreamRecorder::changed, this, [this] {
            if (!mounted()) return;
            if (!r_.recorder->recording()) stopRecordingTimer();
            const std::optional<std::string>& failure = r_.recorder->failure();
            if (r_.recorder->recording() || !failure) {
                setState();
                return;
            }
            // A part that could not be written, or whose folder went, ended the recording: said at once, with what
            // was kept.
            AppLog::log("rx", "recording failed: " + *failure);
            AppErrorLog::record(*failure);
            const std::vector<QString>& kept = r_.recorder->partFiles();
            setState([&] { r_.message = recordingFailureText(*failure, kept); });
        });
    }
    // The board's token only when the source is on the paired board's own host.
    const std::map<std::string, std::string> headers = r_.dvbClient->authHeaders(*source);
    try {
        auto starting = recorder->start(*source, headers);
        const QString first = co_await std::move(starting);
        AppLog::log("rx", "recording to " + first.toStdString());
    } catch (...) {
        AppLog::log("rx", "recording failed: " + describeError(std::current_exception()));
        if (live) setState([&] { r_.message = startFailedText; });
        co_return;
    }
    if (!live) co_return;
    if (r_.shuttingDown) co_return;
    // Any timer still there is dropped first, so that one refresh timer at most is running.
    stopRecordingTimer();
    auto* timer = new QTimer(this);
    timer->setInterval(options_.recordingRefreshPeriod);
    // The tick alters nothing in the record. It only announces a change, so that views which
    // depend on the time of day are worked out again.
    connect(timer, &QTimer::timeout, this, [this] {
        if (mounted()) setState();
    });
    timer->start();
    r_.recordingTimer = timer;
    setState();
}

// The flag is tested here and again in the coroutine, which is also the place that sets it, so a
// second request during a capture is ignored.
void StationController::captureSignal() {
    if (r_.capturingSignal || r_.shuttingDown) return;
    spawn(runSignalCapture(), "signal capture");
}

QCoro::Task<> StationController::runSignalCapture() {
    if (r_.capturingSignal || r_.shuttingDown) co_return;
    const LifetimeWatch live = lifetime_.watch();
    setState([&] { r_.capturingSignal = true; });
    // The picture is fetched by a callback that may run after the player has gone. The guarded
    // pointer turns that case, and a disposed player, into a null image.
    QPointer<MediaPlayer> player(r_.receivePlayer.get());
    const TakePicture picture = [player]() -> QCoro::Task<QImage> {
        if (!player || player->isDisposed()) co_return QImage();
        const RawFrame frame = co_await player->screenshotRaw();
        co_return frame.toImage();
    };
    try {
        auto saving = saveSignalCapture(picture, options_.signalCapture);
        const QString path = co_await std::move(saving);
        if (live) flashSuccess("Screen capture saved to " + path.toStdString() + ".");
    } catch (const std::exception& e) {
        const std::string text = e.what();
        AppErrorLog::record("Signal capture failed: " + text);
        if (live) setState([&] { r_.message = "Could not save screen capture: " + text; });
    }
    // Reached after a saved capture and after a reported failure alike. If the flag stayed set,
    // captureSignal() would refuse every later request.
    if (live) setState([&] { r_.capturingSignal = false; });
}

}  // namespace telvor
