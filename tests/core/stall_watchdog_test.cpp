/*
 * Checks a detector that is fed the time, an active flag and a position, and answers whether
 * playback has stood still for too long. Each watchdog keeps its own count between samples, so the
 * order of the samples is part of every case.
 */
#include "core/stall_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace telvor;
using namespace std::chrono_literals;

TEST(StallWatchdog, ReportsOnceEveryTenSecondsWithoutMovement) {
    StallWatchdog<> watchdog;
    struct Step {
        Micros now;
        bool active;
        std::optional<double> position;
        bool stalled;
    };
    // The limit has to be exceeded, not just reached: 10 s is quiet and 1 us more reports. A
    // report starts the count again, so the next one is due after 20 s + 1 us.
    const Step steps[] = {
        {0s, true, 3.5, false},
        {10s, true, 3.5, false},
        {10s + 1us, true, 3.5, true},
        {15s, true, 3.5, false},
        {20s + 1us, true, 3.5, false},
        {20s + 2us, true, 3.5, true},
        // Movement starts a new count.
        {21s, true, 4.0, false},
        {31s, true, 4.0, false},
        {31s + 1us, true, 4.0, true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(watchdog.sample(s.now, s.active, s.position), s.stalled) << s.now.count();
    }
}

TEST(StallWatchdog, InactiveSampleForgetsEverything) {
    StallWatchdog<> watchdog;
    EXPECT_FALSE(watchdog.sample(0s, true, 1.0));
    EXPECT_FALSE(watchdog.sample(9s, true, 1.0));
    EXPECT_FALSE(watchdog.sample(10s, false, 1.0));
    // Without the inactive sample this would be 12 s of standstill. The count starts anew here
    // instead, and is full only after 22 s.
    EXPECT_FALSE(watchdog.sample(12s, true, 1.0));
    EXPECT_FALSE(watchdog.sample(22s, true, 1.0));
    EXPECT_TRUE(watchdog.sample(22s + 1us, true, 1.0));
}

TEST(StallWatchdog, AbsentPositionsCountAsUnchanged) {
    StallWatchdog<> watchdog;
    EXPECT_FALSE(watchdog.sample(5s, true, std::nullopt));
    EXPECT_FALSE(watchdog.sample(15s, true, std::nullopt));
    EXPECT_TRUE(watchdog.sample(15s + 1us, true, std::nullopt));
    EXPECT_FALSE(watchdog.sample(16s, true, 0.0));
    watchdog.reset();
    // After a reset the long pause since 16 s does not count.
    EXPECT_FALSE(watchdog.sample(100s, true, std::nullopt));
    EXPECT_TRUE(watchdog.sample(111s, true, std::nullopt));
}

TEST(StallWatchdog, LimitIsAConstructorParameter) {
    StallWatchdog<int> watchdog(50ms);
    EXPECT_FALSE(watchdog.sample(0ms, true, 7));
    EXPECT_FALSE(watchdog.sample(50ms, true, 7));
    EXPECT_TRUE(watchdog.sample(51ms, true, 7));
}
