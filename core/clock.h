// Monotonic time for supervision and pacing, injectable so tests drive it by hand; and the wall clock
// used for picture times.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace telvor {

using Micros = std::chrono::microseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Time since an arbitrary fixed origin; never goes backwards.
    virtual Micros now() const = 0;
};

class SteadyClock final : public Clock {
public:
    Micros now() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Micros start = Micros{0}) : now_(start) {}
    Micros now() const override { return now_; }
    void set(Micros t) { now_ = t; }
    void advance(Micros d) { now_ += d; }

private:
    Micros now_;
};

using ClockPtr = std::shared_ptr<const Clock>;

// The process-wide steady clock (shared, stateless).
ClockPtr steadyClock();

// Wall-clock milliseconds since the Unix epoch.
std::int64_t wallClockMs();

}  // namespace telvor
