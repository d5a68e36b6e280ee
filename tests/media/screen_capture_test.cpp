// The pure parts of window sharing: process names, the listing order and thumbnail sizes.
#include "media/screen_capture.h"

#include <gtest/gtest.h>

using namespace telvor;

TEST(ScreenCaptureTest, ProcessNamesDropTheFolderAndAFinalExe) {
    EXPECT_EQ(processNameFromImage("/usr/bin/gedit"), "gedit");
    EXPECT_EQ(processNameFromImage("/opt/tools/Setup.EXE"), "Setup");
    EXPECT_EQ(processNameFromImage("/opt/tools/tool.exe.bak"), "tool.exe.bak");
    EXPECT_EQ(processNameFromImage("plain"), "plain");
}

TEST(ScreenCaptureTest, WindowsSortByProcessThenTitleWithoutCase) {
    const std::vector<CaptureWindow> sorted =
        sortCaptureWindows({{1, "zeta", "b"}, {2, "Beta", "A"}, {3, "alpha", "A"}, {4, "Gamma", "a"}, {5, "x", ""}});
    std::vector<qint64> order;
    for (const CaptureWindow& window : sorted) order.push_back(window.hwnd);
    EXPECT_EQ(order, (std::vector<qint64>{5, 3, 2, 4, 1}));
}

TEST(ScreenCaptureTest, ThumbnailsFitIn320By180AndAreNeverEnlarged) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    const Case cases[] = {{1920, 1080, 320, 180}, {1000, 100, 320, 32}, {200, 100, 200, 100},
                          {1, 1000, 1, 180},      {1000, 1, 320, 1},    {300, 200, 270, 180}};
    for (const Case& c : cases) {
        EXPECT_EQ(thumbnailSize(c.width, c.height), std::make_pair(c.expectedWidth, c.expectedHeight))
            << c.width << "x" << c.height;
    }
}
