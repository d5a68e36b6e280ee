#include "media/publisher.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "media/media_failure.h"

#include <utility>

namespace telvor {

namespace {

constexpr std::string_view kStatusSource = "ptt";
const std::string kUnavailable = "Publishing is unavailable.";
const std::string kCleanupFailedSuffix = " Publisher cleanup failed; restart the app before retrying.";
const std::string kReceiveNotRestoredSuffix = " Receive audio could not be restored.";
const std::string kWaitingPhase = "FFmpeg is running; no encoded video has been reported";

bool onAir(Connection state) { return state == Connection::connecting || state == Connection::streaming; }

// The operator's text for a publisher start that failed.
std::string startFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UnsupportedError& e) {
        return e.message().empty() ? kUnavailable : e.message();
    } catch (const MediaFailure& e) {
        return e.message();
    } catch (const FormatError& e) {
        // What the command line refused ("Select a microphone in Settings.") tells the operator what to fix.
        return e.message();
    } catch (...) {
        return operator_text::transmissionStartFailed;
    }
}

// A failure text as one line of the session log.
std::string logLine(std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, " | ");
    return text;
}

// Resolves `first` when `result` settles, however it settles.
QCoro::Task<> settleFirst(SharedResult<> result, SharedPromise<> first) {
    try {
        co_await result;
    } catch (...) {}
    first.resolve();
}

}  // namespace

void Publisher::setConnection(Connection state) {
    if (state == Connection::connecting) failure_ = nullptr;
    connection_ = state;
    notice_.mark();
}

void Publisher::setFailure(std::exception_ptr error) {
    if (failure_) return;
    failure_ = std::move(error);
    notice_.mark();
}

PttController::PttController(Publisher* publisher, OnTransmit onTransmit, std::chrono::milliseconds startTimeout,
                             QObject* parent)
    : QObject(parent), publisher_(publisher), onTransmit_(std::move(onTransmit)), startTimeout_(startTimeout) {
    startTimer_.setSingleShot(true);
    connect(&startTimer_, &QTimer::timeout, this, [this] {
        if (generation_ != timerGeneration_ || state_ != Connection::connecting) return;
        spawn(fail(timeoutMessage()), "push-to-talk start time-out");
    });
    subscription_ = connect(publisher, &Publisher::changed, this, [this] { onPublisherChanged(); });
}

PttController::~PttController() { lifetime_.close(); }

void PttController::notify() {
    if (disposed_) return;
    if (publisher_) publisher_->recordStatus(kStatusSource, state_, message_);
    changeNotice_.mark();
}

void PttController::setNotice(std::optional<std::string> notice) {
    if (notice == notice_) return;
    notice_ = std::move(notice);
    notify();
}

void PttController::onPublisherChanged() {
    if (!subscribed_ || stopping_ || !onAir(state_) || !publisher_ || publisherGeneration_ != generation_) return;
    if (const std::exception_ptr error = publisher_->failure()) {
        std::string text = operator_text::publisherMediaError;
        try {
            std::rethrow_exception(error);
        } catch (const MediaFailure& e) {
            text = e.message();
        } catch (...) {}
        spawn(fail(std::move(text)), "push-to-talk failure");
        return;
    }
    const Connection connection = publisher_->connection();
    if (connection == Connection::failed || connection == Connection::idle) {
        spawn(fail(operator_text::publisherDisconnected), "push-to-talk failure");
        return;
    }
    if (connection == state_) return;
    state_ = connection;
    if (connection == Connection::streaming) startTimer_.stop();
    notify();
}

std::string PttController::timeoutMessage() const {
    std::string text = operator_text::publisherTimedOut;
    if (!publisher_) return text;
    if (const auto phase = publisher_->lastStartupPhase()) {
        text += " Last phase: " + *phase + ".";
        if (*phase == kWaitingPhase) {
            text +=
                " FFmpeg produced no video frame during startup; this does not identify which input, encoder, or "
                "output is blocked.";
        }
    }
    if (const auto detail = publisher_->startupTimeoutDetail()) text += "\n" + *detail;
    return text;
}

QCoro::Task<> PttController::start(PublishRequest request) {
    if (closed_ || busy_ || starting_ || stopping_ || needsRestart_ || onAir(state_) || !publisher_) co_return;
    const LifetimeWatch live = lifetime_.watch();

    if (teardownPending()) {
        const int before = generation_;
        busy_ = true;
        notify();
        try {
            const SharedResult<> pending = teardown_;
            co_await pending;
            // Lets the teardown's own last events (its idle) be handled before this start changes the state.
            co_await sleepFor(std::chrono::milliseconds(0));
        } catch (...) {
            if (live.exists()) busy_ = false;
            throw;
        }
        if (!live.exists()) co_return;
        busy_ = false;
        if (needsRestart_ || closed_ || stopping_ || generation_ != before || onAir(state_)) {
            if (!closed_) notify();
            co_return;
        }
    }

    const int before = generation_;
    co_await publisher_->beginDiagnostics(false);
    if (!live.exists()) co_return;
    // A second key-up that committed while this one prepared the log owns the transmission.
    if (closed_ || stopping_ || needsRestart_ || generation_ != before || starting_ || onAir(state_) || !publisher_) {
        co_return;
    }

    const int g = ++generation_;
    busy_ = true;
    starting_ = true;
    startDone_.emplace();
    message_.reset();
    state_ = Connection::connecting;
    timerGeneration_ = g;
    startTimer_.start(startTimeout_);
    notify();

    std::exception_ptr passOn;
    try {
        bool muted = true;
        // The owner's callback is called from a copy, here and below: this controller may be destroyed while it
        // waits, and a callback coroutine reads the captures of its closure when it resumes.
        const OnTransmit onTransmit = onTransmit_;
        try {
            co_await onTransmit(true);
        } catch (...) {
            muted = false;
        }
        if (!live.exists()) co_return;
        if (!muted) {
            // Receive audio that cannot be muted is a start that failed: nothing goes on the air.
            if (generation_ == g) co_await fail(operator_text::transmissionStartFailed);
        } else if (generation_ == g && publisher_) {
            std::exception_ptr startError;
            publisherGeneration_ = g;
            try {
                co_await publisher_->start(std::move(request));
            } catch (...) {
                startError = std::current_exception();
            }
            if (!live.exists()) co_return;
            if (startError && generation_ == g) co_await fail(startFailureText(startError));
        }
    } catch (...) {
        passOn = std::current_exception();
    }
    if (!live.exists()) co_return;
    starting_ = false;
    std::exchange(startDone_, std::nullopt)->resolve();
    if (!stopping_) busy_ = false;
    notify();
    if (passOn) std::rethrow_exception(passOn);
}

QCoro::Task<> PttController::stop() {
    if (stopping_ || !publisher_) co_return;
    if (teardownPending() && !onAir(state_)) {
        // Nothing is on the air, but a key-up may be waiting for the teardown: it gives up.
        ++generation_;
        co_return;
    }
    const LifetimeWatch live = lifetime_.watch();
    startTimer_.stop();
    ++generation_;
    busy_ = true;
    stopping_ = true;
    stopDone_.emplace();
    state_ = Connection::idle;
    notify();

    SharedPromise<> mayResume;
    SharedPromise<> first;
    // The release settles `first` itself: a waiter on `mayResume` would be left behind for good by a
    // finish that fails before it gets there.
    const SharedResult<> finishing = share(publisher_->finish([mayResume, first]() mutable {
        mayResume.resolve();
        first.resolve();
    }));
    spawn(settleFirst(finishing, first), "push-to-talk release");
    const SharedResult<> settled = first.result();
    co_await settled;
    if (!live.exists()) co_return;

    bool stopped = true;
    if (mayResume.isSettled()) {
        state_ = Connection::idle;
        message_.reset();
        // The receive audio may come back now; the rest of the teardown goes on in the background. A finish
        // that has already failed settles it here and now, and its failed state must stand.
        teardown_ = share(teardown(finishing));
    } else {
        try {
            co_await finishing;
        } catch (...) {
            stopped = false;
        }
        if (!live.exists()) co_return;
        if (!stopped) {
            needsRestart_ = true;
            state_ = Connection::failed;
            message_ = operator_text::publisherStopFailed;
        }
    }
    if (stopped && !mayResume.isSettled()) {
        state_ = Connection::idle;
        message_.reset();
    }

    const OnTransmit onTransmit = onTransmit_;
    try {
        co_await onTransmit(false);
    } catch (...) {
        if (live.exists()) {
            state_ = Connection::failed;
            message_ = operator_text::receiveAudioNotRestored;
        }
    }
    if (!live.exists()) co_return;
    stopping_ = false;
    busy_ = false;
    std::exchange(stopDone_, std::nullopt)->resolve();
    notify();
}

QCoro::Task<> PttController::teardown(SharedResult<> finishing) {
    const LifetimeWatch live = lifetime_.watch();
    bool failed = false;
    try {
        co_await finishing;
    } catch (...) {
        failed = true;
    }
    if (!live.exists()) co_return;
    if (failed) {
        needsRestart_ = true;
        if (!onAir(state_)) {
            state_ = Connection::failed;
            message_ = operator_text::publisherStopFailed;
        }
    }
    if (!closed_) notify();
}

QCoro::Task<> PttController::fail(std::string text) {
    if (stopping_) co_return;
    const LifetimeWatch live = lifetime_.watch();
    // Nobody released the control: the log says why the transmission ends, as the screen does.
    AppLog::log(std::string(kStatusSource), "transmission failed: " + logLine(text));
    startTimer_.stop();
    ++generation_;
    stopping_ = true;
    stopDone_.emplace();
    state_ = Connection::failed;
    message_ = text;
    notify();

    try {
        if (publisher_) co_await publisher_->stop();
    } catch (...) {
        if (live.exists()) {
            needsRestart_ = true;
            message_ = text + kCleanupFailedSuffix;
        }
    }
    if (!live.exists()) co_return;
    const OnTransmit onTransmit = onTransmit_;
    try {
        co_await onTransmit(false);
    } catch (...) {
        if (live.exists()) message_ = text + kReceiveNotRestoredSuffix;
    }
    if (!live.exists()) co_return;
    stopping_ = false;
    busy_ = false;
    std::exchange(stopDone_, std::nullopt)->resolve();
    notify();
}

QCoro::Task<> PttController::waitForTeardown() {
    if (!teardown_.isValid()) co_return;
    const SharedResult<> pending = teardown_;
    co_await pending;
}

QCoro::Task<> PttController::close() {
    if (!closing_.isValid()) closing_ = share(closeNow());
    const SharedResult<> closing = closing_;
    co_await closing;
}

QCoro::Task<> PttController::closeNow() {
    const LifetimeWatch live = lifetime_.watch();
    closed_ = true;
    // The release's drain would hold the close for as long as the encoder keeps coding.
    if (publisher_) publisher_->endDrains();
    subscribed_ = false;
    disconnect(subscription_);
    if (stopping_ && stopDone_) {
        const SharedResult<> stopped = stopDone_->result();
        co_await stopped;
    }
    if (!live.exists()) co_return;
    co_await stop();
    if (!live.exists()) co_return;
    if (starting_ && startDone_) {
        const SharedResult<> started = startDone_->result();
        co_await started;
    }
    if (!live.exists()) co_return;
    if (teardown_.isValid()) {
        const SharedResult<> pending = teardown_;
        co_await pending;
    }
    if (!live.exists()) co_return;
    if (publisher_) co_await publisher_->dispose();
    if (!live.exists()) co_return;
    disposed_ = true;
    changeNotice_.close();
    startTimer_.stop();
    disconnect(this, &PttController::changed, nullptr, nullptr);
}

}  // namespace telvor
