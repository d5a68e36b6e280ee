#include "core/clock.h"

namespace telvor {

Micros SteadyClock::now() const {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

ClockPtr steadyClock() {
    static const ClockPtr clock = std::make_shared<SteadyClock>();
    return clock;
}

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace telvor
