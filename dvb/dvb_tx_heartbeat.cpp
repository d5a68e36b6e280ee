/*
 * Keeps a transmitting board keyed and counts down to the moment it would unkey. The registry
 * holds a heartbeat per uuid; each beat notes the time before it sends and, once the board has
 * accepted it, passes that time to the warning object. Status replies reach the same object
 * through observe, and both routes end in updateDeadline, which picks the earlier deadline and has
 * schedule arm a timer. Stopping a heartbeat clears its warning, so a countdown does not outlive
 * the heartbeat that feeds it.
 */
#include "dvb/dvb_tx_heartbeat.h"

#include "core/async.h"
#include "dvb/dvb_client.h"

#include <cmath>

namespace telvor {
namespace {

// Seconds from the board as whole microseconds; none unless finite and above 0. Huge values saturate.
std::optional<Micros> remaining(double seconds) {
    // The negated comparison also turns away 0 and the -1 that stands for a time not given, so
    // neither becomes a deadline that has already passed.
    if (!std::isfinite(seconds) || !(seconds > 0)) return std::nullopt;
    const auto us = saturateToInt64(std::round(seconds * 1e6));
    if (!us) return std::nullopt;
    // Keep far enough from the range's end that adding it to a clock reading cannot overflow.
    return Micros(std::min<std::int64_t>(*us, std::int64_t{1} << 52));
}

}  // namespace

// ---- dead-man warning ------------------------------------------------------------------------------

DvbDeadmanWarning::DvbDeadmanWarning(ClockPtr clock, std::function<void()> warn, std::chrono::microseconds step,
                                     QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : steadyClock()), warn_(std::move(warn)), step_(step) {
    // Single shot, because schedule works out a new wait after each warning. The timeout reads
    // deadline_ afresh, so it follows a deadline that has moved since the timer was armed.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (deadline_) schedule(*deadline_);
    });
}

void DvbDeadmanWarning::clear() {
    timer_.stop();
    lastBeat_.reset();
    deadmanPeriod_.reset();
    totDeadline_.reset();
    deadmanDeadline_.reset();
    deadline_.reset();
    warningsLeft_ = 5;
}

void DvbDeadmanWarning::heartbeatAccepted(Micros sent) {
    // Beats can overlap when a reply takes longer than the interval. Taking the older one would
    // move the dead-man deadline back to an earlier time.
    if (lastBeat_ && lastBeat_->sent >= sent) return;  // an older heartbeat answered late
    lastBeat_ = Beat{clock_->now(), sent};
    if (deadmanPeriod_) {
        // Counted from the sending, not from the answer: the board cannot have restarted its timer
        // before the request left, so the estimate errs towards warning early.
        deadmanDeadline_ = sent + std::chrono::seconds(*deadmanPeriod_);
        updateDeadline();
    }
}

void DvbDeadmanWarning::observe(const std::optional<DvbTxSafety>& safety, Micros now) {
    if (!safety) {
        clear();
        return;
    }
    // The remaining time is added to the moment the status request was sent, so a slow reply makes
    // the deadline too early rather than too late.
    const auto tot = remaining(safety->totRemS);
    totDeadline_ = tot ? std::optional<Micros>(now + *tot) : std::nullopt;
    const auto deadman =
        safety->deadmanActive && safety->deadmanSec > 0 ? remaining(safety->deadmanRemS) : std::nullopt;
    if (deadman) {
        deadmanPeriod_ = safety->deadmanSec;
        deadmanDeadline_ = now + *deadman;
        // The status left the board before the newest heartbeat reset its timer.
        if (lastBeat_ && lastBeat_->accepted > now)
            deadmanDeadline_ = lastBeat_->sent + std::chrono::seconds(*deadmanPeriod_);
    } else {
        // Without a period, heartbeatAccepted records the beat but sets no deadline; the next
        // status with an active dead-man timer brings both back.
        deadmanPeriod_.reset();
        deadmanDeadline_.reset();
    }
    updateDeadline();
}

void DvbDeadmanWarning::updateDeadline() {
    std::optional<Micros> next;
    if (totDeadline_ && (!deadmanDeadline_ || *deadmanDeadline_ >= *totDeadline_)) {
        next = totDeadline_;
    } else {
        next = deadmanDeadline_;
    }
    if (!next) {
        timer_.stop();
        deadline_.reset();
        warningsLeft_ = 5;
        return;
    }
    // Small shifts between estimates keep the count, so a warning is not sounded twice. With a
    // step of 1 s, a deadline moving 0.4 s later leaves the count alone, while a heartbeat that
    // moves it 3 s later starts again at 5.
    if (!deadline_ || *next - *deadline_ > step_) warningsLeft_ = 5;
    deadline_ = next;
    schedule(*next);
}

void DvbDeadmanWarning::schedule(Micros deadline) {
    timer_.stop();
    const std::int64_t r = (deadline - clock_->now()).count();
    const std::int64_t step = step_.count();
    if (r <= 0 || warningsLeft_ <= 0 || step <= 0) return;
    // The count is the number of whole steps still ahead. With 4.3 s left and a count of 5, one
    // warning is posted, the count becomes 4 and the timer waits 0.3 s. The r - 1 makes an exact
    // multiple due now: 4.0 s left gives 3. Warnings missed during a delay are merged into one.
    if (warningsLeft_ * step >= r) {
        warningsLeft_ = static_cast<int>((r - 1) / step);
        // A warning still pending when the deadline went away (off air) is not sounded.
        if (warn_)
            postToLoop(this, [this, warn = warn_] {
                if (deadline_) warn();
            });
    }
    if (warningsLeft_ > 0) {
        const auto wait = Micros(r - warningsLeft_ * step);
        // Round up: firing early would count one warning too few.
        timer_.start(std::chrono::ceil<std::chrono::milliseconds>(wait));
    }
}

// ---- heartbeat ---------------------------------------------------------------------------------------

DvbTxHeartbeat::DvbTxHeartbeat(Send send, std::function<void()> onUnauthorized, OnFailure onFailure,
                               std::unique_ptr<DvbDeadmanWarning> warning, std::chrono::milliseconds interval,
                               QObject* parent)
    : QObject(parent),
      send_(std::move(send)),
      onUnauthorized_(std::move(onUnauthorized)),
      onFailure_(std::move(onFailure)),
      warning_(std::move(warning)),
      interval_(interval) {
    connect(&timer_, &QTimer::timeout, this, [this] { spawn(beat(), "tx heartbeat"); });
}

DvbTxHeartbeat::~DvbTxHeartbeat() { stop(); }

void DvbTxHeartbeat::start() {
    if (isRunning()) return;
    failures_ = 0;
    // Set before the first beat, which returns at once when generation_ is 0. lastGeneration_ is
    // not reset by stop, so a restart gets a new number and replies from the earlier run can be
    // told apart.
    generation_ = ++lastGeneration_;
    timer_.start(interval_);
    spawn(beat(), "tx heartbeat");
}

void DvbTxHeartbeat::stop() {
    timer_.stop();
    generation_ = 0;
    if (warning_) warning_->clear();
}

QCoro::Task<> DvbTxHeartbeat::beat() {
    if (!isRunning()) co_return;
    // Taken before the first wait, because afterwards this object may be gone. The check below
    // asks live first and reads generation_ only if the object still exists.
    const auto live = lifetime_.watch();
    const int generation = generation_;
    const Micros sent = warning_->now();
    // Sent from a copy of the callback: the registry may destroy this heartbeat, its callback with it, while the
    // beat waits, and a send coroutine reads the captures of its closure when it resumes.
    const Send send = send_;
    // Carries the error out of the handler, so that a stale failure is dropped by the same check
    // as a stale success.
    std::exception_ptr failure;
    try {
        auto sending = send();
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever comes back after a stop or restart belongs to a heartbeat that no longer counts.
    if (!live.exists() || generation_ != generation) co_return;
    if (!failure) {
        failures_ = 0;
        warning_->heartbeatAccepted(sent);
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (const auto* refusal = dynamic_cast<const DvbApiException*>(&e); refusal && refusal->statusCode() == 401) {
            // A 401 ends the heartbeat at once: it is not counted as a failure and does not reach
            // onFailure_.
            stop();
            if (onUnauthorized_) postToLoop(this, onUnauthorized_);
            co_return;
        }
        ++failures_;
    }
    if (onFailure_) {
        // The count is copied, since another beat may change failures_ before the callback runs.
        // The exception pointer keeps the error alive until then.
        postToLoop(this, [callback = onFailure_, failure, count = failures_] {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                callback(e, count);
            }
        });
    }
}

// ---- registry ------------------------------------------------------------------------------------------

void DvbTxHeartbeats::start(const std::string& uuid, const Factory& factory) {
    for (auto& [key, beat] : beats_) {
        if (key != uuid) continue;
        if (beat && beat->isRunning()) return;
        // A heartbeat that stopped itself keeps its entry, and the new one takes its place,
        // destroying the old. The factory must not add to this registry: beat refers into the
        // vector, which may reallocate.
        beat = factory();
        if (beat) beat->start();
        return;
    }
    auto beat = factory();
    if (!beat) return;
    beats_.emplace_back(uuid, std::move(beat));
    beats_.back().second->start();
}

DvbTxHeartbeat* DvbTxHeartbeats::current(const std::string& uuid) const {
    for (const auto& [key, beat] : beats_) {
        // The pointer stays owned by the registry; a later start for the uuid or stopAll can
        // destroy what it points to.
        if (key == uuid) return beat && beat->isRunning() ? beat.get() : nullptr;
    }
    return nullptr;
}

bool DvbTxHeartbeats::any() const {
    for (const auto& entry : beats_) {
        if (entry.second && entry.second->isRunning()) return true;
    }
    return false;
}

void DvbTxHeartbeats::stopAll() {
    for (auto& entry : beats_) {
        if (entry.second) entry.second->stop();
    }
    beats_.clear();
}

}  // namespace telvor
