// The live-latency chase, the latency scan of the received picture and the latency log.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/number_text.h"
#include "dvb/dvb_acquisition_timeline.h"
#include "dvb/receive_buffer.h"
#include "media/latency_stamp.h"
#include "player/media_player.h"

#include <QTimer>

#include <cstdio>
#include <span>

namespace telvor {

namespace {

// The state of one chase, kept with its timer: a check is running, and the time before which none starts.
struct ChaseState {
    // Checks are asynchronous and can outlast a timer period, so a tick that finds one still
    // running is dropped.
    bool checking = false;
    // Compared with the controller's now(). It holds the chase back after its start and after each
    // completed skip.
    Micros dueAt{0};
};

// With a point whatever the locale: the text goes to the player and the log.
std::string seconds3(double value) { return fixedDecimals(value, 3); }

}  // namespace

// Decides whether a new reading is worth an overlay update. With "1.2 s" drawn and "1.3 s"
// arriving 1.5 s after the last refresh the answer is false. Nothing is queued for later, so a
// held-back reading is drawn only if a later call still finds a difference.
bool videoLatencyRefreshDue(const std::string& text, const std::string& drawn, bool onAir,
                            std::optional<Micros> lastRefresh, Micros now) {
    if (text == drawn || !onAir) return false;
    // A reading that changes by tenths every scan re-renders the card at most every 2 s; a reading that
    // appears or goes does so at once.
    if (!text.empty() && !drawn.empty() && lastRefresh && now - *lastRefresh < std::chrono::seconds(2)) return false;
    return true;
}

// Milliseconds since the epoch of the configured wall clock, which the stamp decoder and the
// latency meter take. Intervals such as the 5 s between log lines are measured with now() instead.
std::int64_t StationController::wallMs() const {
    const WallTime now = wallTime(options_.wallClock);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// Replaces any running chase. The profile is kept by address, not copied, so it must outlive the
// timer and a check that is still waiting.
void StationController::startLatencyChase(const LiveReceiveBuffer& profile) {
    stopLatencyChase();
    auto state = std::make_shared<ChaseState>();
    // The first check waits 2 s, however short the timer period is.
    state->dueAt = now() + std::chrono::seconds(2);
    auto* timer = new QTimer(this);
    timer->setInterval(options_.latencyChasePeriod);
    r_.latencyChaseTimer = timer;
    const QPointer<QTimer> mine(timer);
    const LiveReceiveBuffer* policy = &profile;
    connect(timer, &QTimer::timeout, this, [this, state, mine, policy] {
        if (state->checking || r_.shuttingDown || !r_.receiveUri || !r_.receivePlayer->playing()) return;
        if (now() < state->dueAt) return;
        state->checking = true;
        // The lambda captures nothing and takes its state as parameters: a coroutine copies its
        // parameters into its frame, while captures would die with the temporary closure at the
        // first suspension.
        spawn(
            [](QPointer<StationController> self, std::shared_ptr<ChaseState> chase, QPointer<QTimer> timer,
               const LiveReceiveBuffer* rule) -> QCoro::Task<> {
                try {
                    MediaPlayer* player = self->r_.receivePlayer.get();
                    const std::string cacheName = "demuxer-cache-state";
                    const std::string positionName = "time-pos";
                    auto readingCache = player->propertyText(cacheName);
                    const std::string cache = co_await std::move(readingCache);
                    // Either wait may outlast the controller or the timer, so both are tested
                    // again before the controller is touched. The throw goes straight to the
                    // handler below, which leads on to clearing the flag.
                    if (!self || !timer) throw ClosedError("The chase ended.");
                    auto readingPosition = player->propertyText(positionName);
                    const std::string position = co_await std::move(readingPosition);
                    if (!self || !timer) throw ClosedError("The chase ended.");
                    const std::optional<double> skip = liveChaseSkip(*rule, cache, position);
                    // A stopped timer lives on until its deferred deletion, so a live pointer is
                    // not enough. Comparing it with the current timer keeps a replaced chase from
                    // seeking under the new one's profile.
                    if (skip && self->r_.latencyChaseTimer == timer.data() && !self->r_.shuttingDown) {
                        const std::vector<std::string> seek{"seek", seconds3(*skip), "relative"};
                        auto seeking = player->command(seek);
                        co_await std::move(seeking);
                        // Leaves playback a second to settle, so that the next decision does not
                        // rest on figures from before the skip.
                        if (self) chase->dueAt = self->now() + std::chrono::seconds(1);
                    }
                } catch (...) {
                    // A chase that fails tries again at its next tick.
                }
                // Reached after success and failure alike. The state is shared, so this holds even
                // when the controller is gone; left set, the flag would block every later tick.
                chase->checking = false;
            }(QPointer<StationController>(this), state, mine, policy),
            "live chase");
    });
    timer->start();
}

// Clearing the pointer also disarms a check in flight, which compares it before seeking. Does
// nothing when no chase runs.
void StationController::stopLatencyChase() {
    if (!r_.latencyChaseTimer) return;
    r_.latencyChaseTimer->stop();
    r_.latencyChaseTimer->deleteLater();
    r_.latencyChaseTimer = nullptr;
}

// One scan: read the stamp from the picture, feed the meter, then publish the median and the
// buffer length. The busy flag keeps scans from overlapping while the screenshot is awaited.
QCoro::Task<> StationController::scanRxLatency() {
    if (r_.latencyScanBusy || r_.shuttingDown) co_return;
    const LifetimeWatch live = lifetime_.watch();
    if (!r_.settings.latencyTools || !receiving()) {
        // Old readings are dropped so that they cannot enter the median once scanning resumes.
        r_.latencyMeter.reset();
        r_.lastLatencyMs.reset();
        refreshVideoLatency();
        if ((r_.rxLatencyMs || r_.rxBufferMs) && mounted()) {
            setState([&] {
                r_.rxLatencyMs.reset();
                r_.rxBufferMs.reset();
            });
        }
        co_return;
    }

    r_.latencyScanBusy = true;
    MediaPlayer& player = *r_.receivePlayer;
    std::optional<std::int64_t> reading;
    try {
        // A picture that stands still (the stream paused, stalled or gone, the last frame held) would read as a
        // latency growing by the second: only a picture whose playback moved on since the last scan is read.
        const std::optional<double> position = player.position();
        const bool moved = position && *position != r_.latencyScanPosition;
        r_.latencyScanPosition = position;
        const QSize size = player.videoSize();
        if (moved && size.width() >= 1 && size.height() >= 1) {
            const RawFrame frame = co_await player.screenshotRaw();
            // The controller went away during the wait, so no member may be touched, not even the
            // busy flag.
            if (!live.exists()) co_return;
            if (!frame.isNull()) {
                const QByteArray pixels = frame.packedPixels();
                const auto bytes =
                    std::span(reinterpret_cast<const std::uint8_t*>(pixels.constData()), std::size_t(pixels.size()));
                reading = decodeLatencyStamp(bytes, frame.width, frame.height, wallMs());
            }
        }
        // A scan without a reading is passed on too, as an empty entry, so the meter learns of
        // misses.
        r_.latencyMeter.add(reading, wallMs());
        if (reading) r_.timeline->stampDecoded(now(), *reading);
    } catch (...) {
        if (!live.exists()) co_return;
        r_.latencyMeter.add(std::nullopt, wallMs());
    }
    r_.latencyScanBusy = false;
    if (!live || r_.shuttingDown) co_return;

    const std::optional<std::int64_t> median = r_.latencyMeter.medianMs();
    std::optional<std::int64_t> buffer;
    const std::optional<double> cacheEnd = player.cacheState().cacheEnd;
    const std::optional<double> position = player.position();
    if (cacheEnd && position) {
        // The player's seconds become whole microseconds: a cache end of 12.5 and a position of
        // 11.25 give 12500000 and 11250000.
        buffer = latencyBufferMs(std::int64_t(*cacheEnd * 1e6), std::int64_t(*position * 1e6));
    }
    const std::optional<int> medianMs = median ? std::optional<int>(int(*median)) : std::nullopt;
    const std::optional<int> bufferMs =
        buffer ? std::optional<int>(int(std::min<std::int64_t>(*buffer, INT32_MAX))) : std::nullopt;
    logLatency(medianMs, bufferMs);
    // Keeps the last known median, while rxLatencyMs below goes empty as soon as there is none.
    if (medianMs) r_.lastLatencyMs = medianMs;
    refreshVideoLatency();
    if (medianMs != r_.rxLatencyMs || bufferMs != r_.rxBufferMs) {
        setState([&] {
            r_.rxLatencyMs = medianMs;
            r_.rxBufferMs = bufferMs;
        });
    }
}

// Writes at most one line every 5 s. A call without a median returns before the time is taken, so
// it does not delay the next real line.
void StationController::logLatency(std::optional<int> medianMs, std::optional<int> bufferMs) {
    if (!medianMs) return;
    if (r_.latencyLoggedAt && now() - *r_.latencyLoggedAt < std::chrono::seconds(5)) return;
    r_.latencyLoggedAt = now();
    const bool dvb = r_.settings.dvbtMode;
    const char* path = !dvb ? "repeater-hls" : r_.iqReceiver ? "dvbt-iq" : "dvbt";
    const char* profile = !dvb                         ? "repeater-low-latency"
                          : r_.settings.dvbtLowLatency ? "dvbt-low-latency"
                                                       : "dvbt-normal";
    const std::optional<std::int64_t> buffer = bufferMs ? std::optional<std::int64_t>(*bufferMs) : std::nullopt;
    AppLog::log("latency", latencyLogLine(buffer, *medianMs, path, profile));
}

void StationController::refreshVideoLatency() {
    const std::string text = videoLatencyText();
    if (!videoLatencyRefreshDue(text, r_.overlayLatencyText, onAir(), r_.videoLatencyCheckedAt, now())) return;
    // Taken before the update starts, so the 2 s limit counts from the request and not from its
    // completion.
    r_.videoLatencyCheckedAt = now();
    spawn(
        [](SharedResult<> update) -> QCoro::Task<> {
            try {
                co_await update;
            } catch (...) {
                // The overlay updates report their own failures.
            }
        }(updateOverlay()),
        "latency overlay");
}

}  // namespace telvor
