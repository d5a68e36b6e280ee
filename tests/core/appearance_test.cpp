/*
 * Checks how the appearance settings of the spectrum display and the callsign are stored as JSON,
 * read back and brought into range. Stored text passes through decode(), which must give a usable
 * record whatever it is handed: bad members fall back one by one, unreadable text gives all
 * defaults. Expected records are built from the defaults plus the members a case changes, so
 * altering a default affects many cases at once. Further tests cover the fixed texts and values of
 * the enumerations and the arithmetic that turns a bar height into segments.
 */
#include "core/appearance.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>

using namespace telvor;

namespace telvor {

// Failures print the record's JSON rather than its bytes.
void PrintTo(const SpectrumSettings& settings, std::ostream* out) { *out << settings.encode(); }
// Both overloads must stay in the namespace of the records, as GoogleTest finds them by
// argument-dependent lookup.
void PrintTo(const CallsignStyle& style, std::ostream* out) { *out << style.encode(); }

}  // namespace telvor

namespace {

SpectrumSettings decoded(const std::string& text) { return SpectrumSettings::decode(text); }

}  // namespace

TEST(AppearanceEnumerations, LabelsSizesColoursAndTextForms) {
    // The list is compared as a whole, so the order of values() is checked as well as the labels.
    std::vector<std::string_view> corners;
    for (auto c : SpectrumCorner::values()) corners.push_back(c.label());
    EXPECT_EQ(corners, (std::vector<std::string_view>{"Top left", "Top right", "Bottom left", "Bottom right"}));
    for (auto c : CallsignCorner::values()) {
        // Converts through the underlying value, so the two corner types must list the same
        // corners in the same order, not just the same set.
        EXPECT_EQ(c.label(), SpectrumCorner(c.value()).label());
        EXPECT_EQ(c.name(), SpectrumCorner(c.value()).name());
    }
    struct Size {
        CallsignSize size;
        std::string_view label;
        double fontSize;
    };
    for (const auto& s :
         {Size{CallsignSize::small, "Small", 24.0}, Size{CallsignSize::medium, "Medium", 36.0},
          Size{CallsignSize::large, "Large", 48.0}, Size{CallsignSize::extraLarge, "Extra large", 64.0}}) {
        EXPECT_EQ(s.size.label(), s.label);
        EXPECT_EQ(s.size.fontSize(), s.fontSize);
    }
    struct Colour {
        CallsignColor color;
        std::string_view label;
        std::uint32_t argb;
    };
    for (const auto& c :
         {Colour{CallsignColor::white, "White", 0xFFFFFFFF}, Colour{CallsignColor::yellow, "Yellow", 0xFFFFEB3B},
          Colour{CallsignColor::green, "Green", 0xFF49DCB1}, Colour{CallsignColor::cyan, "Cyan", 0xFF40C4FF},
          Colour{CallsignColor::orange, "Orange", 0xFFFF9800}, Colour{CallsignColor::red, "Red", 0xFFFF5252}}) {
        EXPECT_EQ(c.color.label(), c.label);
        EXPECT_EQ(c.color.color(), c.argb);
    }
    // The text form is the type and the member joined by a dot, unlike the stored form, which
    // holds the member's name alone.
    EXPECT_EQ(SpectrumCorner(SpectrumCorner::topLeft).toString(), "SpectrumCorner.topLeft");
    EXPECT_EQ(CallsignColor(CallsignColor::cyan).toString(), "CallsignColor.cyan");
}

TEST(SpectrumSettingsJson, UnreadableStoredValuesGiveTheDefaults) {
    const SpectrumSettings defaults;
    EXPECT_EQ(SpectrumSettings::decode(std::nullopt), defaults);
    // Covers text that does not parse as well as valid JSON that is not an object; both count as
    // unreadable.
    for (const char* text : {"[1, 2]", "not json", "", "null", "42", "{\"bars\": "}) {
        EXPECT_EQ(decoded(text), defaults) << text;
    }
    // Fixes the stored format to the byte: the order of the members, the colour as an unsigned
    // decimal (4294967295 is 0xFFFFFFFF) and a decimal point for fractional members even when
    // whole, as in 18.0.
    EXPECT_EQ(defaults.encode(),
              R"({"enabled":false,"corner":"topLeft","offsetX":48,"offsetY":48,"bars":24,"barWidth":10,"barGap":3,)"
              R"("height":80,"segmented":true,"segmentHeight":4,"segmentGap":2,"color":4294967295,"minHz":50,)"
              R"("maxHz":8000,"logScale":true,"sensitivityDb":18.0,"smoothing":0.8,"mirror":false})");
    EXPECT_EQ(decoded(defaults.encode()), defaults);
}

TEST(SpectrumSettingsJson, MembersAreReadByTypeAndNormalised) {
    struct Case {
        const char* json;
        SpectrumSettings expected;
    };
    // Starts from the defaults, so each case names only what differs and also checks that all
    // other members were left alone.
    const auto with = [](const std::function<void(SpectrumSettings&)>& change) {
        SpectrumSettings s;
        change(s);
        return s;
    };
    // A value of the wrong type leaves the default, while one of the right type but out of range
    // is moved to the nearest limit. Integer members refuse anything written as a fraction, even
    // 100.0, but fractional members accept a whole number such as 25.
    const Case cases[] = {
        {R"({"bars": 100, "barWidth": 20, "barGap": 3})", with([](SpectrumSettings& s) {
             // 100 bars are cut to 64. With a gap of 3 they would take 64 x 23 - 3 = 1469, too
             // wide for the picture, so the gap is given up; 64 x 20 = 1280 remains.
             s.bars = 64;
             s.barWidth = 20;
             s.barGap = 0;
         })},
        {R"({"bars": 64, "barWidth": 40, "barGap": 20})", with([](SpectrumSettings& s) {
             s.bars = 64;
             s.barWidth = 40;
             s.barGap = 0;
         })},
        {R"({"bars": 1, "barWidth": 0, "barGap": -4})", with([](SpectrumSettings& s) {
             s.bars = 4;
             s.barWidth = 1;
             s.barGap = 0;
         })},
        {R"({"minHz": 19995, "maxHz": 100})", with([](SpectrumSettings& s) {
             // The lower bound comes down to 19990 so that an upper one still fits above it, and
             // the upper bound, given below the lower, is raised to 20000.
             s.minHz = 19990;
             s.maxHz = 20000;
         })},
        {R"({"minHz": 5, "maxHz": 25000})", with([](SpectrumSettings& s) {
             s.minHz = 20;
             s.maxHz = 20000;
         })},
        {R"({"offsetX": 48.5})", SpectrumSettings()},
        {R"({"offsetX": 100.0})", SpectrumSettings()},
        {R"({"offsetX": "100"})", SpectrumSettings()},
        {R"({"offsetX": 1e300})", SpectrumSettings()},
        {R"({"offsetX": 99999999999, "offsetY": -99999999999})", with([](SpectrumSettings& s) {
             // Both numbers are beyond 32 bits, so they have to be limited before being narrowed;
             // otherwise they would wrap to some unrelated offset.
             s.offsetX = 1280;
             s.offsetY = 0;
         })},
        {R"({"height": 1000, "segmentHeight": 0, "segmentGap": 50})", with([](SpectrumSettings& s) {
             s.height = 360;
             s.segmentHeight = 1;
             s.segmentGap = 10;
         })},
        {R"({"sensitivityDb": 25})", with([](SpectrumSettings& s) { s.sensitivityDb = 25.0; })},
        {R"({"sensitivityDb": 1e300, "smoothing": -1e300})", with([](SpectrumSettings& s) {
             // 1e300 is a finite number and goes to the nearest limit here, yet the same value is
             // ignored for the integer member offsetX above.
             s.sensitivityDb = 40.0;
             s.smoothing = 0.0;
         })},
        {R"({"sensitivityDb": true, "smoothing": "0.5"})", SpectrumSettings()},
        {R"({"color": 4278255360})", with([](SpectrumSettings& s) { s.color = 0xFF00FF00; })},
        {R"({"color": 1099494915840})", with([](SpectrumSettings& s) { s.color = 0xFF00FF00; })},  // 0xFF_FF00FF00
        {R"({"color": -1})", with([](SpectrumSettings& s) { s.color = 0xFFFFFFFF; })},
        {R"({"color": 18446744073709551614})", with([](SpectrumSettings& s) { s.color = 0xFFFFFFFE; })},
        {R"({"color": 16777216.0})", SpectrumSettings()},
        {R"({"enabled": 1, "segmented": 0, "mirror": "true"})", SpectrumSettings()},
        {R"({"enabled": true, "segmented": false, "logScale": false, "mirror": true})", with([](SpectrumSettings& s) {
             s.enabled = true;
             s.segmented = false;
             s.logScale = false;
             s.mirror = true;
         })},
        {R"({"corner": "bottomRight"})", with([](SpectrumSettings& s) { s.corner = SpectrumCorner::bottomRight; })},
        {R"({"corner": "BottomRight"})", SpectrumSettings()},
        {R"({"corner": 3})", SpectrumSettings()},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.json), c.expected) << c.json;
}

TEST(SpectrumSettings, NormalisedCopiesLeaveTheOriginalAlone) {
    SpectrumSettings edited;
    edited.bars = 500;
    // Not-a-number and infinity have no nearest limit to go to, so they give the defaults 18.0 and
    // 0.8, unlike large finite values.
    edited.sensitivityDb = std::numeric_limits<double>::quiet_NaN();
    edited.smoothing = std::numeric_limits<double>::infinity();
    edited.color = -2;
    const auto fixed = edited.normalized();
    EXPECT_EQ(edited.bars, 500);
    EXPECT_EQ(fixed.bars, 64);
    EXPECT_EQ(fixed.barGap, 3);  // 64 x 13 - 3 = 829 fits the picture
    EXPECT_EQ(fixed.sensitivityDb, 18.0);
    EXPECT_EQ(fixed.smoothing, 0.8);
    EXPECT_EQ(fixed.color, 0xFFFFFFFE);
    // copy() normalises as well, so it is not a plain duplicate of an edited record.
    EXPECT_EQ(edited.copy(), fixed);
    EXPECT_EQ(fixed.normalized(), fixed);

    SpectrumSettings shared;
    shared.enabled = true;
    // Stands for another holder of the same record: assign() has to change the object in place,
    // and normalise what it takes over, for the holder to see the result.
    SpectrumSettings& holder = shared;
    shared.assign(edited);
    EXPECT_EQ(holder, fixed);
    shared.assign(SpectrumSettings());
    EXPECT_EQ(holder, SpectrumSettings());
}

TEST(SpectrumSettings, SegmentsAndRenderedHeight) {
    struct Case {
        int height;
        int segmentHeight;
        int segmentGap;
        bool segmented;
        bool mirror;
        // With mirror set this counts one half only, so the rendered height is twice that of the
        // half: 80 is halved to 40, giving 7 segments of 40 in all.
        int segments;
        int renderedHeight;
    };
    // The count is the height plus one gap, divided by segment plus gap and rounded, since the
    // last segment needs no gap after it. Whole segments may end above or below the height set: 16
    // with segments of 20 still draws one and so becomes 20.
    const Case cases[] = {
        {80, 4, 2, true, false, 14, 82},   // round(82 / 6) = 14; 14 x 6 - 2
        {80, 4, 2, true, true, 7, 80},     // h = 40: round(42 / 6) = 7; 2 x (7 x 6 - 2)
        {81, 4, 2, true, true, 7, 80},     // h = 81 / 2 = 40, the remainder dropped
        {80, 4, 2, false, false, 14, 80},  // solid bars are as high as set
        {16, 20, 10, true, false, 1, 20},  // round(26 / 30) = 1
        {19, 4, 1, true, false, 4, 19},    // round(20 / 5) = 4
        {21, 4, 3, true, false, 3, 18},    // round(24 / 7) = 3.43 -> 3
        {17, 4, 3, true, false, 3, 18},    // round(20 / 7) = 2.86 -> 3
        {18, 5, 2, true, false, 3, 19},    // round(20 / 7)
        {33, 4, 2, true, false, 6, 34},    // round(35 / 6) = 5.83 -> 6
        {25, 4, 1, true, false, 5, 24},    // round(26 / 5) = 5.2 -> 5
        {27, 4, 1, true, false, 6, 29},    // round(28 / 5) = 5.6 -> 6
        {13, 4, 1, true, false, 3, 14},    // round(14 / 5) = 2.8 -> 3
        {11, 3, 1, true, false, 3, 11},    // round(12 / 4) = 3
        {10, 3, 1, true, false, 3, 11},    // round(11 / 4) = 2.75 -> 3
        {9, 3, 1, true, false, 3, 11},     // round(10 / 4) = 2.5 -> 3, half away from zero
    };
    for (const auto& c : cases) {
        SpectrumSettings s;
        s.height = c.height;
        s.segmentHeight = c.segmentHeight;
        s.segmentGap = c.segmentGap;
        s.segmented = c.segmented;
        s.mirror = c.mirror;
        EXPECT_EQ(s.segments(), c.segments) << c.height << "/" << c.segmentHeight << "/" << c.segmentGap;
        EXPECT_EQ(s.renderedHeight(), c.renderedHeight) << c.height << "/" << c.segmentHeight << "/" << c.segmentGap;
    }
    // An edited record that was never normalised must not divide by zero or overflow.
    SpectrumSettings odd;
    odd.segmentHeight = 0;
    odd.segmentGap = 0;
    // Segment and gap add up to zero, so there is nothing to divide by; the count falls back to a
    // single segment.
    EXPECT_EQ(odd.segments(), 1);
    odd.segmentHeight = std::numeric_limits<int>::max();
    odd.segmentGap = std::numeric_limits<int>::max();
    odd.height = std::numeric_limits<int>::max();
    // Each sum is twice the largest int, so it needs a wider type. The quotient is 1, and one
    // segment plus gap minus the gap is the largest int again.
    EXPECT_EQ(odd.segments(), 1);
    EXPECT_EQ(odd.renderedHeight(), std::numeric_limits<int>::max());
}

TEST(CallsignStyleJson, EachMemberByExactName) {
    struct Case {
        std::optional<std::string> text;
        CallsignStyle expected;
    };
    const CallsignStyle d;
    // Each member falls back on its own: an unknown size leaves the corner and colour beside it in
    // force. Names must match in case, a number is not taken as a position in the list, and the
    // order in the text does not matter.
    const Case cases[] = {
        {std::nullopt, d},
        {"not json", d},
        {"[\"topLeft\"]", d},
        {"{}", d},
        {R"({"corner": "topRight", "size": "huge", "color": "cyan"})",
         CallsignStyle(CallsignCorner::topRight, CallsignSize::medium, CallsignColor::cyan)},
        {R"({"corner": "TopRight", "size": "extraLarge", "color": 3})",
         CallsignStyle(CallsignCorner::bottomLeft, CallsignSize::extraLarge, CallsignColor::white)},
        {R"({"color": "red", "corner": "bottomRight", "size": "small"})",
         CallsignStyle(CallsignCorner::bottomRight, CallsignSize::small, CallsignColor::red)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CallsignStyle::decode(c.text), c.expected) << c.text.value_or("(absent)");
    }
    // Spells out the defaults that the cases above rely on, so a changed default is reported here
    // by name.
    EXPECT_EQ(d, CallsignStyle(CallsignCorner::bottomLeft, CallsignSize::medium, CallsignColor::white));
    EXPECT_EQ(d.encode(), R"({"corner":"bottomLeft","size":"medium","color":"white"})");
    const CallsignStyle style(CallsignCorner::topLeft, CallsignSize::large, CallsignColor::green);
    EXPECT_EQ(CallsignStyle::decode(style.encode()), style);
    EXPECT_EQ(style.copy(), style);
}
