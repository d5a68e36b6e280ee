/*
 * Decides, one status sample at a time, whether the player's stream is opened, kept, closed or
 * reopened. poll() runs step(), which reads the status and then acts on lock, playback progress
 * and hold times; player events arriving in between just update members that the next step reads.
 * Steps do not overlap, and close() waits for a running one before it stops the stream. The
 * receiver may be destroyed while a coroutine is suspended, so a lifetime watch is tested after an
 * await before members are touched again.
 */
#include "dvb/dvb_receiver.h"
#include "core/logging.h"

#include "core/errors.h"
#include "core/retry_policy.h"

#include <QLoggingCategory>

#include <climits>
#include <utility>

namespace telvor {
namespace {

constexpr const char* genericStatusError = "Could not read DVB receiver status. Check the board and network.";
constexpr const char* playbackFailedError = "DVB board playback failed while the receiver was locked.";
constexpr const char* stopFailedError = "Could not stop the previous DVB receive stream.";

void console(const char* what, const std::exception_ptr& error) {
    qCWarning(lcDvbt).noquote() << what << QString::fromStdString(describeError(error));
}

}  // namespace

DvbReceiver::DvbReceiver(Callbacks callbacks, Options options, QObject* parent)
    : QObject(parent), cb_(std::move(callbacks)), limits_(options) {}

DvbReceiver::~DvbReceiver() = default;

void DvbReceiver::log(const std::string& line) {
    if (cb_.log) cb_.log(logTag, line);
}

// Transmitting holds for as long as it lasts; after a change the hold runs on by itself. With the
// default of 15 s, a change at 100 s holds up to, but not including, 115 s.
bool DvbReceiver::holdingAt(Micros t) const {
    if (cb_.isTransmitting && cb_.isTransmitting()) return true;
    return holdUntil_ && t < *holdUntil_;
}

// Judged at the last time seen, as there is no clock here: a hold is seen to expire at the next
// poll or progress event.
bool DvbReceiver::holding() const { return streamOpen_ && holdingAt(lastSeenAt_); }

void DvbReceiver::transmissionChanged(Micros now) {
    holdUntil_ = now + limits_.transmissionHold;
    lastHoldAt_ = now;
    log("rx holding stream through transmission change");
}

void DvbReceiver::playbackProgress(PlayerPosition position, Micros now) {
    // After a playback failure, late position events are ignored, so they cannot hide the failure
    // before the next step handles it.
    if (closed_ || !streamOpen_ || playbackFailed_) return;
    if (!status_ || !status_->locked()) return;
    // A repeated position is no progress, so a frozen player runs into the stall limit. The
    // negated comparison also turns away NaN.
    if (!(position.count() > 0) || position == lastPosition_) return;
    lastSeenAt_ = now;
    lastPosition_ = position;
    lastProgressAt_ = now;
    // Moving playback proves the stream works: the error goes and the back-off starts again from
    // attempt 0.
    streamError_.reset();
    openAttempts_ = 0;
    notice_.mark();
}

void DvbReceiver::playbackError() {
    if (closed_ || !streamOpen_) return;
    log("rx playback error");
    // Leaves the stopping to the next step, which reopens the stream if locked and closes it if
    // not.
    playbackFailed_ = true;
    lastProgressAt_.reset();
}

QCoro::Task<> DvbReceiver::poll(Micros now) {
    if (closed_) co_return;
    if (!pollInFlight_.isValid() || pollInFlight_.isDone()) pollInFlight_ = share(step(now));
    // The local copy keeps the shared result alive while this call waits, even if the member is
    // replaced or destroyed.
    const SharedResult<> running = pollInFlight_;
    co_await running;
}

QCoro::Task<> DvbReceiver::close() {
    // Set before waiting, so new polls return at once and a running step ends at its next check.
    closed_ = true;
    notice_.close();
    const auto alive = lifetime_.watch();
    if (pollInFlight_.isValid() && !pollInFlight_.isDone()) {
        const SharedResult<> running = pollInFlight_;
        co_await running;
        if (!alive.exists()) co_return;
    }
    co_await stopStream();
}

QCoro::Task<> DvbReceiver::stopStream() {
    if (!streamOpen_) co_return;
    const auto alive = lifetime_.watch();
    // Cleared before the await so that a second stop returns at once and player events are ignored
    // meanwhile. A failed stop sets it again, which lets a later step or close() retry.
    streamOpen_ = false;
    lastPosition_.reset();
    lastProgressAt_.reset();
    // Each callback is called from a copy: a receiver destroyed while it runs must not take the closure of
    // a callback coroutine away from under it.
    const auto stop = cb_.stopStream;
    try {
        auto stopping = stop();
        co_await std::move(stopping);
    } catch (...) {
        if (alive.exists()) streamOpen_ = true;
        throw;
    }
}

// The lifetime test comes first because the later ones read members. A successful stop gives true
// even if close() was called meanwhile, so the caller must test closed_ again before opening.
QCoro::Task<bool> DvbReceiver::stopForStep(LifetimeWatch alive) {
    std::exception_ptr failure;
    try {
        co_await stopStream();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.exists()) co_return false;
    if (!failure) co_return true;
    // Not reported here: the stream is marked open again, so the waiting close() repeats the stop
    // and passes its failure on.
    if (closed_) co_return false;
    streamError_ = stopFailedError;
    console("Could not stop DVB receive playback.", failure);
    notice_.mark();
    co_return false;
}

QCoro::Task<> DvbReceiver::step(Micros now) {
    const auto alive = lifetime_.watch();
    lastSeenAt_ = now;

    std::optional<DvbRxStatus> sample;
    std::exception_ptr failure;
    const auto readStatus = cb_.readStatus;
    try {
        auto reading = readStatus();
        sample = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.exists() || closed_) co_return;
    if (failure) {
        // A failed read says nothing about the lock, so the stream and the last status stay as
        // they are. The MER history is dropped, as its samples would no longer be continuous.
        merMonitor_.clear();
        statusError_ = genericStatusError;
        try {
            std::rethrow_exception(failure);
        } catch (const DvbStatusException& e) {
            statusError_ = e.message();
        } catch (...) {}
        console("DVB receiver status request failed.", failure);
        notice_.mark();
        co_return;
    }
    status_ = sample;
    merMonitor_.add(*sample, now);
    statusError_.reset();

    const bool locked = sample->locked();
    if (lastLocked_ && *lastLocked_ != locked) log(locked ? "rx lock regained" : "rx lock lost");
    lastLocked_ = locked;

    // Moves forward with each sample during a hold, so the stall time starts counting when the
    // hold ends.
    if (holdingAt(now)) lastHoldAt_ = now;

    if (!locked) {
        // Keeps the first unlocked sample's time. With the 5 s default, a loss first seen at 20 s
        // keeps the stream at 24 s and closes it at 25 s.
        if (!unlockedSince_) unlockedSince_ = now;
        const Micros unlockedFor = now - *unlockedSince_;
        if (streamOpen_ && !playbackFailed_ && (holdingAt(now) || unlockedFor < limits_.unlockedClose)) {
            notice_.mark();
            co_return;
        }
        if (streamOpen_) {
            if (playbackFailed_) {
                log("rx stream closed: playback ended while unlocked");
            } else {
                log("rx stream closed: unlocked for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(unlockedFor).count()) + " s");
            }
        }
        // Also reached with no stream open, where the stop does nothing and old errors are
        // cleared. Resetting the back-off lets the next lock open the stream without delay.
        if (!co_await stopForStep(alive)) co_return;
        playbackFailed_ = false;
        streamError_.reset();
        openAttempts_ = 0;
        nextOpenAt_ = Micros{0};
        notice_.mark();
        co_return;
    }

    unlockedSince_.reset();
    // Stall time runs from the last progress, or from the opening if there was none, and a later
    // hold replaces either. Opened at 10 s, progress at 30 s, last hold at 50 s: with a 10 s limit
    // the stream is stalled after 60 s.
    std::optional<Micros> reference = lastProgressAt_ ? lastProgressAt_ : openedAt_;
    if (lastHoldAt_ && (!reference || *lastHoldAt_ > *reference)) reference = lastHoldAt_;
    const bool stalled = streamOpen_ && !holdingAt(now) && reference && now - *reference > limits_.stall;
    if (playbackFailed_ || stalled) {
        if (playbackFailed_) {
            streamError_ = playbackFailedError;
            log("rx stream reopening: playback failed while locked");
        } else {
            log("rx stream reopening: no data for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count()) + " s");
        }
        if (!co_await stopForStep(alive)) co_return;
        playbackFailed_ = false;
    }
    if (closed_) co_return;

    if (!streamOpen_ && now >= nextOpenAt_) {
        // Marked open before the await, so player events during opening count and a close() in
        // that time stops the stream.
        streamOpen_ = true;
        openedAt_ = now;
        // The delay uses the count before this attempt and runs from the step's start time, not
        // from when opening finished. The guard prevents integer overflow.
        const int attempt = openAttempts_;
        if (openAttempts_ < INT_MAX) ++openAttempts_;
        nextOpenAt_ = now + RetryPolicy::delay(attempt);
        std::exception_ptr openFailure;
        const auto openStream = cb_.openStream;
        try {
            auto opening = openStream();
            co_await std::move(opening);
        } catch (...) {
            openFailure = std::current_exception();
        }
        if (!alive.exists()) co_return;
        if (!openFailure) {
            log("rx stream opened");
            // A playback error may arrive while opening is still awaited; its message must then
            // stay.
            if (!closed_ && !playbackFailed_) streamError_.reset();
        } else {
            // The stream stays marked open: the next locked poll reports the failure, stops and reopens
            // after the back-off.
            playbackFailed_ = true;
            console("Could not open the DVB receiver stream.", openFailure);
        }
    }
    notice_.mark();
}

DvbReceiveState DvbReceiver::state() const {
    // Errors outrank everything else, so a failed status read shows as failed even while the
    // picture is still playing.
    if (statusError_ || streamError_) return DvbReceiveState::failed;
    if (!status_) return DvbReceiveState::checking;
    // With the 3 s default, progress at 40 s still counts as receiving when last seen at 43 s, and
    // as waiting after that.
    if (status_->locked() && lastProgressAt_ && lastSeenAt_ - *lastProgressAt_ <= limits_.receivingFresh)
        return DvbReceiveState::receiving;
    return DvbReceiveState::waiting;
}

std::string DvbReceiver::message() const {
    if (statusError_) return *statusError_;
    if (streamError_) return *streamError_;
    switch (state()) {
        case DvbReceiveState::checking: return "Checking DVB receiver...";
        case DvbReceiveState::receiving: {
            const auto quality = status_->signalQuality();
            return quality ? "Receiving DVB stream \u2022 " + *quality : std::string("Receiving DVB stream");
        }
        default: break;
    }
    // A missing status has already been answered as an error or as checking, so the dereference
    // holds.
    const DvbRxStatus& s = *status_;
    if (s.locked()) return "Waiting for DVB stream";
    if (!s.stage()) {
        return s.eqLocked() == true ? "DVB signal found - locking" : "Waiting for DVB signal - no transmission";
    }
    const std::string locking = "DVB signal found - locking (" + std::string(s.stage()->label()) + ")";
    // Reaching one of these two early stages does not yet count as a found signal; valid TPS data
    // is needed as well.
    if (*s.stage() == DvbLockStage::agc || *s.stage() == DvbLockStage::gi) {
        return s.tps() && s.tps()->valid ? locking : "Waiting for DVB signal - no transmission";
    }
    return locking;
}

std::optional<DvbBerGrade> DvbReceiver::berGrade() const {
    // Receiving already means no error, a status and a lock.
    if (state() != DvbReceiveState::receiving || !status_->preVitBer()) return std::nullopt;
    return dvbBerGradeFor(*status_->preVitBer());
}

}  // namespace telvor
