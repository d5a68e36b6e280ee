// onair-cli's telemetry lines, the command line the station builds, the device listing and the locator.
#include "dvb/iq_radio.h"
#include "dvb/onair_dvb_receiver.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// The cases vary the source, frequency, bandwidth and gain; the other constructor arguments stay
// empty, false or unset. An unset gain stands for automatic gain.
DvbIqReceive config(DvbRxSource source, double freq, double bw, std::optional<double> gain) {
    return DvbIqReceive(source, freq, bw, gain, "", "", false, std::nullopt);
}

}  // namespace

// An absent result means the line was not recognised as telemetry. A result whose SNR is absent
// means the line fitted, but its number could not be used.
TEST(OnAirTelemetryTest, ParsesTheTelemetryLine) {
    struct Case {
        const char* line;
        std::optional<OnAirTelemetry> expected;
    };
    // The TPS flag is true for the whole number 1, so "TPS 10" still parses but gives false. An
    // SNR of inf, nan, "--" or 1e400, which is beyond the range of a double, costs the SNR alone:
    // state and TPS are kept. A missing packets part, or parts in another order, costs the whole
    // result.
    const std::vector<Case> cases = {
        {"DVB-T state 2 (locked) | TPS 1 (8K 1/8) | data SNR 17.3 dB | packets 1234", OnAirTelemetry{2, true, 17.3}},
        {"t=3.2s DVB-T state 1 | TPS 0 | data SNR   -2.5 dB | packets 0", OnAirTelemetry{1, false, -2.5}},
        {"DVB-T state 2 | TPS 10 | data SNR 9 dB | packets 5", OnAirTelemetry{2, false, 9.0}},
        {"DVB-T state 2 | TPS 1 | data SNR inf dB | packets 5", OnAirTelemetry{2, true, std::nullopt}},
        {"DVB-T state 2 | TPS 1 | data SNR nan dB | packets 5", OnAirTelemetry{2, true, std::nullopt}},
        {"DVB-T state 2 | TPS 1 | data SNR -- dB | packets 5", OnAirTelemetry{2, true, std::nullopt}},
        {"DVB-T state 2 | TPS 1 | data SNR 1e400 dB | packets 5", OnAirTelemetry{2, true, std::nullopt}},
        // The state number must end at a word boundary; the whole form must be there.
        {"DVB-T state 2x | TPS 1 | data SNR 17 dB | packets 5", std::nullopt},
        {"dvb-t state 2 | TPS 1 | data SNR 17 dB | packets 5", std::nullopt},
        {"DVB-T state 2 | TPS 1 | data SNR 17 dB", std::nullopt},
        {"", std::nullopt},
        // Of several parts, the first state and the last TPS and SNR that still fit after it count.
        {"DVB-T state 1 | DVB-T state 2 | TPS 0 | TPS 1 | data SNR 3 dB | packets 1 | data SNR 4 dB | packets 2",
         OnAirTelemetry{1, true, 4.0}},
        {"DVB-T state x | DVB-T state 2 | TPS 1 | data SNR 5 dB | packets 1 | TPS 0", OnAirTelemetry{2, true, 5.0}},
        {"DVB-T state 2 | TPS 1x | data SNR 5 dB | packets 1 | data SNR 6 dB | packets", std::nullopt},
        {"| TPS 1 | data SNR 5 dB | packets 1 DVB-T state 2", std::nullopt},
        {"DVB-T state 2 | data SNR 5 dB | packets 1 | TPS 1", std::nullopt},
        {"DVB-T state 2 | TPS 1 | data SNR\t7.5 dB | packets 9", OnAirTelemetry{2, true, 7.5}},
        {"DVB-T state 2 | TPS 1 | data SNR 7.5  dB | packets 9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OnAirTelemetry::parse(c.line), c.expected) << c.line;
    // Lines far longer than real telemetry are not read at all, however they are made up.
    const std::string padded = "DVB-T state 2 | TPS 1 | data SNR 17 dB | packets 5" + std::string(2000, ' ');
    // The first 50 characters would parse on their own, with an SNR of 17 dB. The 2000 blanks
    // after them bring the line to 2050 characters, and that length alone makes the result absent.
    EXPECT_EQ(OnAirTelemetry::parse(padded), std::nullopt);
    // The start has 14 characters and each turn adds 8, so the loop ends after 121 turns at 982
    // characters. That gives many possible TPS parts with no SNR part to complete them.
    std::string repeated = "DVB-T state 2 ";
    while (repeated.size() < 980) repeated += "| TPS 1 ";
    EXPECT_EQ(OnAirTelemetry::parse(repeated), std::nullopt);
    // With the SNR and packets parts the line has 1009 characters and must still parse, so the
    // length limit lies somewhere from 1009 up to 2049.
    EXPECT_EQ(OnAirTelemetry::parse(repeated + "| data SNR 1 dB | packets 2"), (OnAirTelemetry{2, true, 1.0}));
}

TEST(OnAirArgumentsTest, CommandLines) {
    struct Case {
        const char* name;
        IqRadio radio;
        DvbIqReceive settings;
        QStringList expected;
    };
    // The lists are compared in order: radio options first, then standard, frequency, bandwidth,
    // gain if set, UDP target and duration. Whole numbers lose their fraction, so 1255.0 becomes
    // "1255". A gain of 0.0 still yields "--gain 0"; leaving the option out is reserved for an
    // unset gain. An empty dongle serial turns into the general name "rtlsdr".
    const std::vector<Case> cases = {
        {"first dongle, automatic gain",
         RtlUsbRadio{""},
         config(DvbRxSource::rtlSdr, 437.25, 2.0, std::nullopt),
         {"--device", "rtlsdr", "--standard", "dvbt", "--freq", "437.25", "--bw", "2", "--udp", "127.0.0.1:50000",
          "--secs", "1000000000"}},
        {"dongle by serial, trimmed",
         RtlUsbRadio{" 00000001 "},
         config(DvbRxSource::rtlSdr, 1255.0, 1.7, 35.5),
         {"--device", "00000001", "--standard", "dvbt", "--freq", "1255", "--bw", "1.7", "--gain", "35.5", "--udp",
          "127.0.0.1:50000", "--secs", "1000000000"}},
        {"board IQ, eight-bit, gain 20",
         PlutoIqRadio{"192.0.2.7", true},
         config(DvbRxSource::boardIq, 1255.0, 6.0, 20.0),
         {"--net-radio", "pluto,192.0.2.7,0", "--radio", "iqformat=cs8", "--standard", "dvbt", "--freq", "1255", "--bw",
          "6", "--gain", "20", "--udp", "127.0.0.1:50000", "--secs", "1000000000"}},
        {"board IQ, sixteen-bit",
         PlutoIqRadio{"pluto.local", false},
         config(DvbRxSource::boardIq, 1290.5, 8.0, std::nullopt),
         {"--net-radio", "pluto,pluto.local,0", "--standard", "dvbt", "--freq", "1290.5", "--bw", "8", "--udp",
          "127.0.0.1:50000", "--secs", "1000000000"}},
        {"rtl_tcp",
         RtlTcpRadio{"sdr.example", 7373},
         config(DvbRxSource::rtlTcp, 437.0, 2.0, 0.0),
         {"--net-radio", "rtltcp,sdr.example,7373", "--standard", "dvbt", "--freq", "437", "--bw", "2", "--gain", "0",
          "--udp", "127.0.0.1:50000", "--secs", "1000000000"}},
    };
    for (const auto& c : cases) EXPECT_EQ(onAirArguments(c.radio, c.settings, 50000), c.expected) << c.name;
}

TEST(RtlSdrListingTest, ParsesTheListing) {
    // Fields are separated by tabs: index, kind, name, serial. The heading, the row with three
    // fields, the row whose index is "x" and the airspy row yield no device. A fifth field is
    // ignored, and empty name and serial fields are accepted as long as they are present.
    const std::string text =
        "Found 3 devices\r\n"
        "0\trtlsdr\tGeneric RTL2832U OEM\t-\n"
        "1\trtlsdr\tNooElec NESDR\t00000042\textra\r"
        "2\trtlsdr\tshort line\n"
        "x\trtlsdr\tNot a number\t1\n"
        "3\tairspy\tOther kind\t5\n"
        "4\trtlsdr\t\t\n";
    // A serial of "-" is stored as empty. The devices keep the indices of the listing, 0, 1 and 4,
    // and are not renumbered after rows are dropped; the selector of a device without a serial
    // depends on that.
    const std::vector<OnAirDevice> expected = {
        {0, "Generic RTL2832U OEM", ""},
        {1, "NooElec NESDR", "00000042"},
        {4, "", ""},
    };
    EXPECT_EQ(parseRtlSdrDevices(text), expected);
    EXPECT_TRUE(parseRtlSdrDevices("").empty());
}

TEST(RtlSdrListingTest, SelectorIsTheSerialOrElseTheIndex) {
    EXPECT_EQ((OnAirDevice{0, "a", ""}).selector(), "0");
    EXPECT_EQ((OnAirDevice{12, "a", ""}).selector(), "12");
    // The serial stays text, so its leading zeros survive; as a number it would become 42 and no
    // longer match the dongle.
    EXPECT_EQ((OnAirDevice{1, "a", "00000042"}).selector(), "00000042");
}

// The order is the environment setting, then the tool below the given directory, then the bare
// name.
TEST(FindOnAirCliTest, LocatorOrder) {
    QTemporaryDir withTool;
    ASSERT_TRUE(QDir(withTool.path()).mkpath("tools/onair"));
    const QString beside = withTool.path() + "/tools/onair/onair-cli";
    // Opening for writing is enough to create the file. It stays empty, so the locator must accept
    // it without looking at its content.
    QFile tool(beside);
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.close();
    QTemporaryDir empty;

    // A default-constructed environment is empty, so a setting on the machine running the tests
    // cannot change the result.
    QProcessEnvironment none;
    QProcessEnvironment set;
    set.insert("TELVOR_ONAIR_CLI", "  /opt/onair/onair-cli \n");
    QProcessEnvironment blank;
    // A value of blanks counts as not set, and the search goes on to the directory.
    blank.insert("TELVOR_ONAIR_CLI", "   ");

    EXPECT_EQ(findOnAirCli(set, withTool.path()), "/opt/onair/onair-cli");
    EXPECT_EQ(findOnAirCli(blank, withTool.path()), beside);
    EXPECT_EQ(findOnAirCli(none, withTool.path()), beside);
    EXPECT_EQ(findOnAirCli(none, empty.path()), "onair-cli");
}

TEST(OnAirDvbReceiverTest, ConstructionValidatesTheSettings) {
    try {
        // The bandwidth of 3 MHz is above the 2 MHz limit for this source, so the constructor
        // itself must throw, before any process could be needed.
        OnAirDvbReceiver receiver("onair-cli", RtlUsbRadio{""}, config(DvbRxSource::rtlSdr, 437.0, 3.0, std::nullopt));
        FAIL() << "accepted 3 MHz for an RTL-SDR";
    } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(),
                     "An RTL-SDR samples at most about 2.4 Msps, so it can receive DVB-T channels up to 2 MHz wide.");
    }
    // These settings are accepted. The construction stands outside the expectation, so the
    // StateError can come from nothing but asking for the stream address of a receiver that has
    // not been started.
    OnAirDvbReceiver receiver("onair-cli", RtlUsbRadio{""}, config(DvbRxSource::rtlSdr, 1766.0, 2.0, std::nullopt));
    EXPECT_THROW(receiver.streamUri(), StateError);
}
