// The 1 s main loop, the application lifecycle and the window-close handshake.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/retry_policy.h"
#include "hostabi/channels.h"
#include "media/broadcast_media.h"
#include "media/publisher.h"
#include "player/media_player.h"

namespace telvor {

QCoro::Task<> StationController::tick() {
    if (!r_.loaded || r_.shuttingDown) co_return;
    const LifetimeWatch live = lifetime_.watch();
    if (r_.media && !r_.media->slides().empty()) {
        co_await r_.media->tick();
        if (!live || r_.shuttingDown) co_return;
    }
    if (r_.settings.dvbtMode) {
        co_await pollTxStatus();
        co_return;
    }
    // The stall watchdog of the repeater's HLS player.
    if (r_.reconnecting || r_.pendingReceiveOpen) co_return;
    const MediaPlayer& player = *r_.receivePlayer;
    // A repeater with nobody on it has no playlist, and the open fails at once. The player asks for it again
    // every 2 s, as often as it reads a live playlist while playing, so that a key-up is seen within a fragment
    // or two of reaching the repeater rather than at the watchdog's next reopen, 10 to 16 s apart.
    const bool openFailed = r_.receiveFailed && r_.receiveUri && !player.playing() && !player.buffering();
    if (r_.failedOpenWatchdog.sample(now(), openFailed, std::nullopt) && !r_.retryingOpen) {
        spawn(retryRepeaterOpen(), "repeater open retry");
    }
    if (now() < r_.nextReconnectAt) co_return;
    const bool active = player.playing() || player.buffering() || r_.receiveFailed;
    if (!r_.stallWatchdog.sample(now(), active, player.position())) co_return;
    const int attempt = r_.reconnectAttempts;
    // The picture stands still (or stays black after a reopen) while the player waits for data: the
    // operator is told once, and the badge leaves the playing state, until the picture moves again.
    if (!r_.receiveFailed) markRepeaterStalled();
    setState([&] {
        r_.reconnecting = true;
        r_.reconnectAttempts = attempt + 1;
        r_.nextReconnectAt = now() + std::chrono::duration_cast<Micros>(RetryPolicy::delay(attempt));
    });
    try {
        const SharedResult<> reopening = openReceive();
        co_await reopening;
    } catch (...) {
        if (live.exists()) setState([&] { r_.reconnecting = false; });
        throw;
    }
    if (!live.exists()) co_return;
    r_.reconnecting = false;
    if (live && !r_.shuttingDown) setState();
}

void StationController::didChangeAppLifecycleState(AppLifecycle state) {
    if (r_.shuttingDown) return;
    r_.lifecycleState = state;
    if (state == AppLifecycle::hidden || state == AppLifecycle::paused) r_.backgrounded = true;
    if (state == AppLifecycle::resumed && r_.loaded) {
        if (r_.settings.dvbtMode) spawn(restoreDvbPreview(), "restore preview");
        if (r_.backgrounded) spawn(resumeReceive(), "resume receive");
        r_.backgrounded = false;
    }
    // Push-to-talk: a latched DVB transmission survives inactive and hidden; paused always releases, and in DVB
    // mode so do inactive and hidden.
    const bool dvb = r_.settings.dvbtMode;
    if (!lifecycleReleasesPtt(state, dvb, r_.pttLatched)) return;
    const bool transmitting =
        r_.ptt && (r_.ptt->state() == Connection::connecting || r_.ptt->state() == Connection::streaming);
    if (!transmitting && !r_.pttPressed) return;
    const bool paused = state == AppLifecycle::paused;
    AppLog::log("ptt", std::string("released: the station is ") + (paused ? "suspended" : "in the background"));
    if (paused && transmitting) {
        setState([&] { r_.message = "The transmission ended because the station was suspended."; });
    }
    if (dvb) {
        releaseDvbPtt();
        return;
    }
    QPointer<StationController> self(this);
    spawn(
        [](QPointer<StationController> station) -> QCoro::Task<> {
            if (!station) co_return;
            co_await station->ptt().stop();
            if (!station) co_return;
            co_await station->stopDvbTransmission(false);
        }(self),
        "lifecycle release");
}

bool lifecycleReleasesPtt(AppLifecycle state, bool dvbMode, bool latched) {
    const bool away = state == AppLifecycle::inactive || state == AppLifecycle::hidden;
    if (latched && away) return false;
    return state == AppLifecycle::paused || (dvbMode && away);
}

QCoro::Task<> StationController::handleWindowsLifecycle(std::string method) {
    if (method != "closeRequested") co_return;
    const LifetimeWatch live = lifetime_.watch();
    AppLog::log("app", "window close requested; stopping media");
    try {
        const SharedResult<> shutdown = r_.shutdownFuture ? *r_.shutdownFuture : beginShutdown();
        const bool finished = co_await withTimeout(shutdown, options_.closeLimit);
        if (!finished) throw StationTimeoutError("The station shutdown did not finish in time.");
        co_await shutdown;  // settled: raises its failure, if any
        AppLog::log("app", "window close cleanup complete");
    } catch (...) {
        AppLog::error("app", "window close cleanup failed: " + describeError(std::current_exception()));
    }
    // Always: the host may close the window now.
    try {
        if (!lifecycleChannel_) {
            if (!options_.messenger) co_return;
            lifecycleChannel_.emplace(*options_.messenger, lifecycleChannelName);
        }
        MethodChannel channel = *lifecycleChannel_;
        const MethodResult answer = co_await channel.call("closeReady");
        if (answer.isError()) {
            AppLog::error("app", "could not acknowledge window close: " + answer.error().code);
        }
    } catch (...) {
        AppLog::error("app", "could not acknowledge window close: " + describeError(std::current_exception()));
    }
}

}  // namespace telvor
