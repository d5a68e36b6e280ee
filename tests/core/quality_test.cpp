/*
 * Fixes the picture size and video bit rate, in bits per second, that belong to each of the three
 * quality levels, so that a changed preset shows up here.
 */
#include "core/quality.h"

#include <gtest/gtest.h>

using namespace telvor;

TEST(Quality, SizesAndBitRates) {
    struct Case {
        Quality quality;
        int width, height, bitrate;
    };
    for (const Case& c : {Case{Quality::low, 854, 480, 800'000}, Case{Quality::medium, 1280, 720, 1'500'000},
                          Case{Quality::high, 1920, 1080, 2'500'000}}) {
        SCOPED_TRACE(c.quality.toString());
        EXPECT_EQ(c.quality.width(), c.width);
        EXPECT_EQ(c.quality.height(), c.height);
        EXPECT_EQ(c.quality.videoBitrate(), c.bitrate);
    }
}
