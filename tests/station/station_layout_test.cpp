// The station screen's size rules: which arrangement a size gets, the camera picture-in-picture's size and
// place, the status grid's columns, the portrait push-to-talk edge, the sparkline's points and the centred rows
// of the control bar.
#include "station/station_layout.h"
#include "widgets/flow_layout.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// Filled by position in the parameter list, so the field order must stay width, height, mode:
// swapping the two ints would still compile and test a different size.
struct ModeCase {
    int width;
    int height;
    StationLayoutMode mode;
};

class Arrangement : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Arrangement, FollowsTheSizeRules) {
    const ModeCase& c = GetParam();
    // ModeCase has no stream operator here, so gtest can only print its raw bytes. The streamed
    // size is what identifies a failing case.
    EXPECT_EQ(stationLayoutMode(QSize(c.width, c.height)), c.mode) << c.width << "x" << c.height;
}

// The cases sit in pairs on either side of each limit. From 600 wide, height 619 is side by side
// and 620 is stacked. Below 600 wide, a height of at least the width gives portrait, so 599x599 is
// portrait although it is under 620 high, while 599x598 is side by side.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Arrangement,
    ::testing::Values(ModeCase{1280, 600, StationLayoutMode::sideBySide},
                      ModeCase{1280, 619, StationLayoutMode::sideBySide},
                      ModeCase{1280, 620, StationLayoutMode::stacked}, ModeCase{599, 800, StationLayoutMode::portrait},
                      ModeCase{599, 599, StationLayoutMode::portrait},
                      ModeCase{599, 500, StationLayoutMode::sideBySide}, ModeCase{600, 900, StationLayoutMode::stacked},
                      ModeCase{600, 620, StationLayoutMode::stacked}, ModeCase{599, 598, StationLayoutMode::sideBySide},
                      ModeCase{590, 580, StationLayoutMode::sideBySide},
                      ModeCase{1100, 700, StationLayoutMode::stacked}));

// The three flags follow the argument order of cameraPipSize. They are adjacent bools filled by
// position, so a swapped pair compiles without complaint.
struct PipCase {
    QSizeF area;
    bool small;
    bool large;
    bool upright;
    QSizeF expected;
};

class PipSize : public ::testing::TestWithParam<PipCase> {};

TEST_P(PipSize, ScalesTheBaseSizeToLeaveRoomAtTheEdges) {
    const PipCase& c = GetParam();
    const QSizeF size = cameraPipSize(c.area, c.small, c.large, c.upright);
    // The expected sizes include products such as 160 * 0.575, which need not be exact in binary,
    // hence a tolerance instead of equality.
    EXPECT_NEAR(size.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(size.height(), c.expected.height(), 1e-9);
}

// The base is 160x120, swapped when upright; small is 0.6 of it and large three times, with large
// winning when both are set. The result then shrinks to fit the area less 28 each way and never
// grows. An area under 28 in either direction, such as 27 wide, gives an empty size, not a
// negative one.
INSTANTIATE_TEST_SUITE_P(
    Areas, PipSize,
    ::testing::Values(PipCase{{1000, 600}, false, false, false, {160, 120}},
                      PipCase{{1000, 600}, false, false, true, {120, 160}},
                      PipCase{{1000, 600}, true, false, true, {72, 96}},
                      PipCase{{1000, 600}, false, true, false, {480, 360}},
                      PipCase{{1000, 600}, true, true, true, {360, 480}},
                      // min(1, 92 / 160, 72 / 120) = 0.575
                      PipCase{{120, 100}, false, false, false, {160 * 0.575, 120 * 0.575}},
                      PipCase{{27, 500}, false, false, false, {0, 0}}, PipCase{{500, 20}, false, false, false, {0, 0}},
                      // Large on an area that cannot hold it: scaled by the height, (300 - 28) / 360.
                      PipCase{{800, 300}, false, true, false, {480.0 * 272 / 360, 272}}));

TEST(PipPlacement, KeepsFourteenFromTheCornerOrHalfTheFreeSpace) {
    // The margin is 14 on each axis separately, so a tight width does not change the vertical gap.
    EXPECT_EQ(cameraPreviewPosition({800, 450}, {160, 120}, PipCorner::bottomRight),
              QPointF(800 - 160 - 14, 450 - 120 - 14));
    EXPECT_EQ(cameraPreviewPosition({800, 450}, {160, 120}, PipCorner::topLeft), QPointF(14, 14));
    EXPECT_EQ(cameraPreviewPosition({800, 450}, {160, 120}, PipCorner::topRight), QPointF(800 - 160 - 14, 14));
    EXPECT_EQ(cameraPreviewPosition({800, 450}, {160, 120}, PipCorner::bottomLeft), QPointF(14, 450 - 120 - 14));
    // 10 free across: 5 on each side.
    EXPECT_EQ(cameraPreviewPosition({170, 450}, {160, 120}, PipCorner::bottomRight), QPointF(5, 450 - 120 - 14));
    // Larger than the area: no margin, the box reaches past the left edge.
    EXPECT_EQ(cameraPreviewPosition({100, 100}, {160, 120}, PipCorner::bottomRight), QPointF(-60, -20));
}

TEST(StatusGrid, ColumnsFitOneHundredFiftyWideSlotsEightApart) {
    struct Case {
        int count;
        int width;
        int columns;
    };
    // n columns need 150n + 8(n - 1): 308 for two and 624 for four, so 307 still gives one. The
    // result is capped by the count (800 has room for five, but three slots give 3) and is at
    // least 1, even for no slots or a width of 149.
    for (const Case& c : {Case{0, 0, 1}, Case{0, 2000, 1}, Case{3, 300, 1}, Case{3, 307, 1}, Case{3, 800, 3},
                          Case{3, 308, 2}, Case{2, 5000, 2}, Case{5, 150, 1}, Case{5, 149, 1}, Case{4, 624, 4}}) {
        EXPECT_EQ(columnsFor(c.count, c.width), c.columns) << c.count << " slots in " << c.width;
    }
}

TEST(PortraitPtt, IsLargerFromSevenHundredSixtyHigh) {
    // 760 itself already gets the larger edge.
    EXPECT_EQ(portraitPttEdge(760), 104);
    EXPECT_EQ(portraitPttEdge(1200), 104);
    EXPECT_EQ(portraitPttEdge(759), 88);
}

TEST(SparklinePoints, SpanTheBoxAndWidenANarrowRange) {
    // Fewer than two values give no points at all.
    EXPECT_TRUE(sparklinePoints({}, {48, 14}).empty());
    EXPECT_TRUE(sparklinePoints({20.0}, {48, 14}).empty());
    // 20.0 and 20.4 lie in 19.7 .. 20.7.
    const auto narrow = sparklinePoints({20.0, 20.4}, {48, 14});
    // Stops the test here on a wrong size, before the indexing below would read past the end.
    ASSERT_EQ(narrow.size(), 2u);
    EXPECT_DOUBLE_EQ(narrow[0].x(), 0);
    EXPECT_DOUBLE_EQ(narrow[1].x(), 48);
    // 20.0 lies 0.3 of the way up the widened range. y grows downwards, so the fraction is taken
    // from 1, giving 9.8.
    EXPECT_NEAR(narrow[0].y(), (1 - 0.3) * 14, 1e-9);
    EXPECT_NEAR(narrow[1].y(), (1 - 0.7) * 14, 1e-9);
    const auto wide = sparklinePoints({10, 30, 20}, {48, 14});
    ASSERT_EQ(wide.size(), 3u);
    // A range of 20 is not widened: the lowest value lands on the bottom edge, the highest on the
    // top, and 20 halfway at 7.
    EXPECT_DOUBLE_EQ(wide[0].y(), 14);
    EXPECT_DOUBLE_EQ(wide[1].y(), 0);
    EXPECT_DOUBLE_EQ(wide[2].y(), 7);
    EXPECT_DOUBLE_EQ(wide[1].x(), 24);
}

TEST(CentredRows, MoveEachRowToTheMiddle) {
    // Three 40-wide items in 200: one row of 136 centred with 32 each side.
    auto rects = centredFlowGeometry({{40, 40}, {40, 40}, {40, 40}}, 200, 8, 8);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0].left(), 32);
    // QRect::right() is left + width - 1, so 1 is added to get the true edge: 128 + 40 = 168.
    EXPECT_EQ(rects[2].right() + 1, 200 - 32);
    // A taller item in the row: the short ones sit on its middle.
    rects = centredFlowGeometry({{40, 40}, {100, 100}}, 400, 12, 12);
    // The row is 100 high, so the 40-high item starts at (100 - 40) / 2.
    EXPECT_EQ(rects[0].top(), 30);
    EXPECT_EQ(rects[1].top(), 0);
    // Wrapping: the second row is centred on its own.
    rects = centredFlowGeometry({{90, 20}, {90, 20}, {90, 20}}, 200, 8, 8);
    // Two items take 90 + 8 + 90 = 188 of the 200; a third would need 286, so it wraps and starts
    // at 55.
    EXPECT_EQ(rects[0].top(), rects[1].top());
    EXPECT_GT(rects[2].top(), rects[0].top());
    EXPECT_EQ(rects[2].left(), (200 - 90) / 2);
}

}  // namespace
