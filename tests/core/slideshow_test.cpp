/*
 * Checks which slide is shown after a given time: whole five-second steps, wrapped by the number
 * of slides. With 3 slides, 15 s is step 3 and so slide 0 again.
 */
#include "core/slideshow.h"

#include "core/errors.h"
#include "support/error_helpers.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace telvor;
using namespace std::chrono_literals;

using telvor::testing::argumentErrorOf;

TEST(SlideIndex, FiveSecondsPerSlide) {
    struct Case {
        Micros elapsed;
        int count, index;
    };
    // The longest time that Micros can hold must still give a valid index without overflow.
    for (const Case& c : {Case{4900ms, 3, 0}, Case{5s, 3, 1}, Case{15s, 3, 0}, Case{0s, 1, 0}, Case{14999ms, 20, 2},
                          Case{Micros::max(), 20, static_cast<int>((Micros::max().count() / 1'000'000 / 5) % 20)}}) {
        EXPECT_EQ(slideIndex(c.elapsed, c.count), c.index) << c.elapsed.count();
    }
    for (int count : {0, 21, -1}) EXPECT_EQ(argumentErrorOf([&] { slideIndex(1s, count); }), "count");
    EXPECT_EQ(argumentErrorOf([] { slideIndex(-1us, 3); }), "elapsed");
    try {
        slideIndex(0s, 21);
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), "Select between 1 and 20 images.");
    }
}
