// The pure steps of the settings dialog: the draft made from the settings, what a save stores or why it
// refuses, the copy back, and the help text.
#include "settings_dialog/settings_dialog_state.h"

#include <QLocale>

#include <gtest/gtest.h>

using namespace telvor;

namespace {

const std::string kUuid = "3f2b8c1e-0d4a-4b7e-9a61-5c2d7e8f9a10";

DvbDevice board(const std::string& host, const std::string& uuid = kUuid) {
    const QUrl base("http://" + QString::fromStdString(host) + ":8088");
    return DvbDevice(uuid, "Board", host, "pluto", true, true, base.resolved(QUrl("/rx")), base.resolved(QUrl("/ts")),
                     base.resolved(QUrl("/api/tx/status")), base.resolved(QUrl("/api/tx")), QUrl());
}

StationSettings saved(const SettingsDialogState& draft, const StationSettings& shared) {
    auto outcome = settingsToSave(draft, shared);
    if (auto* refusal = std::get_if<SaveRefusal>(&outcome)) {
        ADD_FAILURE() << "refused: " << refusal->message.toStdString();
        return {};
    }
    return std::get<SettingsToSave>(outcome).settings;
}

QString refusal(const SettingsDialogState& draft, const StationSettings& shared) {
    auto outcome = settingsToSave(draft, shared);
    auto* r = std::get_if<SaveRefusal>(&outcome);
    return r ? r->message : QString();
}

TEST(SettingsDraft, AnUntouchedDraftSavesWhatItWasMadeFrom) {
    StationSettings shared;
    shared.callsign = "DL1ABC";
    shared.streamKey = "key";
    shared.micGainDb = {{"mic-a", 3.5}};
    shared.dvbtHost = "board.local";
    shared.dvbtUuid = kUuid;
    shared.dvbtRx = DvbIqReceive(DvbRxSource::rtlTcp, 1255.5, 2.0, -3.5, "1", "127.0.0.1:1234", true, 2);
    shared.dvbtTx = DvbTxConfig(437.125, 2.0, "3/4", "1/16", "16QAM", 2);
    shared.spectrum.bars = 30;
    shared.callsignStyle = CallsignStyle(CallsignCorner::topRight, CallsignSize::large, CallsignColor::cyan);
    shared.videoText = "not part of a save";
    const SettingsDialogState draft = SettingsDialogState::from(shared);
    EXPECT_EQ(draft.frequency, "437.125");
    StationSettings expected = shared;
    expected.videoText.clear();
    EXPECT_EQ(saved(draft, shared), expected);
}

TEST(SettingsDraft, EditsNeverReachTheSharedObjects) {
    StationSettings shared;
    shared.micGainDb = {{"mic-a", 3.5}};
    SettingsDialogState draft = SettingsDialogState::from(shared);
    draft.gains["mic-a"] = -2;
    draft.spectrum.bars = 50;
    draft.callsignStyle.color = CallsignColor::red;
    EXPECT_EQ(shared.micGainDb.at("mic-a"), 3.5);
    EXPECT_EQ(shared.spectrum.bars, 24);
    EXPECT_EQ(shared.callsignStyle.color, CallsignColor::white);
}

TEST(SettingsDraft, TextsAreTrimmedAndTheCallsignUpperCased) {
    StationSettings shared;
    SettingsDialogState draft = SettingsDialogState::from(shared);
    draft.callsign = "  dl1abc/p ";
    draft.key = " k e y ";
    draft.camera = " cam ";
    draft.mic = " mic ";
    draft.speaker = " Speaker ";  // chosen from a list: kept as it is
    draft.rtlDevice = " 0 ";
    draft.rtlTcp = " 127.0.0.1:1234 ";
    const StationSettings s = saved(draft, shared);
    EXPECT_EQ(s.callsign, "DL1ABC/P");
    EXPECT_EQ(s.streamKey, "k e y");
    EXPECT_EQ(s.videoDevice, "cam");
    EXPECT_EQ(s.audioDevice, "mic");
    EXPECT_EQ(s.speakerDevice, " Speaker ");
    EXPECT_EQ(s.dvbtRx.rtlDevice(), "0");
    EXPECT_EQ(s.dvbtRx.rtlTcp(), "127.0.0.1:1234");
}

TEST(SettingsDraft, BoardHostAndUuid) {
    StationSettings shared;
    shared.dvbtHost = "192.168.2.1";
    shared.dvbtUuid = kUuid;
    struct Case {
        const char* what;
        bool dvbMode;
        QString host;
        std::optional<DvbDevice> board;
        QString refusal;
        std::string host_;
        std::string uuid;
    };
    const std::string other = "11111111-2222-4333-8444-555555555555";
    const std::vector<Case> cases{
        {"repeater, unchanged host", false, "192.168.2.1", std::nullopt, "", "192.168.2.1", kUuid},
        {"repeater, edited host", false, " 192.168.2.9 ", std::nullopt, "", "192.168.2.9", ""},
        {"repeater, trimmed host equals the stored one", false, " 192.168.2.1 ", std::nullopt, "", "192.168.2.1", kUuid},
        {"dvb, no board", true, "192.168.2.1", std::nullopt, "Connect to the selected DVB board before saving.", "", ""},
        {"dvb, another board's host", true, "192.168.2.1", board("192.168.2.7", other),
         "Connect to the selected DVB board before saving.", "", ""},
        {"dvb, matching board", true, "Board.Local ", board("board.local", other), "", "Board.Local", other},
        {"repeater, matching board", false, "board.local", board("board.local", other), "", "board.local", other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsDialogState draft = SettingsDialogState::from(shared);
        draft.dvbtMode = c.dvbMode;
        draft.boardHost = c.host;
        draft.board = c.board;
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(refusal(draft, shared), c.refusal);
            continue;
        }
        const StationSettings s = saved(draft, shared);
        EXPECT_EQ(s.dvbtHost, c.host_);
        EXPECT_EQ(s.dvbtUuid, c.uuid);
    }
}

TEST(SettingsDraft, ReceiveNumbersAreTypedDecimalsInTheCLocale) {
    // Whatever the system's locale says, a decimal comma is no number here.
    const QLocale saved_ = QLocale();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    StationSettings shared;
    struct Case {
        QString frequency;
        QString gain;
        bool refused;
        double savedFrequency;
        std::optional<double> savedGain;
    };
    const std::vector<Case> cases{
        {" 1255.5 ", "", false, 1255.5, std::nullopt},
        {"1255", " -3.5 ", false, 1255.0, -3.5},
        {"1255,5", "", true, 0, std::nullopt},
        {"1255", "abc", true, 0, std::nullopt},
        {"", "", true, 0, std::nullopt},
        {"nan", "", true, 0, std::nullopt},
        {"1255", "inf", true, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency.toStdString() + " / " + c.gain.toStdString());
        SettingsDialogState draft = SettingsDialogState::from(shared);
        draft.rxFrequency = c.frequency;
        draft.rxGain = c.gain;
        if (c.refused) {
            EXPECT_EQ(refusal(draft, shared), "Enter the DVB receive frequency and gain as numbers.");
            continue;
        }
        const StationSettings s = saved(draft, shared);
        EXPECT_EQ(s.dvbtRx.frequencyMhz(), c.savedFrequency);
        EXPECT_EQ(s.dvbtRx.gainDb(), c.savedGain);
    }
    QLocale::setDefault(saved_);
}

TEST(SettingsDraft, TheTransmitFrequencyIsReplacedOnlyByANumberInRange) {
    StationSettings shared;
    const double stored = shared.dvbtTx.frequencyMhz();
    struct Case {
        QString text;
        double expected;
    };
    for (const Case& c : std::vector<Case>{{" 1280.250 ", 1280.25},
                                           {"70", 70},
                                           {"6000", 6000},
                                           {"69.999", stored},
                                           {"6000.001", stored},
                                           {"1280,25", stored},
                                           {"", stored},
                                           {"abc", stored}}) {
        SCOPED_TRACE(c.text.toStdString());
        SettingsDialogState draft = SettingsDialogState::from(shared);
        draft.frequency = c.text;
        const StationSettings s = saved(draft, shared);
        EXPECT_EQ(s.dvbtTx.frequencyMhz(), c.expected);
        EXPECT_EQ(s.dvbtTx.fecRate(), shared.dvbtTx.fecRate());
    }
}

TEST(SettingsDraft, TheSpectrumIsSavedNormalised) {
    StationSettings shared;
    SettingsDialogState draft = SettingsDialogState::from(shared);
    draft.spectrum.bars = 64;
    draft.spectrum.barWidth = 40;
    draft.spectrum.barGap = 20;
    const StationSettings s = saved(draft, shared);
    EXPECT_EQ(s.spectrum.barGap, 0);
    EXPECT_EQ(s.spectrum, draft.spectrum.normalized());
}

TEST(SettingsDraft, CopyBackTakesEverySavedFieldButTheVideoText) {
    StationSettings shared;
    shared.videoText = "on the air";
    StationSettings fresh;
    fresh.callsign = "DL1ABC";
    fresh.wpm = 30;
    fresh.micGainDb = {{"m", 1.0}};
    fresh.videoText = "";
    copySavedSettings(fresh, shared);
    fresh.videoText = "on the air";
    EXPECT_EQ(shared, fresh);
}

TEST(SettingsDraft, RadioSourceFollowsModeAndReceiveSource) {
    StationSettings shared;
    SettingsDialogState draft = SettingsDialogState::from(shared);
    EXPECT_EQ(draft.radioSource(), RadioSource::hls);
    draft.rxBandwidthMhz = 6.0;
    draft.chooseRadioSource(RadioSource::rtlSdr);
    EXPECT_TRUE(draft.dvbtMode);
    EXPECT_EQ(draft.rxSource, DvbRxSource::rtlSdr);
    EXPECT_EQ(draft.rxBandwidthMhz, 2.0);
    EXPECT_EQ(draft.radioSource(), RadioSource::rtlSdr);
    draft.rxSource = DvbRxSource::rtlTcp;
    draft.chooseRadioSource(RadioSource::rtlSdr);
    EXPECT_EQ(draft.rxSource, DvbRxSource::rtlTcp);  // already an RTL source
    draft.chooseRadioSource(RadioSource::board);
    EXPECT_EQ(draft.rxSource, DvbRxSource::automatic);
    EXPECT_EQ(draft.radioSource(), RadioSource::board);
    draft.rxSource = DvbRxSource::boardIq;
    draft.chooseRadioSource(RadioSource::board);
    EXPECT_EQ(draft.rxSource, DvbRxSource::boardIq);
    draft.chooseRadioSource(RadioSource::hls);
    EXPECT_FALSE(draft.dvbtMode);
    EXPECT_EQ(draft.rxSource, DvbRxSource::boardIq);
}

TEST(SettingsDraft, SaveButtonAndErrorLine) {
    SettingsDialogState draft;
    EXPECT_EQ(draft.saveButtonText(), "Save");
    draft.discovering = true;
    EXPECT_EQ(draft.saveButtonText(), "Connecting...");
    EXPECT_FALSE(draft.saveEnabled());
    draft.saving = true;
    EXPECT_EQ(draft.saveButtonText(), "Saving...");
    draft = {};
    draft.boardError = QStringLiteral("board");
    EXPECT_EQ(draft.errorLine(), std::nullopt);  // repeater mode shows no board message
    draft.dvbtMode = true;
    EXPECT_EQ(draft.errorLine(), QStringLiteral("board"));
    draft.error = QStringLiteral("dialog");
    EXPECT_EQ(draft.errorLine(), QStringLiteral("dialog"));
}

TEST(SettingsHelp, QualityLineFollowsTheModeAndTheVersionIsTheRunningOne) {
    const AppVersion version(1, 4, 2, 27);
    SettingsDialogState draft;
    EXPECT_EQ(versionText(version), "v1.4.2 (27)");
    QString text = helpText(draft, version);
    EXPECT_TRUE(text.startsWith("Configure your licensed callsign"));
    EXPECT_TRUE(text.contains("Current quality: 1280×720 at 30 fps / 1500 Kbps.\nH.264 legacy x264 profile selection, "
                              "one-second keyframes, zerolatency; AAC at 44.1 kHz.\n\n480p Low: 800 Kbps\n"));
    EXPECT_TRUE(text.endsWith("Never share a key. v1.4.2 (27)"));
    draft.repeaterEncoder = DvbEncoder::nvenc;
    EXPECT_TRUE(helpText(draft, version).contains("H.264 Main / CBR (NVIDIA NVENC hardware), one-second"));
    draft.repeaterEncoder = DvbEncoder::amf;
    EXPECT_TRUE(helpText(draft, version).contains("H.264 Main / CBR (AMD AMF hardware), one-second"));

    draft.dvbtMode = true;
    draft.dvbtHevc = true;
    text = helpText(draft, version);
    const QString label =
        QString::fromStdString(draft.dvbtProfile.displayLabel(true, draft.txConfig.muxrateBps()));
    EXPECT_TRUE(text.contains("Current quality: " + label + " H.265 video + 96 Kbps audio.\nDVB uses 48 kHz"))
        << text.toStdString();
}

}  // namespace
