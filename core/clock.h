// Monotonic time for supervision and pacing, injectable so tests drive it by hand; and the wall clock,
// the one type for when something happened by the calendar (log lines, picture times, file names, the
// update check's last attempt), never used to measure a duration.
#pragma once

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
// Read and moved from any thread (a writer thread paced by it reads it while a test moves it).
class ManualClock final : public Clock {
public:
    explicit ManualClock(Micros start = Micros{0}) : now_(start) {}
    Micros now() const override { return now_.load(); }
    void set(Micros t) { now_.store(t); }
    void advance(Micros d) { now_.store(now_.load() + d); }

private:
    std::atomic<Micros> now_;
};

using ClockPtr = std::shared_ptr<const Clock>;

// The process-wide steady clock (shared, stateless).
ClockPtr steadyClock();

using WallTime = std::chrono::system_clock::time_point;
// The wall clock a class reads; an empty one means the system's (wallClockNow).
using WallClock = std::function<WallTime()>;

WallTime wallClockNow();
// `clock`'s reading, or the system's when `clock` is empty.
WallTime wallTime(const WallClock& clock);
// Wall-clock milliseconds and microseconds since the Unix epoch.
std::int64_t wallClockMs();
std::int64_t wallClockMicros();
// `time` as a local date and time (for file names), to the millisecond.
QDateTime localDateTime(WallTime time);

}  // namespace telvor
