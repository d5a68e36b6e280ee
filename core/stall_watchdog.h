// The repeater player's stall watchdog (a template over the sampled value, so header only).
#pragma once

#include "core/clock.h"

#include <optional>

namespace telvor {

// Tells when a sampled value (a player position) has stopped moving while it should move. Reports once
// after more than `limit` without change, and again after every further `limit`.
template <typename T = double>
class StallWatchdog {
public:
    explicit StallWatchdog(Micros limit = std::chrono::seconds(10)) : limit_(limit) {}

    // True when the caller should treat playback as stalled. An absent value equals an absent value, so
    // the first absent sample after creation or reset starts the count like an unchanged one.
    bool sample(Micros now, bool active, const std::optional<T>& value) {
        if (!active) {
            reset();
            return false;
        }
        const bool unchanged = value.has_value() == hasLast_ && (!value || *value == last_);
        if (unchanged) {
            if (!hasSince_) {
                hasSince_ = true;
                since_ = now;
                return false;
            }
            if (now - since_ > limit_) {
                since_ = now;
                return true;
            }
            return false;
        }
        hasLast_ = value.has_value();
        last_ = value.value_or(T{});
        hasSince_ = true;
        since_ = now;
        return false;
    }

    void reset() {
        hasLast_ = false;
        last_ = T{};
        hasSince_ = false;
        since_ = Micros{0};
    }

private:
    // Plain fields rather than optionals: both are "absent" at creation and after reset.
    Micros limit_;
    bool hasLast_ = false;
    T last_{};
    bool hasSince_ = false;
    Micros since_{0};
};

}  // namespace telvor
