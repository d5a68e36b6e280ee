/*
 * Checks the wait before a retry: one second doubled per attempt and capped at 16, so attempt 3
 * waits 8 s.
 */
#include "core/retry_policy.h"

#include "support/error_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

using namespace telvor;
using namespace std::chrono_literals;

using telvor::testing::argumentErrorOf;

TEST(RetryPolicy, DoublesUpToSixteenSeconds) {
    struct Case {
        int attempt;
        std::chrono::seconds delay;
    };
    // The largest int must reach the cap too, without the doubling overflowing on the way.
    for (const Case& c : {Case{0, 1s}, Case{1, 2s}, Case{2, 4s}, Case{3, 8s}, Case{4, 16s}, Case{10, 16s},
                          Case{std::numeric_limits<int>::max(), 16s}}) {
        EXPECT_EQ(RetryPolicy::delay(c.attempt), c.delay) << c.attempt;
    }
    EXPECT_EQ(argumentErrorOf([] { RetryPolicy::delay(-1); }), "attempt");
    EXPECT_EQ(argumentErrorOf([] { RetryPolicy::delay(std::numeric_limits<int>::min()); }), "attempt");
}
