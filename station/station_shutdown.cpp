// The one ordered shutdown of the station and the hand-over to the update script.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/child_process.h"
#include "dvb/broadcast_data_receiver.h"
#include "dvb/dvb_client.h"
#include "media/broadcast_media.h"
#include "media/overlay.h"
#include "media/publisher.h"
#include "media/video_clip_player.h"
#include "player/media_player.h"

#include <QTimer>

namespace telvor {

SharedResult<> StationController::beginShutdown() {
    if (r_.shutdownFuture) return *r_.shutdownFuture;
    // The immediate steps, in one turn: nothing can start new work between them.
    r_.shuttingDown = true;
    for (auto& [uuid, process] : r_.taskManagerProcesses) {
        if (process && process->isRunning()) process->terminate();
    }
    r_.taskManagerProcesses.clear();
    if (r_.overlayUpdates) r_.overlayUpdates->invalidate();
    stopTimers();
    stopLatencyChase();
    QObject::disconnect(appStateSubscription_);
    for (const QMetaObject::Connection& listener : listeners_) QObject::disconnect(listener);
    listeners_.clear();
    if (r_.media) r_.media->dispose();
    if (r_.windowPreview) {
        r_.windowPreview->stop();
        r_.windowPreview.reset();
    }
    r_.txHeartbeats.stopAll();
    if (r_.repeaterCheck) r_.repeaterCheck->close();
    r_.snapshotCancel.cancel();
    r_.shutdownFuture = share(shutdown());
    setState();
    return *r_.shutdownFuture;
}

QCoro::Task<> StationController::attempt(const std::function<QCoro::Task<>()>& step, std::exception_ptr& first) {
    try {
        co_await step();
    } catch (...) {
        if (!first) {
            first = std::current_exception();
        } else {
            reportUncaught("while shutting down the station", std::current_exception());
        }
    }
}

QCoro::Task<> StationController::shutdown() {
    const LifetimeWatch live = lifetime_.watch();
    using Step = std::function<QCoro::Task<>()>;
    std::vector<Step> steps;
    // 1. The player subscriptions, one at a time in the order they were made.
    for (const QMetaObject::Connection& subscription : r_.playerSubscriptions) {
        steps.push_back([subscription]() -> QCoro::Task<> {
            QObject::disconnect(subscription);
            co_return;
        });
    }
    r_.playerSubscriptions.clear();
    // 2. Push-to-talk: stops a transmission, waits for the teardown and disposes the publisher.
    steps.push_back([this]() -> QCoro::Task<> { co_await ptt().close(); });
    // 3.-4. The recording and its refresh.
    steps.push_back([this]() -> QCoro::Task<> {
        if (r_.recordingTimer) {
            r_.recordingTimer->stop();
            r_.recordingTimer->deleteLater();
            r_.recordingTimer = nullptr;
        }
        co_await r_.recorder->stop();
    });
    // 5. The board's transmitter, even when no transmission is marked active.
    steps.push_back([this]() -> QCoro::Task<> { co_await stopDvbTransmission(true); });
    // 6. A receive open in flight; its outcome is not used.
    steps.push_back([this]() -> QCoro::Task<> {
        if (!r_.pendingReceiveOpen) co_return;
        const SharedResult<> pending = *r_.pendingReceiveOpen;
        try {
            co_await pending;
        } catch (...) {}
    });
    // 7.-11.
    steps.push_back([this]() -> QCoro::Task<> { co_await closeDvbReceiver(); });
    steps.push_back([this]() -> QCoro::Task<> {
        if (!r_.dataReceiver) co_return;
        co_await r_.dataReceiver->close();
        r_.dataReceiver.reset();
    });
    steps.push_back([this]() -> QCoro::Task<> {
        stopBoardMonitor();
        co_return;
    });
    steps.push_back([this]() -> QCoro::Task<> { co_await r_.dvbClient->close(); });
    // The camera picture being taken, its FFmpeg killed by the cancel above, and those queued behind it.
    steps.push_back([this]() -> QCoro::Task<> {
        const SharedResult<> pictures = r_.snapshotQueue;
        co_await pictures;
    });
    steps.push_back([this]() -> QCoro::Task<> { co_await r_.cameraFeed->close(); });
    // 12. Both players.
    steps.push_back([this]() -> QCoro::Task<> { co_await r_.clickPlayer->dispose(); });
    steps.push_back([this]() -> QCoro::Task<> { co_await r_.receivePlayer->dispose(); });

    std::exception_ptr first;
    for (const Step& step : steps) {
        // A controller destroyed during its shutdown has already ended what it owned.
        if (!live.exists()) co_return;
        co_await attempt(step, first);
    }
    if (live.exists()) setState();
    // 13.
    if (first) std::rethrow_exception(first);
}

QCoro::Task<> StationController::installUpdate(QString installer, WindowsUpdateAsset asset) {
    if (transmissionInProgress()) throw StateError("End the transmission before installing the update.");
    co_await options_.launchUpdate(std::move(installer), std::move(asset));
    AppLog::log("update", "installer ready; closing TELVOR to install");
    try {
        const SharedResult<> shutdown = beginShutdown();
        const bool finished = co_await withTimeout(shutdown, options_.installShutdownLimit);
        if (!finished) throw StationTimeoutError("The station shutdown did not finish in time.");
        co_await shutdown;
    } catch (...) {
        AppLog::log("update", "shutdown before install: " + describeError(std::current_exception()));
    }
    options_.exitProcess(0);
}

}  // namespace telvor
