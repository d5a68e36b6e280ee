/*
 * Checks the stored settings for receiving DVB from IQ samples, along with the two text checks
 * applied to rtl_tcp addresses and on-air names. Settings arrive by two routes that the tests keep
 * apart. Through read() they pass DvbIqReceive::fromJson, which quietly replaces an unusable value
 * by its default; through make() they reach the constructor, which accepts them as they are, so
 * that validate() can be shown out-of-range numbers and refuse them with a message. The tests are
 * mostly tables whose rows stand alone, with a label on each comparison to tell which row failed.
 */
#include "dvb/dvb_iq_receive.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

using namespace telvor;

namespace {

// NaN is unequal even to itself and fails every ordered comparison, so a range check written as
// "below the minimum or above the maximum" would let it through. The tables below use it to pin
// that validate() refuses it.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Text that does not parse is recorded as a failure, yet the function goes on with an empty Json
// value, so a typing error in one row does not end the whole table.
DvbIqReceive read(const char* text) {
    const auto value = parseJson(text);
    EXPECT_TRUE(value) << text;
    return DvbIqReceive::fromJson(value.value_or(Json()));
}

// Fixes the eight-bit flag to false and leaves the board input unset. Cases about either of those
// call the full constructor or copyWith() instead.
DvbIqReceive make(DvbRxSource source, double frequency, double bandwidth, std::optional<double> gain = std::nullopt,
                  std::string rtlDevice = "", std::string rtlTcp = "") {
    return DvbIqReceive(source, frequency, bandwidth, gain, std::move(rtlDevice), std::move(rtlTcp), false,
                        std::nullopt);
}

// The message validate() raises, or "" when it passes.
std::string validationMessage(const DvbIqReceive& config) {
    // Only FormatError is turned into text. Another exception type leaves this function and fails
    // the test, so validate() is also held to the kind of error it raises.
    try {
        config.validate();
        return "";
    } catch (const FormatError& e) {
        return e.message();
    }
}

}  // namespace

TEST(DvbRxSource, NamesLabelsAndFallback) {
    EXPECT_EQ(DvbRxSource::fromName("rtlTcp"), DvbRxSource::rtlTcp);
    // Names are matched with their case: "RtlTcp" is not "rtlTcp" and yields automatic, the same
    // as a missing name, without an error.
    EXPECT_EQ(DvbRxSource::fromName("RtlTcp"), DvbRxSource::automatic);
    EXPECT_EQ(DvbRxSource::fromName(std::nullopt), DvbRxSource::automatic);
    EXPECT_EQ(DvbRxSource(DvbRxSource::boardIq).toString(), "DvbRxSource.boardIq");
    std::vector<std::string_view> labels;
    // Collected in the order of values(), so the comparison pins the order of the sources as well
    // as their wording.
    for (auto source : DvbRxSource::values()) labels.push_back(source.label());
    EXPECT_EQ(labels, (std::vector<std::string_view>{"SDR Transmitter", "Board IQ, demodulated in this app (Pluto+)",
                                                     "RTL-SDR on USB", "RTL-SDR on an rtl_tcp server"}));
}

TEST(DvbIqReceiveJson, ReadsAcceptedValuesAndWritesThemBack) {
    const auto config =
        read(R"({"source": "rtlTcp", "freq_mhz": 437, "bw_mhz": 2, "gain_db": 40.5, "rtl_tcp": "10.0.0.5:7373"})");
    EXPECT_EQ(config, DvbIqReceive(DvbRxSource::rtlTcp, 437.0, 2.0, 40.5, "", "10.0.0.5:7373", false, std::nullopt));
    // The whole numbers 437 and 2 come back as 437.0 and 2.0, and unset values are still written,
    // as "" or null, so the output has the same keys whatever was read.
    EXPECT_EQ(dumpJson(config.toJson()),
              R"({"source":"rtlTcp","freq_mhz":437.0,"bw_mhz":2.0,"gain_db":40.5,"rtl_device":"",)"
              R"("rtl_tcp":"10.0.0.5:7373","eight_bit":false,"rf_port":null})");
    // Apart from the rtl_tcp address, each field here differs from its default. A key lost on
    // writing or reading would fall back to the default and break the equality.
    const DvbIqReceive full(DvbRxSource::rtlSdr, 1296.5, 1.7, 0.0, "00000001", "", true, 2);
    EXPECT_EQ(DvbIqReceive::fromJson(*parseJson(dumpJson(full.toJson()))), full);
    EXPECT_EQ(DvbIqReceive::fromJson(DvbIqReceive::defaults().toJson()), DvbIqReceive::defaults());
}

TEST(DvbIqReceiveJson, EachKeyFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        DvbIqReceive expected;
    };
    const auto d = DvbIqReceive::defaults();
    // The rows sit on both sides of the limits: 23.9 MHz falls back to 1255 while 24 is kept. A
    // gain of 0 is a real setting, distinct from no gain. For rf_port, 2.0 counts as the whole
    // number 2, but 1.5, 0, 3 and the string "2" leave it unset. Roots that are not objects, such
    // as an array or null, give the plain defaults.
    const Case cases[] = {
        {R"({})", d},
        {R"({"source": "RTLSDR"})", d},
        {R"({"source": 2})", d},
        {R"({"source": "boardIq"})", make(DvbRxSource::boardIq, 1255.0, 6.0)},
        {R"({"freq_mhz": 23.9})", d},
        {R"({"freq_mhz": 24})", make(DvbRxSource::automatic, 24.0, 6.0)},
        {R"({"freq_mhz": 6000.5})", d},
        {R"({"freq_mhz": 1e300})", d},
        {R"({"freq_mhz": "437"})", d},
        {R"({"bw_mhz": 2.5})", d},
        {R"({"bw_mhz": 1.7})", make(DvbRxSource::automatic, 1255.0, 1.7)},
        {R"({"gain_db": -1})", d},
        {R"({"gain_db": 80.5})", d},
        {R"({"gain_db": 0})", make(DvbRxSource::automatic, 1255.0, 6.0, 0.0)},
        {R"({"gain_db": "40"})", d},
        {R"({"gain_db": null})", d},
        {R"({"rtl_device": 3, "rtl_tcp": false})", d},
        {R"({"eight_bit": 1})", d},
        {R"({"eight_bit": true})",
         DvbIqReceive(DvbRxSource::automatic, 1255.0, 6.0, std::nullopt, "", "", true, std::nullopt)},
        {R"({"rf_port": 3})", d},
        {R"({"rf_port": 0})", d},
        {R"({"rf_port": 1.5})", d},
        {R"({"rf_port": "2"})", d},
        {R"({"rf_port": 2.0})", d.copyWith(2)},
        {R"({"rf_port": 1})", d.copyWith(1)},
        {R"([1255.0, 6.0])", d},
        {R"(null)", d},
        {R"(7)", d},
    };
    // Compares the complete object, so a bad value that disturbed a neighbouring field would show
    // too.
    for (const auto& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
}

TEST(DvbIqReceive, CopyWithSetsOnlyTheBoardInput) {
    const auto base = make(DvbRxSource::rtlSdr, 437.0, 2.0, 12.0, "1");
    const auto copy = base.copyWith(2);
    EXPECT_EQ(copy.rfPort(), 2);
    // Copying the copy replaces input 2 by 1 and must carry over the source, tuning, gain and
    // device name.
    EXPECT_EQ(copy.copyWith(1), DvbIqReceive(DvbRxSource::rtlSdr, 437.0, 2.0, 12.0, "1", "", false, 1));
    EXPECT_EQ(base.rfPort(), std::nullopt);
}

TEST(DvbIqReceive, EqualityAndHashAgree) {
    const auto d = DvbIqReceive::defaults();
    EXPECT_EQ(d, DvbIqReceive());
    // The two objects are built alike, but their NaN frequencies keep them unequal.
    EXPECT_NE(make(DvbRxSource::automatic, notANumber, 6.0), make(DvbRxSource::automatic, notANumber, 6.0));
    EXPECT_NE(d, d.copyWith(1));
    EXPECT_NE(make(DvbRxSource::automatic, 1255.0, 6.0, 0.0), d);
    // Five entries collapse to three: the defaults appear twice and input 1 twice. That needs
    // equal objects to have equal hashes.
    std::unordered_set<DvbIqReceive> set{d, DvbIqReceive(), d.copyWith(1), d.copyWith(1), d.copyWith(2)};
    EXPECT_EQ(set.size(), 3u);
}

TEST(DvbIqReceive, ValidateNamesTheFirstProblem) {
    const std::string frequency = "Enter a DVB receive frequency between 24 and 6000 MHz.";
    const std::string bandwidth = "Choose a DVB receive bandwidth.";
    const std::string gain = "Enter a receive gain between 0 and 80 dB, or leave it empty.";
    const std::string rate =
        "An RTL-SDR samples at most about 2.4 Msps, so it can receive DVB-T channels up to 2 MHz wide.";
    const std::string tuning = "An RTL-SDR tunes up to about 1766 MHz.";
    const std::string selector = "The RTL-SDR name cannot contain commas or spaces.";
    const std::string address = "Enter the rtl_tcp server as host or host:port.";
    struct Case {
        DvbIqReceive config;
        std::string message;
    };
    // The sample rate and tuning limits bind only the two RTL-SDR sources: 2400 MHz at 8 MHz
    // passes for automatic and boardIq. Text fields that the source does not use go unchecked,
    // hence the boardIq row with "a b". The literal with the no-break space is split in two
    // because the d of "dongle" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {DvbIqReceive::defaults(), ""},
        {make(DvbRxSource::automatic, 23.9, 6.0), frequency},
        {make(DvbRxSource::automatic, notANumber, 6.0), frequency},
        {make(DvbRxSource::automatic, std::numeric_limits<double>::infinity(), 6.0), frequency},
        {make(DvbRxSource::automatic, 6000.0, 6.0), ""},
        {make(DvbRxSource::automatic, 437.0, 2.5), bandwidth},
        {make(DvbRxSource::automatic, 437.0, notANumber), bandwidth},
        {make(DvbRxSource::automatic, 437.0, 2.0, -0.5), gain},
        {make(DvbRxSource::automatic, 437.0, 2.0, notANumber), gain},
        {make(DvbRxSource::automatic, 437.0, 2.0, 80.0), ""},
        {make(DvbRxSource::rtlSdr, 1766.0, 2.0), ""},
        {make(DvbRxSource::rtlSdr, 1766.0, 3.0), rate},
        {make(DvbRxSource::rtlSdr, 1766.5, 2.0), tuning},
        {make(DvbRxSource::rtlTcp, 1766.0, 8.0, std::nullopt, "", "host"), rate},
        {make(DvbRxSource::automatic, 2400.0, 8.0), ""},
        {make(DvbRxSource::boardIq, 2400.0, 8.0, std::nullopt, "a b", "bad address"), ""},
        {make(DvbRxSource::rtlSdr, 437.0, 2.0, std::nullopt, "  00000001  "), ""},
        {make(DvbRxSource::rtlSdr, 437.0, 2.0, std::nullopt, "0,1"), selector},
        {make(DvbRxSource::rtlSdr, 437.0, 2.0, std::nullopt, "0;1"), selector},
        {make(DvbRxSource::rtlSdr, 437.0, 2.0, std::nullopt, "my dongle"), selector},
        {make(DvbRxSource::rtlSdr, 437.0, 2.0, std::nullopt,
              "my\xC2\xA0"
              "dongle"),
         selector},
        {make(DvbRxSource::rtlTcp, 437.0, 2.0, std::nullopt, "", "10.0.0.5:7373"), ""},
        {make(DvbRxSource::rtlTcp, 437.0, 2.0, std::nullopt, "", ""), address},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validationMessage(c.config), c.message) << dumpJson(c.config.toJson());
    }
}

TEST(RtlTcpAddress, HostAndOptionalPort) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, int>> parsed;
    };
    // A missing port means 1234, but a colon with nothing after it is refused. Ports run from 1 to
    // 65535, and the twenty-digit one exceeds 64 bits, so it must be refused and not wrap into
    // range. IPv6 literals are refused, with or without brackets.
    const Case cases[] = {
        {"10.0.0.5:7373", std::pair<std::string, int>{"10.0.0.5", 7373}},
        {"sdr.local", std::pair<std::string, int>{"sdr.local", 1234}},
        {"  sdr.local:1  ", std::pair<std::string, int>{"sdr.local", 1}},
        {"sdr.local:65535", std::pair<std::string, int>{"sdr.local", 65535}},
        {"sdr.local:", std::nullopt},
        {"sdr.local:0", std::nullopt},
        {"sdr.local:65536", std::nullopt},
        {"sdr.local:99999999999999999999", std::nullopt},
        {"sdr.local:-1", std::nullopt},
        {"sdr.local:12a", std::nullopt},
        {"[::1]:1234", std::nullopt},
        {"::1", std::nullopt},
        {"sdr local:1234", std::nullopt},
        {"sdr,local", std::nullopt},
        {"sdr;local", std::nullopt},
        {"http://sdr.local", std::nullopt},
        {"sdr/local", std::nullopt},
        {":1234", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty expectation means the text must raise FormatError. The failure after the call
        // is reached only when the text was accepted.
        if (c.parsed) {
            EXPECT_EQ(parseRtlTcp(c.text), *c.parsed) << c.text;
        } else {
            try {
                parseRtlTcp(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const FormatError& e) {
                EXPECT_EQ(e.message(), "Enter the rtl_tcp server as host or host:port.") << c.text;
            }
        }
    }
}

TEST(OnAirArgument, RefusesSeparatorsInsideButNotAround) {
    // An empty name passes, and so do a space before and a tab after one.
    EXPECT_NO_THROW(checkOnAirArgument("", "board"));
    EXPECT_NO_THROW(checkOnAirArgument(" 192.168.2.1\t", "board"));
    try {
        checkOnAirArgument("192.168.2.1,x", "board");
        ADD_FAILURE();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "The board name cannot contain commas or spaces.");
    }
    // A line break inside the name counts as a separator just as a space does.
    EXPECT_THROW(checkOnAirArgument("a\nb", "RTL-SDR"), FormatError);
}
