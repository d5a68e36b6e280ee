/*
 * Pins down how JSON values become C++ numbers, fields and text, and how UTF-8 is checked and
 * repaired. Parsing yields an optional, which the tests either assert or dereference directly
 * where the literal is known to be valid. The tests share no state and can run in any order.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

using namespace telvor;

TEST(JsonNumbers, SaturateAndRefuseWhatDoesNotFit) {
    struct Case {
        const char* text;
        // Empty means the value is not a number at all, which keeps it apart from a real 0.
        std::optional<std::int64_t> asInt64;
        std::optional<int> asInt;
    };
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto imax = std::numeric_limits<int>::max();
    constexpr auto imin = std::numeric_limits<int>::min();
    // Fractions are cut toward zero, so -2.9 gives -2, and values out of range stop at the nearest
    // limit. 4294967296 is 2^32: it fits 64 bits unchanged but becomes the maximum for int.
    const Case cases[] = {
        {"2", 2, 2},
        {"2.9", 2, 2},
        {"-2.9", -2, -2},
        {"1e300", i64max, imax},
        {"-1e300", i64min, imin},
        {"18446744073709551615", i64max, imax},
        {"-9223372036854775808", i64min, imin},
        {"4294967296", 4294967296LL, imax},
        {"true", std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto v = parseJson(c.text);
        // Must be an assertion that stops the test, because the next lines dereference the value.
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(jsonToInt64(*v), c.asInt64) << c.text;
        EXPECT_EQ(jsonToInt(*v), c.asInt) << c.text;
    }
    // NaN has no nearest limit, so it gives no value, while infinity saturates like any number
    // that is too large.
    EXPECT_EQ(saturateToInt64(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(saturateToInt64(std::numeric_limits<double>::infinity()), i64max);
}

TEST(JsonFields, WrongTypesAndMissingKeysFallBack) {
    const auto obj = *parseJson(R"({"a": "x", "b": 3, "c": true, "d": null, "e": 2.5})");
    EXPECT_EQ(jsonInt(obj, "a", 9), 9);
    EXPECT_EQ(jsonInt(obj, "b", 9), 3);
    EXPECT_EQ(jsonInt(obj, "missing", 9), 9);
    // A boolean does not count as 1, nor does 3 count as true further down.
    EXPECT_EQ(jsonInt(obj, "c", 9), 9);
    EXPECT_EQ(jsonString(obj, "b", "f"), "f");
    EXPECT_EQ(jsonBool(obj, "c", false), true);
    EXPECT_EQ(jsonBool(obj, "b", false), false);
    EXPECT_EQ(jsonOptDouble(obj, "d"), std::nullopt);
    EXPECT_EQ(jsonDouble(obj, "e", 0), 2.5);
    // An array has no keys, so the lookup falls back instead of failing.
    EXPECT_EQ(jsonInt(Json::array(), "a", 4), 4);
}

TEST(JsonText, KeepsOrderAndFloatForm) {
    const auto v = *parseJson(R"({"z": 18.0, "a": 2})");
    // "z" stays ahead of "a" and 18.0 keeps its point; only the spaces go.
    EXPECT_EQ(dumpJson(v), R"({"z":18.0,"a":2})");
    EXPECT_FALSE(parseJson("{"));
    // 0xC3 opens a two-byte sequence, but a quote follows, so the text is refused.
    EXPECT_FALSE(parseJson("\"\xC3\""));
}

TEST(Utf8, StrictAndLenient) {
    struct Case {
        std::string bytes;
        bool strict;
        // Each byte of the malformed sequences here becomes one U+FFFD (EF BF BD): C0 AF gives two
        // and ED A0 80 gives three.
        std::string lenient;
    };
    const Case cases[] = {
        {"abc", true, "abc"},
        {"\xC3\xA9", true, "\xC3\xA9"},
        {"\xF0\x9F\x93\xA1", true, "\xF0\x9F\x93\xA1"},
        {"ab\xC3", false, "ab\xEF\xBF\xBD"},                              // cut in the middle of a sequence
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isStrictUtf8(c.bytes), c.strict) << c.bytes;
        EXPECT_EQ(decodeUtf8Lenient(c.bytes), c.lenient) << c.bytes;
    }
}
