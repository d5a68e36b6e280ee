/*
 * Pins down how DvbTxConfig is read from JSON, written back, compared, hashed and turned into a
 * bit rate and display names. JSON text goes through parseJson and fromJson, and the result is
 * compared with a directly built config as a whole, so these tests lean on the operator== that
 * EqualityAndHashAgree examines. Range and list checks belong to fromJson: the constructor and
 * copyWith keep values it would reject, which is how the bit-rate tests obtain an unknown
 * constellation or a NaN bandwidth.
 */
#include "dvb/dvb_tx_config.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

using namespace telvor;

namespace {

// EXPECT_TRUE does not stop the test, so a text that fails to parse is reported by its content and
// reading goes on from a default Json instead of dereferencing an empty result.
DvbTxConfig readConfig(const char* text) {
    const auto value = parseJson(text);
    EXPECT_TRUE(value) << text;
    return DvbTxConfig::fromJson(value.value_or(Json()));
}

}  // namespace

TEST(DvbTxConfigJson, EachKeyFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        double frequency;
        double bandwidth;
        const char* fec;
        const char* gi;
        const char* modulation;
        int port;
    };
    // A rejected value gives the default, not the nearest limit: 69.99 and 6000.01 both become
    // 435.25, while the limits 70 and 6000 themselves are accepted. Bandwidth must be one of the
    // listed values, so 1.7 passes and 2.5 does not. Numbers may be written as integers or
    // decimals (port 2 or 2.0), but a quoted number counts as the wrong type. The last row sets
    // all six keys at once.
    const Case cases[] = {
        {R"({})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": 69.99})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": 6000.01})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": 70})", 70.0, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": 6000.0})", 6000.0, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": 1e300})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": "437"})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"bw_mhz": 2})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"bw_mhz": 2.5})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"bw_mhz": 1.7})", 435.25, 1.7, "2/3", "1/32", "QPSK", 1},
        {R"({"bw_mhz": 8})", 435.25, 8.0, "2/3", "1/32", "QPSK", 1},
        {R"({"bw_mhz": true})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"fec_rate": "2/3 "})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"fec_rate": "3/5"})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"fec_rate": "7/8"})", 435.25, 2.0, "7/8", "1/32", "QPSK", 1},
        {R"({"gi_str": "1/4"})", 435.25, 2.0, "2/3", "1/4", "QPSK", 1},
        {R"({"gi_str": "1/0"})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"gi_str": 4})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"modulation": "qpsk"})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"modulation": "64QAM"})", 435.25, 2.0, "2/3", "1/32", "64QAM", 1},
        {R"({"rf_port": 2})", 435.25, 2.0, "2/3", "1/32", "QPSK", 2},
        {R"({"rf_port": 2.0})", 435.25, 2.0, "2/3", "1/32", "QPSK", 2},
        {R"({"rf_port": "2"})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"rf_port": 3})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"rf_port": 0})", 435.25, 2.0, "2/3", "1/32", "QPSK", 1},
        {R"({"freq_mhz": 1255.5, "bw_mhz": 4, "fec_rate": "1/2", "gi_str": "1/8", "modulation": "16QAM",
             "rf_port": 2})",
         1255.5, 4.0, "1/2", "1/8", "16QAM", 2},
    };
    for (const auto& c : cases) {
        const auto config = readConfig(c.json);
        // Comparing the whole config also catches a bad key that disturbs its neighbours.
        EXPECT_EQ(config, DvbTxConfig(c.frequency, c.bandwidth, c.fec, c.gi, c.modulation, c.port)) << c.json;
    }
}

TEST(DvbTxConfigJson, NonObjectsGiveTheDefaults) {
    // These texts are all valid JSON, so readConfig passes them on and fromJson itself has to cope
    // with a non-object. The number in [435.25] must not be taken for a frequency by position.
    for (const char* text : {"[]", "[435.25]", "3", "null", "\"x\"", "true"}) {
        EXPECT_EQ(readConfig(text), DvbTxConfig::defaults()) << text;
    }
    EXPECT_EQ(DvbTxConfig(), DvbTxConfig::defaults());
}

TEST(DvbTxConfigJson, WritesSixKeysInOrderAndReadsBackEveryAcceptedValue) {
    // The comparison is on the exact text, so both the key order and the number format are fixed:
    // a whole bandwidth is written 2.0, not 2.
    EXPECT_EQ(dumpJson(DvbTxConfig::defaults().toJson()),
              R"({"freq_mhz":435.25,"bw_mhz":2.0,"fec_rate":"2/3","gi_str":"1/32","modulation":"QPSK","rf_port":1})");
    for (double bw : DvbTxConfig::bandwidths) {
        for (auto fec : DvbTxConfig::fecRates) {
            for (auto gi : DvbTxConfig::guardIntervals) {
                for (auto modulation : DvbTxConfig::modulations) {
                    for (int port : {1, 2}) {
                        // Adding the bandwidth to 70 varies the frequency from 71 to 78 MHz and
                        // keeps it inside the accepted range; outside it, fromJson would return
                        // 435.25 and the comparison would fail.
                        const DvbTxConfig config(70.0 + bw, bw, std::string(fec), std::string(gi),
                                                 std::string(modulation), port);
                        const auto back = DvbTxConfig::fromJson(*parseJson(dumpJson(config.toJson())));
                        // ASSERT rather than EXPECT ends the test at the first mismatch, which
                        // keeps one broken value from being reported for every combination in the
                        // nested loops.
                        ASSERT_EQ(back, config) << dumpJson(config.toJson());
                    }
                }
            }
        }
    }
}

TEST(DvbTxConfig, MuxRateMatchesTheReferenceRates) {
    struct Case {
        double bandwidth;
        const char* gi;
        const char* modulation;
        const char* fec;
        std::int64_t bps;
    };
    // Each rate can be checked by hand as bandwidth in MHz x 843,750 x bits per carrier x FEC x
    // 188/204 / (1 + guard interval), with the fraction dropped. For 8 MHz, 1/4, QPSK, 1/2:
    // 6,750,000 x 2 x 0.5 x 188/204 / 1.25 = 4,976,470.6, giving 4976470.
    const Case cases[] = {
        {2.0, "1/32", "QPSK", "2/3", 2010695},
        {8.0, "1/32", "64QAM", "7/8", 31668449},
        {8.0, "1/4", "QPSK", "1/2", 4976470},
        {1.7, "1/4", "16QAM", "3/4", 3172500},  // exact: must not round down to 3,172,499
        {2.0, "1/32", "8PSK", "2/3", 2010695},  // an unknown constellation counts as two bits per carrier
    };
    for (const auto& c : cases) {
        // The constructor takes FEC, guard interval, modulation, whereas the table lists guard
        // interval, modulation, FEC. All three are strings, so a swapped pair would still compile.
        const DvbTxConfig config(437.0, c.bandwidth, c.fec, c.gi, c.modulation, 1);
        EXPECT_EQ(config.muxrateBps(), c.bps) << c.bandwidth << " " << c.gi << " " << c.modulation << " " << c.fec;
    }
    // The defaults use 435.25 MHz and the first row 437 MHz, yet both give 2010695: the frequency
    // has no part in the rate.
    EXPECT_EQ(DvbTxConfig::defaults().muxrateBps(), 2010695);
}

TEST(DvbTxConfig, MuxRateRefusesWhatItCannotCompute) {
    const auto base = DvbTxConfig::defaults();
    // Each entry spoils one field of a config that otherwise computes. A well-formed fraction is
    // not enough, as 3/5 and 1/4096 show, and NaN needs care because it compares false with every
    // limit. An unknown modulation is missing here on purpose of the contract: it is computed as
    // two bits per carrier, not refused.
    const DvbTxConfig::Changes refused[] = {
        {.fecRate = "3/5"},
        {.fecRate = "2/0"},
        {.fecRate = ""},
        {.guardInterval = "1/0"},
        {.guardInterval = "1/4096"},
        {.guardInterval = "1/"},
        {.bandwidthMhz = 0.0},
        {.bandwidthMhz = -2.0},
        {.bandwidthMhz = std::numeric_limits<double>::quiet_NaN()},
        {.bandwidthMhz = std::numeric_limits<double>::infinity()},
    };
    for (const auto& changes : refused) {
        const auto config = base.copyWith(changes);
        EXPECT_THROW(config.muxrateBps(), FormatError) << dumpJson(config.toJson());
    }
}

TEST(DvbTxConfig, CopyWithChangesOnlyTheGivenFields) {
    const auto base = DvbTxConfig::defaults();
    EXPECT_EQ(base.copyWith({}), base);
    const auto moved = base.copyWith({.frequencyMhz = 437.0, .rfPort = 2});
    EXPECT_EQ(moved, DvbTxConfig(437.0, 2.0, "2/3", "1/32", "QPSK", 2));
    // copyWith returns a new config; the one it is called on keeps its frequency.
    EXPECT_EQ(base.frequencyMhz(), 435.25);
}

TEST(DvbTxConfig, EqualityAndHashAgree) {
    const auto base = DvbTxConfig::defaults();
    const auto nan = base.copyWith({.frequencyMhz = std::numeric_limits<double>::quiet_NaN()});
    // Equality follows the rules for double, so a config holding NaN differs even from itself and
    // could not be found again in a hash set.
    EXPECT_NE(nan, nan);
    EXPECT_EQ(base.copyWith({.bandwidthMhz = -0.0}), base.copyWith({.bandwidthMhz = 0.0}));
    // -0.0 and 0.0 compare equal but have different bit patterns. A hash over the raw bits would
    // give equal configs different hashes and break unordered containers.
    EXPECT_EQ(base.copyWith({.bandwidthMhz = -0.0}).hash(), base.copyWith({.bandwidthMhz = 0.0}).hash());
    // The third element equals the first, so the set keeps two.
    std::unordered_set<DvbTxConfig> set{base, base.copyWith({.rfPort = 2}), DvbTxConfig()};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(base, base.copyWith({.modulation = "16QAM"}));
}

TEST(DvbTxConfig, BandwidthNames) {
    struct Case {
        double mhz;
        const char* name;
    };
    // Names use only the digits needed and no exponent: 2.0 loses its decimals, 0.1 stays short,
    // and 1e21 is written out in full.
    const Case cases[] = {{1.0, "1 MHz"},
                          {1.7, "1.7 MHz"},
                          {2.0, "2 MHz"},
                          {8.0, "8 MHz"},
                          {2.25, "2.25 MHz"},
                          {0.1, "0.1 MHz"},
                          {1e21, "1000000000000000000000 MHz"}};
    for (const auto& c : cases) EXPECT_EQ(DvbTxConfig::bandwidthName(c.mhz), c.name) << c.mhz;
    std::vector<std::string> labels;
    for (double bw : DvbTxConfig::bandwidths) labels.push_back(DvbTxConfig::bandwidthName(bw));
    // This fixes the contents and the ascending order of the bandwidth list as well as its labels.
    EXPECT_EQ(labels, (std::vector<std::string>{"1 MHz", "1.7 MHz", "2 MHz", "3 MHz", "4 MHz", "5 MHz", "6 MHz",
                                                "7 MHz", "8 MHz"}));
}
