// Matching the stored speaker name against the names the media player reports.
#include "media/speaker_button.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

TEST(MatchSpeaker, ExactMatchesWinThenTheFirstPartialOne) {
    struct Case {
        const char* name;
        QString wanted;
        std::vector<QString> names;
        std::optional<QString> match;
    };
    const std::vector<Case> cases = {
        {"exact beats an earlier partial",
         "  Headset ",
         {"Speakers (Realtek)", "Headset Earphone", "headset"},
         "headset"},
        {"first partial, wanted contains it",
         "Speakers (USB Audio)",
         {"Speakers", "Speakers (USB Audio) 2"},
         "Speakers"},
        {"partial, it contains wanted", "usb", {"Built-in Audio", "USB Audio Device"}, "USB Audio Device"},
        {"returned as listed, untrimmed", "hdmi", {" HDMI "}, " HDMI "},
        {"empty wanted", "", {"Speakers"}, std::nullopt},
        {"blank wanted", "   ", {"Speakers", "  "}, std::nullopt},
        {"blank listed names never match partially", "Speakers", {"", "   "}, std::nullopt},
        {"nothing alike", "Headset", {"Speakers", "HDMI"}, std::nullopt},
        {"no names", "Headset", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchSpeaker(c.wanted, c.names), c.match);
    }
}

}  // namespace
}  // namespace telvor
