// Numbers as the station writes them for FFmpeg, files and peers: fixed decimals rounded on the exact value,
// trimmed decimals, the shortest form; all with a point under the decimal-comma locale the suite runs in.
#include "core/number_text.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>

using namespace telvor;

// scripts/with-test-env gives the suite a decimal-comma numeric locale (LC_NUMERIC, applied by the application
// object); without it every formatting case below would pass on its own merits and hide locale faults.
TEST(NumberText, TheSuiteRunsUnderADecimalCommaLocale) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1,5") << "LC_NUMERIC=" << (std::getenv("LC_NUMERIC") ? std::getenv("LC_NUMERIC") : "unset")
                              << "; run the tests through scripts/with-test-env after scripts/setup";
    EXPECT_EQ(QLocale().decimalPoint(), QStringLiteral(","));
}

TEST(NumberText, FixedDecimalsRoundTheExactValueHalvesAwayFromZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {3.0, 1, "3.0"},
        {-6.0, 1, "-6.0"},
        {0.25, 1, "0.3"},
        {-0.25, 1, "-0.3"},
        {2.5, 0, "3"},
        {1.005, 2, "1.00"},  // 1.005 is stored just below itself
        {-0.04, 1, "0.0"},
        {435.25, 7, "435.2500000"},
        {1e21, 1, "1000000000000000000000.0"},
        {9.96, 1, "10.0"},
        {0.8, 4, "0.8000"},
        {12.0, -1, "12"},
        {std::nan(""), 1, "NaN"},
        {inf, 2, "Infinity"},
        {-inf, 2, "-Infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fixedDecimals(c.value, c.decimals), c.text);
        EXPECT_EQ(fixedDecimalsText(c.value, c.decimals), QString::fromLatin1(c.text));
    }
}

TEST(NumberText, TrimmedAndShortestForms) {
    const struct {
        double value;
        const char* trimmed;  // four decimals at most
        const char* shortest;
    } cases[] = {
        {0.8, "0.8", "0.8"},           {18.0, "18", "18"},        {-18.0, "-18", "-18"},
        {0.05, "0.05", "0.05"},        {0.0, "0", "0"},           {-0.0, "0", "0"},
        {0.50196, "0.502", "0.50196"}, {29.97, "29.97", "29.97"}, {1e-5, "0", "0.00001"},
        {437.25, "437.25", "437.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(trimmedDecimals(c.value, 4), c.trimmed);
        EXPECT_EQ(shortestDecimal(c.value, false), c.shortest);
    }
    EXPECT_EQ(shortestDecimal(2.0, true), "2.0");
    EXPECT_EQ(shortestDecimal(1.7, true), "1.7");
}
