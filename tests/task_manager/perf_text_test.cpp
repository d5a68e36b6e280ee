// The number texts shared by the charts, the CSV export and the tabs.
#include "task_manager/perf_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>

using namespace telvor;
using perftext::ber;
using perftext::count;
using perftext::exactValue;
using perftext::fmt;
using perftext::mb;
using perftext::uptime;

namespace {
const std::string kDash = "\u2013";
}

TEST(PerfText, FmtRoundsDecimalTiesAwayFromZeroAndDropsDecimalsFromAHundredOn) {
    struct Case {
        std::optional<double> value;
        int digits;
        std::string unit;
        std::string text;
    };
    const Case cases[] = {
        {12.345, 1, "", "12.3"},
        {99.95, 2, "", "99.95"},
        {123.4, 2, "", "123"},
        {-150.6, 1, "dB", "-151 dB"},
        {std::nullopt, 1, "dB", kDash},
        {1.005, 2, "", "1.01"},  // the decimal tie, although the double lies below 1.005
        {-1.005, 2, "", "-1.01"},
        {0.125, 2, "", "0.13"},
        {2.5, 0, "", "3"},
        {-2.5, 0, "", "-3"},
        {99.96, 1, "", "100.0"},  // the magnitude rule looks at the value, not at its rounded text
        {100, 1, "%", "100 %"},
        {-0.04, 1, "", "0.0"},  // no negative zero
        {0.0005, 2, "", "0.00"},
        {0.005, 2, "", "0.01"},
        {9.999, 2, "V", "10.00 V"},
        {0, 2, "", "0.00"},
        {1e22, 1, "", "10000000000000000000000"},
        {std::numeric_limits<double>::infinity(), 1, "", kDash},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt(c.value, c.digits, c.unit), c.text) << (c.value ? *c.value : -1) << " digits " << c.digits;
    }
}

TEST(PerfText, UptimeMegabytesThousandsAndBitErrorRatios) {
    EXPECT_EQ(uptime(3725), "1:02:05");
    EXPECT_EQ(uptime(90061), "1d 1:01:01");
    EXPECT_EQ(uptime(59.5), "0:01:00");
    EXPECT_EQ(uptime(0), "0:00:00");
    EXPECT_EQ(uptime(360000), "4d 4:00:00");
    EXPECT_EQ(uptime(std::nullopt), kDash);

    EXPECT_EQ(mb(262144), "256 MB");
    EXPECT_EQ(mb(1536), "2 MB");  // 1.5 rounds away from zero
    EXPECT_EQ(mb(std::nullopt), kDash);

    EXPECT_EQ(count(17600), "17,600");
    EXPECT_EQ(count(53200), "53,200");
    EXPECT_EQ(count(980), "980");
    EXPECT_EQ(count(1234567.5), "1,234,568");
    EXPECT_EQ(count(-1234), "-1,234");
    EXPECT_EQ(count(std::nullopt), kDash);

    EXPECT_EQ(ber(0.00023), "2.3e-4");
    EXPECT_EQ(ber(1), "1.0e+0");
    EXPECT_EQ(ber(0.000125), "1.3e-4");   // decimal tie away from zero
    EXPECT_EQ(ber(0.0000999), "1.0e-4");  // the carry raises the exponent
    EXPECT_EQ(ber(0.1), "1.0e-1");
    EXPECT_EQ(ber(0), "0.0e+0");
    EXPECT_EQ(ber(std::nullopt), kDash);
}

TEST(PerfText, ExactValueIsTheShortestRoundTripText) {
    struct Case {
        double value;
        std::string text;
    };
    const Case cases[] = {
        {12, "12.0"},           {524288, "524288.0"},
        {0.1, "0.1"},           {0.00000012, "1.2e-7"},
        {0.000012, "0.000012"}, {0.000001, "0.000001"},
        {1.5e-7, "1.5e-7"},     {1e21, "1e+21"},
        {1.25e22, "1.25e+22"},  {1e20, "100000000000000000000.0"},
        {-3.5, "-3.5"},         {0, "0.0"},
        {6.857, "6.857"},       {DBL_MAX, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(exactValue(c.value), c.text);
    for (double v : {0.1 + 0.2, 1.0 / 3, 123456.789, 5e-324, 2.2250738585072014e-308}) {
        // Read back with from_chars, which always reads a point, as a CSV reader of the file would.
        const std::string text = exactValue(v);
        double back = 0;
        EXPECT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc()) << text;
        EXPECT_EQ(back, v) << text;
    }
    EXPECT_EQ(exactValue(std::nan("")), kDash);
}
