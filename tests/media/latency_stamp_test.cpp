/*
 * Checks the latency stamp from both ends: the FFmpeg filter text that paints it and the reader
 * that gets the code back out of a BGRA frame. stampedFrame() stands between the two, painting a
 * stamp from the shared geometry, with faults on request, so the reader can be tested without
 * running FFmpeg. The later tests turn codes into delays, collect them in a meter and format them.
 * Times are passed in as plain numbers, so no result depends on the clock.
 */
#include "media/latency_stamp.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace telvor {
namespace {

// A BGRA frame of grey with the stamp painted as the encoder's filter would paint it.
struct StampOptions {
    // Hundredths of a second modulo 16384, so 0 to 16383 in 14 bits.
    int code = 0;
    std::optional<int> check;  // the true check nibble unless given
    std::uint8_t white = 255;  // grey level of a set cell
    int magentaShift = 0;      // rows the magenta marker is moved down
};

StampOptions withCode(int code) {
    StampOptions options;
    options.code = code;
    return options;
}

// Paints in layers, each covering the one before: grey picture, black box, white cells, then the
// two markers. The frame holds width x height x 4 bytes without padding between rows.
std::vector<std::uint8_t> stampedFrame(int width, int height, const StampOptions& options) {
    std::vector<std::uint8_t> frame(std::size_t(width) * height * 4, 0);
    const auto fill = [&](int x, int y, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // Cuts off what reaches past the right or bottom edge; x and y themselves must not be
        // negative.
        for (int yy = y; yy < y + h && yy < height; ++yy) {
            for (int xx = x; xx < x + w && xx < width; ++xx) {
                std::uint8_t* p = frame.data() + (std::size_t(yy) * width + xx) * 4;
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
        }
    };
    fill(0, 0, width, height, 90, 90, 90);
    const auto geometry = LatencyStampGeometry::forSize(width, height);
    const int check = options.check.value_or(latencyChecksum(options.code));
    // The code takes the upper 14 of 18 bits and the check nibble the lower 4. Code 0 with its
    // check of 5 gives binary 101, which lights cells 15 and 17.
    const int bits = (options.code << 4) | check;
    fill(geometry.boxX, geometry.barY, width - geometry.boxX, geometry.cellHeight, 0, 0, 0);
    for (int i = 0; i < 18; ++i) {
        // Both edges are rounded from the whole bar's width, so neighbouring cells share an edge
        // and rounding errors do not add up. For a bar of 184 pixels the last cell runs from 174
        // to 184.
        const int a = int(std::lround(geometry.barWidth * i / 18.0));
        const int b = int(std::lround(geometry.barWidth * (i + 1) / 18.0));
        // The highest bit is in the leftmost cell.
        if ((bits >> (17 - i)) & 1) {
            fill(geometry.cellX + a, geometry.barY, b - a, geometry.cellHeight, options.white, options.white,
                 options.white);
        }
    }
    fill(geometry.boxX, geometry.barY, geometry.markerWidth, geometry.cellHeight, 0, 255, 255);
    fill(geometry.magentaX, geometry.barY + options.magentaShift, geometry.markerWidth, geometry.cellHeight, 255, 0,
         255);
    return frame;
}

TEST(LatencyStampGeometry, MatchesTheThreeReferenceSizes) {
    struct Row {
        int w, h;
        LatencyStampGeometry expected;
    };
    // In each row the parts join up to the right edge of the picture. At 1280 the box starts at
    // 1076, a marker of 10 leads to the cells at 1086, the bar of 184 to the magenta marker at
    // 1270, and its 10 pixels to 1280.
    const Row rows[] = {
        {1280, 720, {1280, 23, 8, 48, 89, 17, 10, 184, 1086, 1076, 1270}},
        {854, 480, {854, 16, 6, 32, 62, 14, 8, 152, 694, 686, 846}},
        {1920, 1080, {1920, 35, 12, 71, 132, 26, 16, 282, 1622, 1606, 1904}},
    };
    for (const auto& row : rows) EXPECT_EQ(LatencyStampGeometry::forSize(row.w, row.h), row.expected) << row.w;
}

TEST(LatencyStamp, ChecksumOfZeroIsFiveAndLightsCells15And17) {
    EXPECT_EQ(latencyChecksum(0), 5);
    // Dividing by a power of two, rounding down and taking modulo 2 picks out one bit of the code.
    // Cell 15 for code 68, which is 64 + 4, adds 1 + 1 + 0 and the constant 1: 3 modulo 2 is 1, so
    // the cell is lit.
    const std::string filter = latencyStampFilter(1280, 720, std::nullopt);
    // Cell 15 folds bits 2, 6, 10 and the constant 1; cell 17 bits 0, 4, 8, 12 and 1.
    EXPECT_NE(filter.find("eq(mod(mod(floor(mod(floor(t*100),16384)/4),2)+mod(floor(mod(floor(t*100),16384)/64),2)+"
                          "mod(floor(mod(floor(t*100),16384)/1024),2)+1,2),1)"),
              std::string::npos);
    EXPECT_NE(
        filter.find("eq(mod(mod(floor(mod(floor(t*100),16384)/1),2)+mod(floor(mod(floor(t*100),16384)/16),2)+"
                    "mod(floor(mod(floor(t*100),16384)/256),2)+mod(floor(mod(floor(t*100),16384)/4096),2)+1,2),1)"),
        std::string::npos);
}

std::vector<std::string> splitParts(const std::string& filter) {
    // The parts are joined with ","; commas inside quoted enable expressions and drawtext's text belong to them.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : filter) {
        // A quote after a backslash is part of the text and does not switch. The check for an
        // empty part comes first because back() needs a character to look at.
        if (c == '\'' && (parts.back().empty() || parts.back().back() != '\\')) quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

TEST(LatencyStamp, FilterHas21PartsWithoutFontAnd22WithOne) {
    const auto bare = splitParts(latencyStampFilter(1280, 720, std::nullopt));
    // One black box, 18 cells and two markers make 21; a font puts the drawtext part in front of
    // them.
    ASSERT_EQ(bare.size(), 21u);
    EXPECT_EQ(bare[0], "drawbox=x=1076:y=89:w=204:h=17:color=black:t=fill");
    EXPECT_EQ(bare[1],
              "drawbox=x=1086:y=89:w=10:h=17:color=white:t=fill:enable='eq(mod(floor(mod(floor(t*100),16384)/"
              "8192),2),1)'");
    EXPECT_EQ(bare[19], "drawbox=x=1076:y=89:w=10:h=17:color=0x00FFFF:t=fill");
    EXPECT_EQ(bare[20], "drawbox=x=1270:y=89:w=10:h=17:color=0xFF00FF:t=fill");
    // The cells fill exactly the bar: the last one ends where the magenta marker begins.
    EXPECT_NE(bare[18].find("drawbox=x=1260:y=89:w=10:"), std::string::npos);

    // In the expected text the backslashes of the path have become slashes and its colons are
    // escaped, since a colon separates options in a filter.
    const auto withFont = splitParts(latencyStampFilter(1280, 720, std::string("C:\\Fonts\\mono:bold.ttf")));
    ASSERT_EQ(withFont.size(), 22u);
    EXPECT_EQ(withFont[0],
              R"(drawtext=fontfile='C\:/Fonts/mono\:bold.ttf':text='TX %{pts\:localtime\:0\:%Y-%m-%d %H\\\:%M\\\:%S}.)"
              R"(%{eif\:mod(floor(t*1000)\,1000)\:d\:3}':x=w-tw-8:y=48:fontsize=23:fontcolor=0xEBEBEB@0.96:box=1:)"
              R"(boxcolor=black@0.50:boxborderw=8)");
}

TEST(LatencyStamp, FontPathTheGraphCannotQuoteMeansNoFont) {
    EXPECT_EQ(ffmpegFilterPath("a\\b:c'd"), "a/b\\:c\\'d");
    // ffmpegFilterPath() can escape a quote, yet with such a path the filter equals the one
    // without a font: the readable time is dropped and the cells stay.
    EXPECT_EQ(latencyStampFilter(854, 480, std::string("/fonts/o'neil.ttf")),
              latencyStampFilter(854, 480, std::nullopt));
    EXPECT_EQ(latencyStampFilter(854, 480, std::string()), latencyStampFilter(854, 480, std::nullopt));
}

TEST(LatencyStampReader, ReadsPaintedCodesAtSeveralSizes) {
    const int sizes[][2] = {{1280, 720}, {854, 480}, {1920, 1080}, {640, 360}};
    for (const auto& size : sizes) {
        // 0 and 16383 have all code bits clear or set; 5461 and 10922 are the two alternating
        // patterns, in which each cell differs from its neighbour.
        for (int code : {0, 1, 5461, 10922, 16383, 12345}) {
            const auto frame = stampedFrame(size[0], size[1], withCode(code));
            EXPECT_EQ(readLatencyStamp(frame, size[0], size[1]), code) << size[0] << " " << code;
        }
    }
}

TEST(LatencyStampReader, ColoursOutsideTheStampsRowAreNotTakenForMarkers) {
    // A picture whose top right is full of the markers' colours (a sky, a sign, a test pattern's bars) right up
    // to the stamp's row, above, below and to the left of it.
    struct Row {
        const char* what;
        std::uint8_t r, g, b;
    };
    const Row colours[] = {{"cyan", 0, 255, 255}, {"magenta", 255, 0, 255}, {"blue", 0, 0, 255}};
    for (const auto& size : {std::array{1280, 720}, std::array{854, 480}}) {
        const int w = size[0], h = size[1];
        const auto geometry = LatencyStampGeometry::forSize(w, h);
        for (const auto& colour : colours) {
            auto frame = stampedFrame(w, h, withCode(9876));
            const auto paint = [&](int x0, int y0, int x1, int y1) {
                for (int y = y0; y < y1; ++y) {
                    for (int x = x0; x < x1; ++x) {
                        std::uint8_t* p = frame.data() + (std::size_t(y) * w + x) * 4;
                        p[0] = colour.b, p[1] = colour.g, p[2] = colour.r;
                    }
                }
            };
            // The end coordinates are exclusive, so the three areas touch the stamp's row and box
            // without covering a pixel of them. At 1280x720 they stop at row 89, begin again at
            // row 106 and end at column 1076.
            paint(int(0.6 * w), 0, w, geometry.barY);                                                // above
            paint(int(0.6 * w), geometry.barY + geometry.cellHeight, w, int(0.3 * h));               // below
            paint(int(0.6 * w), geometry.barY, geometry.boxX, geometry.barY + geometry.cellHeight);  // left
            EXPECT_EQ(readLatencyStamp(frame, w, h), 9876) << w << " " << colour.what;
        }
    }
}

TEST(LatencyStampReader, RefusesUncleanStamps) {
    struct Row {
        const char* what;
        StampOptions options;
    };
    // The values are code, check nibble, white level and magenta shift. Each row spoils one of
    // them; the mask in the first keeps the altered nibble within 4 bits.
    const Row rows[] = {
        {"wrong check nibble", {100, (latencyChecksum(100) + 1) & 15, 255, 0}},
        {"too little contrast", {100, std::nullopt, 40, 0}},
        {"markers on different rows", {100, std::nullopt, 255, 60}},
    };
    for (const auto& row : rows) {
        const auto frame = stampedFrame(1280, 720, row.options);
        EXPECT_EQ(readLatencyStamp(frame, 1280, 720), std::nullopt) << row.what;
    }
}

TEST(LatencyStampReader, TooSmallFramesAndShortBuffersReadAsNone) {
    const auto frame = stampedFrame(1280, 720, withCode(7));
    // One byte less than the size calls for is enough to be refused, although the stamp itself
    // lies within the data.
    EXPECT_EQ(readLatencyStamp(std::span(frame).first(frame.size() - 1), 1280, 720), std::nullopt);
    EXPECT_EQ(readLatencyStamp({}, 7, 720), std::nullopt);
    EXPECT_EQ(readLatencyStamp({}, 1280, 720), std::nullopt);
    // Has the right length for its size, so here it is not the buffer check that refuses the
    // frame.
    std::vector<std::uint8_t> plain(64 * 64 * 4, 128);
    EXPECT_EQ(readLatencyStamp(plain, 64, 64), std::nullopt);
}

TEST(LatencyStampDelta, WrapsWithATrueModulo) {
    const std::int64_t now = 1'765'000'001'230;
    // One step of the code is 10 ms, so codes repeat every 163,840 ms.
    const int code = int(((now - 1230) / 10) % latencyCodeModulo);
    EXPECT_EQ(latencyDeltaMs(code, now), 1230);
    // A stamp from 3 seconds ahead cannot be told from one almost a full round old, hence 160,840.
    const int future = int(((now + 3000) / 10) % latencyCodeModulo);
    EXPECT_EQ(latencyDeltaMs(future, now), 163840 - 3000);
    // A code above the clock's own residue still gives a delta within 0 .. 163,830.
    EXPECT_EQ(latencyDeltaMs(16383, 0), 10);
    // The clock gives step -1 here, which a true modulo turns into 16383. The % operator of C++
    // would leave it negative.
    EXPECT_EQ(latencyDeltaMs(0, -10), 163830);

    const auto encodedAgo = [&](std::int64_t ms) {
        return stampedFrame(854, 480, withCode(int(((now - ms) / 10) % latencyCodeModulo)));
    };
    // decodeLatencyStamp() adds limits of plausibility to the plain delta: 40 ms is refused, 50
    // and 60,000 are accepted, and the stamp from the future, read as 160,840, is refused.
    EXPECT_EQ(decodeLatencyStamp(encodedAgo(1230), 854, 480, now), 1230);
    EXPECT_EQ(decodeLatencyStamp(encodedAgo(40), 854, 480, now), std::nullopt);
    EXPECT_EQ(decodeLatencyStamp(encodedAgo(50), 854, 480, now), 50);
    EXPECT_EQ(decodeLatencyStamp(encodedAgo(60000), 854, 480, now), 60000);
    EXPECT_EQ(decodeLatencyStamp(encodedAgo(-3000), 854, 480, now), std::nullopt);
}

TEST(LatencyMeter, KeepsFiveReadingsAndForgetsAfterFiveSeconds) {
    LatencyMeter meter;
    EXPECT_EQ(meter.medianMs(), std::nullopt);
    // With an even number of readings the upper of the two middle ones is taken: 30 out of 10, 20,
    // 30 and 40.
    for (int i = 1; i <= 4; ++i) meter.add(i * 10, 1000);
    EXPECT_EQ(meter.medianMs(), 30);
    meter.add(50, 1000);
    // The sixth reading pushes out the oldest, 10.
    meter.add(60, 1000);
    EXPECT_EQ(meter.readings(), (std::vector<std::int64_t>{20, 30, 40, 50, 60}));
    EXPECT_EQ(meter.medianMs(), 40);
    // Exactly 5000 ms after the last reading everything is still kept; one millisecond later it is
    // cleared.
    meter.add(std::nullopt, 6000);
    EXPECT_EQ(meter.readings().size(), 5u);
    meter.add(std::nullopt, 6001);
    EXPECT_TRUE(meter.readings().empty());
    // With the time forgotten, a none never clears anything.
    meter.add(std::nullopt, 99999);
    meter.add(7, 100000);
    meter.reset();
    EXPECT_EQ(meter.medianMs(), std::nullopt);
}

TEST(LatencyTexts, ReadoutLabelsAndLogLine) {
    EXPECT_EQ(latencyLabel(1250), "Δ 1.25s");
    EXPECT_EQ(latencyReadout(1230, std::nullopt, true), "Δ 1.23s");
    EXPECT_EQ(latencyReadout(1230, 400, true), "Δ 1.23s · RF+Rpt 0.83s · Buf 0.40s");
    // The buffer is larger than the whole delay, so the remainder is held at 0.00 instead of going
    // negative. The last argument chooses between the two names for that remainder.
    EXPECT_EQ(latencyReadout(1230, 2000, false), "Δ 1.23s · Chain 0.00s · Buf 2.00s");
    EXPECT_EQ(latencyVideoLabel(1230), "RX latency 1.2s");
    // The buffer comes first here, while latencyReadout() takes the delay first. The chain is the
    // difference, 1230 - 400 = 830.
    EXPECT_EQ(latencyLogLine(400, 1230, "dvb", "software720"),
              "path=dvb platform=linux profile=software720 delta_ms=1230 buf_ms=400 chain_ms=830");
    EXPECT_EQ(latencyLogLine(std::nullopt, 1230, "hls", "medium"),
              "path=hls platform=linux profile=medium delta_ms=1230 buf_ms=n/a chain_ms=n/a");
    // The difference of the two values is divided by 1000. A negative difference counts as 0,
    // whereas two zeros or a negative second value mean that nothing is known.
    EXPECT_EQ(latencyBufferMs(2'500'000, 2'000'000), 500);
    EXPECT_EQ(latencyBufferMs(1'000'000, 2'000'000), 0);
    EXPECT_EQ(latencyBufferMs(0, 0), std::nullopt);
    EXPECT_EQ(latencyBufferMs(1'000'000, -1), std::nullopt);
}

}  // namespace
}  // namespace telvor
