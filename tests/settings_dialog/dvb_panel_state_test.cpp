// The rules of the DVB panels that are plain functions: the capacity line, the time-out menu, the pairing
// wait text and the number texts.
#include "settings_dialog/sdr_pairing_panel.h"
#include "settings_dialog/dvb_panel_state.h"
#include "settings_dialog/dvb_rx_section.h"
#include "settings_dialog/dvb_tx_section.h"

#include <gtest/gtest.h>

using namespace telvor;
using namespace std::chrono_literals;

// A mode's capacity grows with bandwidth and code rate and shrinks with a longer guard interval.
// From 2 MHz, 2/3 and 1/32 to 1 MHz, 1/2 and 1/4 the factors are 0.5, 0.75 and 0.825, so 2011 kbps
// drops to 622, below the 995 kbps the profile needs, and the warning is set.
TEST(DvbPanelRules, CapacityLine) {
    const auto fits = dvbCapacityLine(DvbTxConfig::defaults(), DvbProfile::software480);
    EXPECT_EQ(fits.text, "Channel capacity 2011 kbps; the selected profile needs about 995 kbps.");
    EXPECT_FALSE(fits.warning);
    const auto tight = dvbCapacityLine(DvbTxConfig(435.25, 1, "1/2", "1/4", "QPSK", 1), DvbProfile::software480);
    EXPECT_TRUE(tight.text.startsWith("Channel capacity 622 kbps; the selected profile needs about 995 kbps."));
    EXPECT_TRUE(tight.text.endsWith(" Choose a lower profile or a faster mode, or the picture will break up."));
    EXPECT_TRUE(tight.warning);
}

TEST(DvbPanelRules, TimeOutChoices) {
    // One entry per minute from 60 to 3600 seconds gives 60 entries; without off allowed there is
    // no 0 in front.
    const auto plain = dvbTimeoutChoices(300, false);
    EXPECT_EQ(plain.size(), 60u);
    EXPECT_EQ(plain.front(), 60);
    EXPECT_EQ(plain.back(), 3600);
    const auto odd = dvbTimeoutChoices(90, true);
    // The 60 minute steps plus 0 for off plus the board's own 90, sorted in between 60 and 120 so
    // the picker can show it as it is.
    ASSERT_EQ(odd.size(), 62u);
    EXPECT_EQ((std::vector<int>{odd[0], odd[1], odd[2], odd[3]}), (std::vector<int>{0, 60, 90, 120}));
    // A value above the hour is kept as well and becomes the last entry instead of being cut to
    // 3600.
    EXPECT_EQ(dvbTimeoutChoices(5000, false).back(), 5000);
    for (const auto& [seconds, text] : std::vector<std::pair<int, QString>>{{0, "Off"}, {300, "5 min"}, {90, "90 s"}}) {
        EXPECT_EQ(dvbTimeoutChoiceText(seconds), text);
    }
}

TEST(DvbPanelRules, PairingWaitText) {
    // Both units round up. Milliseconds become whole seconds first, and from 120 seconds on the
    // text counts minutes: 119001 ms is 120 s and so "2 min", 119000 ms stays "119 s", and 121 s
    // is already "3 min".
    for (const auto& [wait, text] : std::vector<std::pair<std::chrono::milliseconds, std::string>>{{90s, "90 s"},
                                                                                                   {150s, "3 min"},
                                                                                                   {120s, "2 min"},
                                                                                                   {119001ms, "2 min"},
                                                                                                   {119000ms, "119 s"},
                                                                                                   {1ms, "1 s"},
                                                                                                   {0ms, "0 s"},
                                                                                                   {121s, "3 min"}}) {
        SCOPED_TRACE(wait.count());
        EXPECT_EQ(SdrPairingPanel::waitText(wait), text);
    }
}

TEST(DvbPanelRules, NumberTexts) {
    EXPECT_EQ(mhzText(6), "6");
    EXPECT_EQ(mhzText(1.7), "1.7");
    EXPECT_EQ(mhzText(12.5), "12.5");
    EXPECT_EQ(threeDecimals(435.25), "435.250");
    // Blanks around the number and an exponent are read; infinity and a decimal comma give no
    // value.
    EXPECT_EQ(parseDecimal(" 1e3 "), 1000.0);
    EXPECT_FALSE(parseDecimal("inf"));
    EXPECT_FALSE(parseDecimal("1,5"));
    EXPECT_FALSE(parseTxFrequency("69.99"));
    // The upper limit itself is a valid frequency.
    EXPECT_EQ(parseTxFrequency("6000"), 6000.0);
    EXPECT_EQ(dvbRxBandwidths(true), (std::vector<double>{1.0, 1.7, 2.0}));
    // Without a serial the index stands in the brackets.
    EXPECT_EQ(rtlSdrEntry(OnAirDevice{4, "Dongle", ""}), "Dongle (4)");
}

TEST(DvbPanelRules, HostMatchIgnoresCaseAndBlanks) {
    StationSettings settings;
    DvbPanelState state(settings);
    // With no board connected no host matches.
    EXPECT_FALSE(state.hostMatches());
    state.board = DvbDevice("1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "Board", "board.local", "PlutoSDR", true, true,
                            QUrl(), QUrl(), QUrl("http://board.local:8087/api/tx/status"), QUrl(), QUrl());
    state.boardHost = " Board.LOCAL ";
    EXPECT_TRUE(state.hostMatches());
    state.boardHost = "other";
    EXPECT_FALSE(state.hostMatches());
}

// A dialog opened on a record built in code with a frequency no board takes falls back to the default channel,
// so such a frequency is never stored.
TEST(DvbPanelRules, AnOutOfRangeOpenedFrequencyIsNeverStored) {
    StationSettings settings;
    settings.dvbtTx = DvbTxConfig(5, 2, "2/3", "1/32", "QPSK", 1);
    DvbPanelState state(settings);
    // With an RTL-SDR receiving, the dialog hides the frequency field and its check at save
    // passes, so txConfigToSave() has to replace the 5 MHz itself.
    state.setRxSource(DvbRxSource::rtlSdr);
    EXPECT_EQ(state.txConfigToSave().frequencyMhz(), DvbTxConfig::defaults().frequencyMhz());
}
