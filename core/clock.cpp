/*
 * Reads the steady clock for durations and the system clock for calendar time, and converts the
 * latter to integers or a local date.
 */
#include "core/clock.h"

namespace telvor {

Micros SteadyClock::now() const {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

ClockPtr steadyClock() {
    // Built on first use; C++ makes this initialisation thread-safe, and later calls share the
    // same object.
    static const ClockPtr clock = std::make_shared<SteadyClock>();
    return clock;
}

WallTime wallClockNow() { return std::chrono::system_clock::now(); }

WallTime wallTime(const WallClock& clock) { return clock ? clock() : wallClockNow(); }

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallClockNow().time_since_epoch()).count();
}

std::int64_t wallClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(wallClockNow().time_since_epoch()).count();
}

QDateTime localDateTime(WallTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Qt gives the result in the system's local time zone.
    return QDateTime::fromMSecsSinceEpoch(ms);
}

}  // namespace telvor
