/*
 * Pins down the Morse keyer at three levels: the on/off elements of a text, the audio samples made
 * from them, and the time at which each character starts. Element lists are compared directly or
 * summed to units by unitsOf, and those sums then predict the sample count of morsePcm and the
 * offsets of morseCharacterOffsets. A unit lasts 1.2 s divided by the speed in WPM, so 60 ms at 20
 * WPM. Errors are checked by message for characters and by argument name for speeds.
 */
#include "core/morse.h"

#include "core/errors.h"
#include "support/error_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

using namespace telvor;
using namespace std::chrono_literals;

namespace {

using Elements = std::vector<MorseElement>;

constexpr MorseElement tone(int units) { return {true, units}; }
constexpr MorseElement gap(int units) { return {false, units}; }

// What follows the last character when the sign-off is wanted: a character gap, one dash and a
// long silence, 27 units together.
const Elements signOff{gap(3), tone(3), gap(21)};

Elements withSignOff(Elements elements) {
    elements.insert(elements.end(), signOff.begin(), signOff.end());
    return elements;
}

std::int64_t unitsOf(const Elements& elements) {
    // The sum starts from a 64-bit zero because accumulate keeps the type of its initial value.
    return std::accumulate(elements.begin(), elements.end(), std::int64_t{0},
                           [](std::int64_t sum, const MorseElement& e) { return sum + e.units; });
}

std::string formatErrorOf(std::string_view text) {
    return telvor::testing::formatErrorOf([&] { morseTiming(text); });
}

using telvor::testing::argumentErrorOf;

}  // namespace

TEST(MorseTiming, ElementsOfTexts) {
    struct Case {
        std::string text;
        bool signOff;
        Elements expected;
    };
    // A run of blanks of whatever kind becomes a single 7-unit gap, and blanks at either end add
    // nothing. Blank text gives no elements at all, not even the sign-off that was asked for.
    for (const Case& c : {
             Case{"e", true, withSignOff({tone(1)})},
             Case{"e", false, {tone(1)}},
             Case{"E   \t T", true, withSignOff({tone(1), gap(7), tone(3)})},
             Case{"  et  ", false, {tone(1), gap(3), tone(3)}},
             Case{"a", false, {tone(1), gap(1), tone(3)}},
             Case{"?",
                  false,
                  {tone(1), gap(1), tone(1), gap(1), tone(3), gap(1), tone(3), gap(1), tone(1), gap(1), tone(1)}},
             Case{"", true, {}},
             Case{" \t\n ", true, {}},
         }) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(morseTiming(c.text, c.signOff), c.expected);
    }
}

TEST(MorseTiming, EveryCharacterOfTheTableHasItsCode) {
    // Units of each character alone (dots 1, dashes 3, gaps 1 between symbols).
    struct Case {
        char c;
        int units;
    };
    const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/.,?";
    for (char c : all) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_GT(unitsOf(morseTiming(std::string(1, c), false)), 0);
        // Digits and punctuation come back from tolower unchanged, so this compares two different
        // inputs for the letters alone.
        EXPECT_EQ(morseTiming(std::string(1, static_cast<char>(std::tolower(c))), false),
                  morseTiming(std::string(1, c), false));
    }
    // Totals include the gaps inside a character: '0' is five dashes and four gaps, 15 + 4 = 19,
    // while '5' is five dots and four gaps, 5 + 4 = 9.
    for (const Case& c : {Case{'T', 3}, Case{'0', 19}, Case{'5', 9}, Case{'/', 13}, Case{'.', 17}, Case{',', 19},
                          Case{'K', 9}, Case{'Q', 13}}) {
        EXPECT_EQ(unitsOf(morseTiming(std::string(1, c.c), false)), c.units) << c.c;
    }
}

// The error names the first character without a code, as a whole UTF-8 sequence and not as a
// single byte.
TEST(MorseTiming, UnsupportedCharactersAreNamedInUpperCase) {
    EXPECT_EQ(formatErrorOf("\xC3\xA4"), "Unsupported Morse character: \xC3\x84");  // ä -> Ä
    EXPECT_EQ(formatErrorOf("DL1ABC-2"), "Unsupported Morse character: -");
    EXPECT_EQ(formatErrorOf("ok!"), "Unsupported Morse character: !");
    EXPECT_EQ(formatErrorOf("\xF0\x9F\x93\xBB"), "Unsupported Morse character: \xF0\x9F\x93\xBB");  // a radio emoji
    // Both lengths are given because a plain C string would end at the NUL: 29 characters of
    // message plus the NUL make 30.
    EXPECT_EQ(formatErrorOf(std::string("a\0b", 3)), std::string("Unsupported Morse character: \0", 30));
}

TEST(MorsePcm, SamplesPerElementAndLength) {
    // "ET" at 20 WPM: 2,646 samples per unit.
    const std::vector<float> pcm = morsePcm("ET", 20);
    // The default includes the sign-off, as the audio does: 1 + 3 + 3 for "ET" and 27 more make 34
    // units, or 89,964 samples.
    const std::int64_t units = unitsOf(morseTiming("ET"));
    ASSERT_EQ(static_cast<std::int64_t>(pcm.size()), units * 2646);

    // The dot occupies samples [0, 2646), silence follows for 3 units, then the dash for 7,938 samples.
    auto nonZero = [&](std::size_t from, std::size_t to) {
        return std::any_of(pcm.begin() + static_cast<std::ptrdiff_t>(from),
                           pcm.begin() + static_cast<std::ptrdiff_t>(to), [](float s) { return s != 0.0f; });
    };
    EXPECT_TRUE(nonZero(1, 2645));
    EXPECT_FALSE(nonZero(2646, 4 * 2646));
    EXPECT_TRUE(nonZero(4 * 2646 + 1, 4 * 2646 + 7938 - 1));
    EXPECT_FALSE(nonZero(4 * 2646 + 7938, 4 * 2646 + 7938 + 3 * 2646));
    // Each tone starts at phase 0 with the envelope at 0.
    EXPECT_EQ(pcm[0], 0.0f);
    EXPECT_EQ(pcm[4 * 2646], 0.0f);
    EXPECT_EQ(pcm[2645], 0.0f);

    // ASSERT stops at the first sample that is too loud, where EXPECT could report tens of
    // thousands.
    for (float s : pcm) ASSERT_LE(std::fabs(s), 0.5f);
    // Full amplitude is reached in the middle of the dash.
    const float peak = *std::max_element(pcm.begin(), pcm.end());
    EXPECT_NEAR(peak, 0.5f, 1e-3);
}

TEST(MorsePcm, EnvelopeOfOneElement) {
    // At 50 WPM a unit is 1,058.4 samples, a dot round(1058.4) = 1,058.
    const std::vector<float> pcm = morsePcm("E", 50);
    const double step = 2.0 * M_PI * 700.0 / 44'100.0;
    // The indexes sit on both sides of each edge of the 221-sample ramps: 220 gives 220/221, 221
    // and 836 give full level, 837 gives 220/221 again, and 0 and 1057 give silence.
    for (int j : {0, 1, 100, 220, 221, 500, 836, 837, 1057}) {
        const double envelope = std::min(std::min(j, 1057 - j) / 221.0, 1.0);
        EXPECT_NEAR(pcm[static_cast<std::size_t>(j)], envelope * 0.5 * std::sin(step * j), 1e-6) << j;
    }
    // Rounding of element lengths: 1 + 3 + 3 + 21 units at 1,058.4 samples.
    EXPECT_EQ(pcm.size(), 1058u + 3175u + 3175u + 22226u);
}

TEST(MorsePcm, BlankTextIsSilentAndSpeedIsChecked) {
    EXPECT_TRUE(morsePcm("   ", 20).empty());
    // The accepted range is 5 to 50 WPM with both ends included, as the two calls after this show.
    for (int wpm : {4, 51, 0, -20}) EXPECT_EQ(argumentErrorOf([&] { morsePcm("E", wpm); }), "wpm") << wpm;
    EXPECT_FALSE(morsePcm("E", 5).empty());
    EXPECT_FALSE(morsePcm("E", 50).empty());
    EXPECT_THROW(morsePcm("\xC3\xA4", 20), FormatError);
}

TEST(MorseCharacterOffsets, StartOfEachCharacter) {
    struct Case {
        std::string text;
        int wpm;
        std::vector<Micros> expected;
    };
    // At 20 WPM "A" takes 5 units and the gap after it 3, so "B" starts at 8 x 60 = 480 ms. A
    // leading blank has no units of its own, yet what follows it still starts 3 units in.
    for (const Case& c : {
             Case{"K", 10, {0us}},
             Case{"K", 40, {0us}},
             Case{"AB", 20, {0us, 480ms}},
             // E, blank, T: the blank and the T both start 3 units after the E ends.
             Case{"E T", 20, {0us, 240ms, 240ms}},
             Case{" E", 20, {0us, 180ms}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(morseCharacterOffsets(c.text, c.wpm), c.expected);
    }
    EXPECT_TRUE(morseCharacterOffsets("", 20).empty());
}

TEST(MorseCharacterOffsets, MatchTheTimingOfEachPrefix) {
    for (const std::string text : {"DL1ABC/P", "  ab  c d?", "a.b,c  ", "OE3XYZ DE DL2ZZ"}) {
        for (int wpm : {10, 23, 40}) {
            const std::vector<Micros> offsets = morseCharacterOffsets(text, wpm);
            ASSERT_EQ(offsets.size(), text.size());
            for (std::size_t i = 0; i < text.size(); ++i) {
                // An offset is the length of the text before the character plus one character gap,
                // except for the first, which starts at 0. For "DL1ABC/P" the "L" follows a "D" of
                // 7 units, so it starts at 10.
                const std::int64_t units = unitsOf(morseTiming(text.substr(0, i), false)) + (i >= 1 ? 3 : 0);
                // Rounding to whole microseconds happens once, on the total, so errors do not add
                // up over a long text: 4 units at 23 WPM are 208,696 us.
                EXPECT_EQ(offsets[i].count(), std::llround(units * 1'200'000.0 / wpm)) << text << " @" << i;
            }
        }
    }
}

TEST(MorseCharacterOffsets, RefusesBadSpeedsAndUnkeyableTexts) {
    // The range here is 10 to 40 WPM, narrower than the 5 to 50 that morsePcm takes.
    for (int wpm : {9, 41}) EXPECT_EQ(argumentErrorOf([&] { morseCharacterOffsets("AB", wpm); }), "wpm") << wpm;
    // The unsupported character is the last one, which is in no prefix.
    EXPECT_THROW(morseCharacterOffsets("AB-", 20), FormatError);
    EXPECT_THROW(morseCharacterOffsets("-", 20), FormatError);
}
