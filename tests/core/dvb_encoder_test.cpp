/*
 * Checks which encoders the repeater accepts, when each is available and how the quality menu
 * describes it. Software is the common fallback: unusable stored names resolve to it, and it needs
 * no hardware probe.
 */
#include "core/dvb_encoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace telvor;

TEST(RepeaterEncoder, FromStoredName) {
    struct Case {
        std::optional<std::string_view> name;
        DvbEncoder expected;
    };
    // The match is exact, so a different case or a stray space loses the stored choice.
    for (const Case& c :
         {Case{"software", DvbEncoder::software}, Case{"nvenc", DvbEncoder::nvenc}, Case{"amf", DvbEncoder::amf},
          Case{"qsv", DvbEncoder::software}, Case{"vaapi", DvbEncoder::software}, Case{"NVENC", DvbEncoder::software},
          Case{" amf", DvbEncoder::software}, Case{std::nullopt, DvbEncoder::software}}) {
        SCOPED_TRACE(std::string(c.name.value_or("<absent>")));
        EXPECT_EQ(repeaterEncoderFromName(c.name), c.expected);
    }
}

TEST(RepeaterEncoder, AvailabilityFollowsTheProbes) {
    for (bool amd : {false, true}) {
        // All four probe combinations run, so neither vaapi nor qsv can be switched on by any of
        // them.
        for (bool nvidia : {false, true}) {
            EXPECT_TRUE(repeaterEncoderAvailable(DvbEncoder::software, amd, nvidia));
            EXPECT_EQ(repeaterEncoderAvailable(DvbEncoder::nvenc, amd, nvidia), nvidia);
            EXPECT_EQ(repeaterEncoderAvailable(DvbEncoder::amf, amd, nvidia), amd);
            EXPECT_FALSE(repeaterEncoderAvailable(DvbEncoder::vaapi, amd, nvidia));
            EXPECT_FALSE(repeaterEncoderAvailable(DvbEncoder::qsv, amd, nvidia));
        }
    }
}

TEST(RepeaterEncoder, QualityMenuLabels) {
    EXPECT_EQ(repeaterQualityLabel(Quality::low, DvbEncoder::software), "Software (x264) - LOW  854 x 480 / 800 Kbps");
    // The label shows the rate divided by 1000 without a separator: 2,500,000 bits per second
    // reads "2500 Kbps".
    EXPECT_EQ(repeaterQualityLabel(Quality::high, DvbEncoder::nvenc), "NVIDIA NVENC - HIGH  1920 x 1080 / 2500 Kbps");
    EXPECT_EQ(repeaterQualityLabel(Quality::medium, DvbEncoder::amf), "AMD AMF - MEDIUM  1280 x 720 / 1500 Kbps");
    EXPECT_EQ(repeaterQualityLabel(Quality::medium, DvbEncoder::qsv),
              "Software (x264) - MEDIUM  1280 x 720 / 1500 Kbps");
}
