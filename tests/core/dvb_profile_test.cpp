/*
 * Checks the DVB encoding profiles: their order and sizes, how stored names resolve, how the video
 * bit rate is found and how it is shown. A profile either has a fixed rate or is automatic, and
 * then its rate is worked out from the multiplex rate and the picture height. The bit rate tests
 * therefore pair profiles with several multiplex rates, and the label tests expect the same
 * results in kbps. Availability is separate and depends on hardware probes or on a set of verified
 * profiles.
 */
#include "core/dvb_profile.h"

#include "dvb/dvb_tx_config.h"

#include <gtest/gtest.h>

#include <limits>

using namespace telvor;

TEST(DvbProfile, ThirtyTwoProfilesInOrder) {
    const auto all = DvbProfile::values();
    // The reads at 6 and 17 below need the full list, so a wrong size stops the test here.
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(all.front().name(), "software480");
    EXPECT_EQ(all[6].name(), "nvidiaObs");
    EXPECT_EQ(all[17].name(), "softwareAuto480");
    EXPECT_EQ(all.back().name(), "intelQsvAuto1080");
    EXPECT_EQ(DvbProfile(DvbProfile::amdAuto720).toString(), "DvbProfile.amdAuto720");
    for (DvbProfile p : all) {
        SCOPED_TRACE(p.toString());
        // Every name reads back as itself, and the first 17 are the fixed-rate ones.
        EXPECT_EQ(DvbProfile::fromName(p.name()), p);
        // With 32 profiles and the automatic ones starting at 17, the last 15 are automatic. A
        // fixed profile added after them would break this split.
        EXPECT_EQ(p.automatic(), p.index() >= 17);
        EXPECT_TRUE(p.height() == 480 || p.height() == 720 || p.height() == 1080);
        // nvidiaObs is the odd one out: 852 wide instead of the 854 of other 480-line profiles,
        // and the one profile with a B-frame.
        EXPECT_EQ(p.width(),
                  p.height() == 480 ? (p == DvbProfile::nvidiaObs ? 852 : 854) : (p.height() == 720 ? 1280 : 1920));
        EXPECT_EQ(p.bFrames(), p == DvbProfile::nvidiaObs ? 1 : 0);
        // An empty bitrate() does not mean automatic: software480 has none here, yet its
        // videoBitrate() is a fixed 825,000.
        EXPECT_EQ(p.bitrate().has_value(), p == DvbProfile::nvidiaObs || p == DvbProfile::nvidia720Lite);
    }
}

TEST(DvbProfile, EncoderFamiliesAndLabels) {
    struct Case {
        DvbProfile profile;
        DvbEncoder encoder;
        std::string_view label;
    };
    for (const Case& c : {
             Case{DvbProfile::software720, DvbEncoder::software, "Software (x264) - 720p / 1,650 kbps"},
             Case{DvbProfile::nvidiaObs, DvbEncoder::nvenc, "NVIDIA NVENC - OBS match 852x480 / 1,600 kbps"},
             Case{DvbProfile::nvidia720Lite, DvbEncoder::nvenc, "NVIDIA NVENC - 720p / 1,300 kbps"},
             Case{DvbProfile::amd1080, DvbEncoder::amf, "AMD AMF - 1080p / 1,650 kbps"},
             Case{DvbProfile::intelVaapi480, DvbEncoder::vaapi, "Intel/AMD VA-API - 480p / 825 kbps"},
             Case{DvbProfile::intelQsv1080, DvbEncoder::qsv, "Intel Quick Sync - 1080p / 1,650 kbps"},
             Case{DvbProfile::intelVaapiAuto720, DvbEncoder::vaapi, "Intel/AMD VA-API - 720p / auto"},
             Case{DvbProfile::intelQsvAuto480, DvbEncoder::qsv, "Intel Quick Sync - 480p / auto"},
         }) {
        SCOPED_TRACE(c.profile.toString());
        EXPECT_EQ(c.profile.encoder(), c.encoder);
        EXPECT_EQ(c.profile.label(), c.label);
    }
}

TEST(DvbProfile, StoredNames) {
    struct Case {
        std::optional<std::string_view> name;
        DvbProfile expected;
    };
    // Some names that are not current profiles still resolve: "nvidia" gives nvidiaObs and
    // "nvidia540" gives nvidia480. Removing those mappings would send such stored settings to
    // software480, where unknown, empty and absent names end.
    for (const Case& c : {
             Case{"nvidia", DvbProfile::nvidiaObs},
             Case{"nvidia540", DvbProfile::nvidia480},
             Case{"conservative", DvbProfile::software480},
             Case{"enhanced", DvbProfile::software480},
             Case{"NVIDIA720", DvbProfile::software480},
             Case{"nvidia720 ", DvbProfile::software480},
             Case{"", DvbProfile::software480},
             Case{std::nullopt, DvbProfile::software480},
             Case{"amdAuto1080", DvbProfile::amdAuto1080},
         }) {
        SCOPED_TRACE(std::string(c.name.value_or("<absent>")));
        EXPECT_EQ(DvbProfile::fromName(c.name), c.expected);
    }
}

// Ties the constant to the rate that the default transmitter settings produce. If the settings
// change alone, rates and labels based on the constant no longer describe the default channel.
TEST(DvbProfile, DefaultMuxRateIsTheDefaultChannels) {
    EXPECT_EQ(DvbTxConfig::defaults().muxrateBps(), defaultMuxRateBps);
}

TEST(DvbProfile, AutomaticBitRate) {
    struct Case {
        int height;
        std::int64_t mux;
        int expected;
    };
    // The result is held between a floor of 200,000 and a ceiling set by height: 4, 6 or 8 million
    // for 480, 720 and 1080. At 1080 and 20,000,000 the formula gives about 17.7 million, so the
    // ceiling applies; a multiplex rate of 0 gives a negative value, so the floor does. The int64
    // extremes must end at the same limits, although subtracting 32,000 from the smallest one does
    // not fit in 64 bits.
    for (const Case& c : {
             Case{480, defaultMuxRateBps, 830'000},
             Case{720, defaultMuxRateBps, 1'250'000},
             Case{1080, defaultMuxRateBps, 1'670'000},
             Case{480, 0, 200'000},
             Case{1080, 0, 200'000},
             Case{1080, 20'000'000, 8'000'000},
             Case{720, 20'000'000, 6'000'000},
             Case{480, 20'000'000, 4'000'000},
             Case{1080, std::numeric_limits<std::int64_t>::max(), 8'000'000},
             Case{480, std::numeric_limits<std::int64_t>::min(), 200'000},
             // Not a multiple of 10,000 before the last step: (1,000,000 - 32,000) / 1.12 - 96,000 = 768,285.7...
             Case{1080, 1'000'000, 760'000},
         }) {
        SCOPED_TRACE(std::to_string(c.height) + " @ " + std::to_string(c.mux));
        EXPECT_EQ(DvbProfile::autoVideoBitrate(c.height, c.mux), c.expected);
    }
}

TEST(DvbProfile, VideoBitRateFixedOrFromTheMuxRate) {
    struct Case {
        DvbProfile profile;
        int atDefault;
        std::int64_t mux;
        int atMux;
    };
    // Fixed profiles ignore the multiplex rate even when it is 0, where nvidiaObs keeps 1,600,000
    // while nvidiaAuto720 drops to the 200,000 floor.
    for (const Case& c : {
             Case{DvbProfile::nvidiaObs, 1'600'000, 20'000'000, 1'600'000},
             Case{DvbProfile::nvidiaObs, 1'600'000, 0, 1'600'000},
             Case{DvbProfile::nvidia720Lite, 1'300'000, 20'000'000, 1'300'000},
             Case{DvbProfile::software480, 825'000, 20'000'000, 825'000},
             Case{DvbProfile::amd1080, 1'650'000, 0, 1'650'000},
             Case{DvbProfile::intelQsv720, 1'650'000, 20'000'000, 1'650'000},
             Case{DvbProfile::softwareAuto480, 830'000, 20'000'000, 4'000'000},
             Case{DvbProfile::nvidiaAuto720, 1'250'000, 0, 200'000},
             Case{DvbProfile::intelQsvAuto1080, 1'670'000, 20'000'000, 8'000'000},
         }) {
        SCOPED_TRACE(c.profile.toString());
        EXPECT_EQ(c.profile.videoBitrate(), c.atDefault);
        EXPECT_EQ(c.profile.videoBitrateFor(c.mux), c.atMux);
        // Calling videoBitrate() without a rate must equal asking for the default multiplex rate,
        // for fixed and automatic profiles alike.
        EXPECT_EQ(c.profile.videoBitrateFor(defaultMuxRateBps), c.atDefault);
    }
}

TEST(DvbProfile, DisplayLabels) {
    struct Case {
        DvbProfile profile;
        bool hevc;
        std::int64_t mux;
        std::string expected;
    };
    // HEVC changes the name for software alone, from x264 to x265; the hardware names stay. An
    // automatic profile adds its computed rate in brackets, so nvidiaAuto1080 at 20,000,000 shows
    // the capped 8,000 kbps, while a fixed label stays the same at that multiplex rate.
    for (const Case& c : {
             Case{DvbProfile::softwareAuto720, false, defaultMuxRateBps, "Software (x264) - 720p / auto (1,250 kbps)"},
             Case{DvbProfile::softwareAuto720, true, defaultMuxRateBps, "Software (x265) - 720p / auto (1,250 kbps)"},
             Case{DvbProfile::nvidia720, true, defaultMuxRateBps, "NVIDIA NVENC - 720p / 1,650 kbps"},
             Case{DvbProfile::software720, true, defaultMuxRateBps, "Software (x265) - 720p / 1,650 kbps"},
             Case{DvbProfile::software720, false, 20'000'000, "Software (x264) - 720p / 1,650 kbps"},
             Case{DvbProfile::amdAuto480, false, defaultMuxRateBps, "AMD AMF - 480p / auto (830 kbps)"},
             Case{DvbProfile::nvidiaAuto1080, true, 20'000'000, "NVIDIA NVENC - 1080p / auto (8,000 kbps)"},
         }) {
        SCOPED_TRACE(c.profile.toString());
        EXPECT_EQ(c.profile.displayLabel(c.hevc, c.mux), c.expected);
    }
}

TEST(DvbProfile, ThousandsSeparator) {
    struct Case {
        std::int64_t value;
        std::string expected;
    };
    // The minus sign must not count as a digit when grouping: -123 has three digits and gets no
    // comma, where counting the sign would give "-,123".
    for (const Case& c :
         {Case{0, "0"}, Case{830, "830"}, Case{1250, "1,250"}, Case{1670, "1,670"}, Case{999'999, "999,999"},
          Case{1'234'567, "1,234,567"}, Case{-1234, "-1,234"}, Case{-123, "-123"},
          Case{std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"}}) {
        EXPECT_EQ(DvbProfile::thousands(c.value), c.expected);
    }
}

TEST(DvbProfile, AvailabilityByEncoderFamily) {
    const std::set<DvbProfile> none;
    const std::set<DvbProfile> verified{DvbProfile::intelQsv720};
    // Intel profiles ignore both probes and need to be in the verified set. This holds for VA-API
    // too, although its label also names AMD.
    EXPECT_FALSE(dvbProfileAvailable(DvbProfile::intelQsv720, true, none, true));
    EXPECT_FALSE(dvbProfileAvailable(DvbProfile::intelVaapiAuto480, true, none, true));
    EXPECT_TRUE(dvbProfileAvailable(DvbProfile::intelQsv720, false, verified, false));
    // Verification is per profile, not per encoder: intelQsv720 in the set does not enable
    // intelQsv1080.
    EXPECT_FALSE(dvbProfileAvailable(DvbProfile::intelQsv1080, true, verified, true));
    for (bool amd : {false, true}) {
        for (bool nvidia : {false, true}) {
            EXPECT_TRUE(dvbProfileAvailable(DvbProfile::softwareAuto1080, amd, none, nvidia));
            EXPECT_EQ(dvbProfileAvailable(DvbProfile::nvidiaObs, amd, none, nvidia), nvidia);
            EXPECT_EQ(dvbProfileAvailable(DvbProfile::amdAuto720, amd, none, nvidia), amd);
        }
    }
}
