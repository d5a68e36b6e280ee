// The pure steps of the settings dialog: the draft made from the settings, what a save stores or why it
// refuses, the copy back, and the help text.
#include "settings_dialog/settings_dialog_state.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// The uuid that board() uses by default and that the settings store in the tests where identity
// matters. A test that needs a second board passes its own uuid.
const std::string kUuid = "3f2b8c1e-0d4a-4b7e-9a61-5c2d7e8f9a10";

DvbDevice board(const std::string& host, const std::string& uuid = kUuid) {
    const QUrl base("http://" + QString::fromStdString(host) + ":8088");
    return DvbDevice(uuid, "Board", host, "pluto", true, true, base.resolved(QUrl("/rx")), base.resolved(QUrl("/ts")),
                     base.resolved(QUrl("/api/tx/status")), base.resolved(QUrl("/api/tx")), QUrl());
}

// For drafts that must be accepted. A refusal is recorded as a failure with its message and
// default settings are returned, so the caller's comparisons still run and std::get never throws
// on the wrong alternative.
StationSettings saved(const SettingsDialogState& draft, const DvbPanelState& dvb, const StationSettings& shared) {
    auto outcome = settingsToSave(draft, dvb, shared);
    if (auto* refusal = std::get_if<SaveRefusal>(&outcome)) {
        ADD_FAILURE() << "refused: " << refusal->message.toStdString();
        return {};
    }
    return std::get<SettingsToSave>(outcome).settings;
}

// For drafts that must be refused. An accepted save gives an empty string, so callers compare with
// the full message, which an accepted save can't match.
QString refusal(const SettingsDialogState& draft, const DvbPanelState& dvb, const StationSettings& shared) {
    auto outcome = settingsToSave(draft, dvb, shared);
    auto* r = std::get_if<SaveRefusal>(&outcome);
    return r ? r->message : QString();
}

// The draft and the panel state each carry a part of the settings, and settingsToSave joins them
// again. Values are set in many groups and the whole record is compared, so a field dropped on
// either path shows up here.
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
    const DvbPanelState dvb(shared);
    StationSettings expected = shared;
    // The video text is the one permitted difference: the settings to save leave it empty, and
    // copySavedSettings later passes over it.
    expected.videoText.clear();
    EXPECT_EQ(saved(draft, dvb, shared), expected);
}

// The draft must own its gains map and its nested spectrum and callsign style. If it shared any of
// them with the station, Cancel could no longer undo an edit. The 24 bars and the white colour are
// the defaults, as nothing here sets them on the shared record.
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
    // Only the ends are trimmed: the spaces inside the key survive as "k e y", since the save
    // doesn't judge what a key may contain.
    draft.key = " k e y ";
    draft.camera = " cam ";
    draft.mic = " mic ";
    draft.speaker = " Speaker ";  // chosen from a list: kept as it is
    const StationSettings s = saved(draft, DvbPanelState(shared), shared);
    EXPECT_EQ(s.callsign, "DL1ABC/P");
    EXPECT_EQ(s.streamKey, "k e y");
    EXPECT_EQ(s.videoDevice, "cam");
    EXPECT_EQ(s.audioDevice, "mic");
    EXPECT_EQ(s.speakerDevice, " Speaker ");
}

// The stored uuid belongs to the stored host. Without a board it survives only while the trimmed
// host still equals the stored one. An edited host clears it, so an old identity is never paired
// with a new address. A board whose host matches supplies its own uuid in either mode. DVB mode
// refuses to save without such a board, while repeater mode doesn't need one.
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
        // The host expected in the saved settings, as opposed to the typed one above. Rows that
        // expect a refusal leave this and the uuid empty, and the loop never reads them.
        std::string host_;
        std::string uuid;
    };
    // Differs from the stored kUuid, so the matching rows prove that the uuid came from the board
    // and wasn't just carried over.
    const std::string other = "11111111-2222-4333-8444-555555555555";
    // The match ignores case and outer spaces, but the typed spelling is what gets stored:
    // "Board.Local " matches board.local and is saved as "Board.Local".
    const std::vector<Case> cases{
        {"repeater, unchanged host", false, "192.168.2.1", std::nullopt, "", "192.168.2.1", kUuid},
        {"repeater, edited host", false, " 192.168.2.9 ", std::nullopt, "", "192.168.2.9", ""},
        {"repeater, trimmed host equals the stored one", false, " 192.168.2.1 ", std::nullopt, "", "192.168.2.1",
         kUuid},
        {"dvb, no board", true, "192.168.2.1", std::nullopt, "Connect to the selected DVB board before saving.", "",
         ""},
        {"dvb, another board's host", true, "192.168.2.1", board("192.168.2.7", other),
         "Connect to the selected DVB board before saving.", "", ""},
        {"dvb, matching board", true, "Board.Local ", board("board.local", other), "", "Board.Local", other},
        {"repeater, matching board", false, "board.local", board("board.local", other), "", "board.local", other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsDialogState draft = SettingsDialogState::from(shared);
        DvbPanelState dvb(shared);
        draft.dvbtMode = c.dvbMode;
        dvb.boardHost = c.host;
        dvb.board = c.board;
        // A refused save has no settings to compare, and calling saved() for it would itself
        // record a failure.
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(refusal(draft, dvb, shared), c.refusal);
            continue;
        }
        const StationSettings s = saved(draft, dvb, shared);
        EXPECT_EQ(s.dvbtHost, c.host_);
        EXPECT_EQ(s.dvbtUuid, c.uuid);
    }
}

TEST(SettingsDraft, ReceiveNumbersThatDoNotReadStopTheSaveInEitherMode) {
    StationSettings shared;
    for (const bool dvbMode : {false, true}) {
        SCOPED_TRACE(dvbMode);
        SettingsDialogState draft = SettingsDialogState::from(shared);
        draft.dvbtMode = dvbMode;
        DvbPanelState dvb(shared);
        dvb.boardHost = "board.local";
        // A board that matches the host lets DVB mode past its board check, which leaves the
        // receive numbers as the only reason to refuse.
        dvb.board = board("board.local");
        dvb.rxGain = "abc";
        EXPECT_EQ(refusal(draft, dvb, shared), "Enter the DVB receive frequency and gain as numbers.");
        // An empty gain is acceptable, as the last save of this loop shows. Clearing it here
        // leaves the frequency as the sole cause of the next refusal.
        dvb.rxGain = "";
        dvb.rxFrequency = "1255,5";  // a decimal comma is no number, whatever the system's locale
        EXPECT_EQ(refusal(draft, dvb, shared), "Enter the DVB receive frequency and gain as numbers.");
        dvb.rxFrequency = " 1255.5 ";
        EXPECT_EQ(saved(draft, dvb, shared).dvbtRx.frequencyMhz(), 1255.5);
    }
}

// The draft may hold a combination that doesn't fit, and the save puts it right in its own copy.
// Here 64 bars of width 40 leave no room for the gap of 20, which becomes 0. The second check ties
// the whole result to normalized(), so the save can't follow rules of its own.
TEST(SettingsDraft, TheSpectrumIsSavedNormalised) {
    StationSettings shared;
    SettingsDialogState draft = SettingsDialogState::from(shared);
    draft.spectrum.bars = 64;
    draft.spectrum.barWidth = 40;
    draft.spectrum.barGap = 20;
    const StationSettings s = saved(draft, DvbPanelState(shared), shared);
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
    // Gives both records the same video text, so the whole-record comparison shows two things at
    // once: the other fields were copied, and the shared text wasn't replaced by the empty one.
    fresh.videoText = "on the air";
    EXPECT_EQ(shared, fresh);
}

// Opened before the keyring gave the stream key: an empty key field is no key to save, and the station keeps
// what it holds; a key typed in is saved and taken.
TEST(SettingsDraft, AStreamKeyTheDialogNeverHadIsNeitherSavedNorCopiedBack) {
    struct Case {
        const char* name;
        QString typed;
        // Whether the settings to save still mark the key as unread. The mark tells
        // copySavedSettings to leave the station's key alone; once a key is typed the mark is
        // cleared and the key is taken, trimmed.
        bool saveUnread;
        std::string held;
    };
    const std::vector<Case> cases = {
        {"left empty", "", true, "read-later"},
        {"typed", " typed-key ", false, "typed-key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationSettings shared;
        shared.streamKeyUnread = true;
        SettingsDialogState draft = SettingsDialogState::from(shared);
        EXPECT_TRUE(draft.keyUnread);
        draft.key = c.typed;
        DvbPanelState dvb(shared);
        auto outcome = settingsToSave(draft, dvb, shared);
        ASSERT_TRUE(std::holds_alternative<SettingsToSave>(outcome));
        const StationSettings fresh = std::get<SettingsToSave>(outcome).settings;
        EXPECT_EQ(fresh.streamKeyUnread, c.saveUnread);
        // The station's read answered while the dialog was open.
        shared.streamKey = "read-later";
        shared.streamKeyUnread = false;
        copySavedSettings(fresh, shared);
        EXPECT_EQ(shared.streamKey, c.held);
        // The unread mark must not be copied back either: in the first row the saved settings
        // still carry it, and the station would then treat the key it has just read as missing.
        EXPECT_FALSE(shared.streamKeyUnread);
    }
}

// The radio source isn't stored by itself. It is worked out from the draft's mode and the panel's
// receive source, so choosing one has to change both consistently.
TEST(SettingsDraft, RadioSourceFollowsModeAndReceiveSource) {
    StationSettings shared;
    SettingsDialogState draft = SettingsDialogState::from(shared);
    DvbPanelState dvb(shared);
    EXPECT_EQ(radioSource(draft, dvb), RadioSource::hls);
    // Set above what an RTL source is given, so that the switch below has to bring it down from 6
    // to 2 MHz.
    dvb.rxBandwidthMhz = 6.0;
    chooseRadioSource(draft, dvb, RadioSource::rtlSdr);
    EXPECT_TRUE(draft.dvbtMode);
    EXPECT_EQ(dvb.rxSource, DvbRxSource::rtlSdr);
    EXPECT_EQ(dvb.rxBandwidthMhz, 2.0);
    EXPECT_EQ(radioSource(draft, dvb), RadioSource::rtlSdr);
    dvb.rxSource = DvbRxSource::rtlTcp;
    chooseRadioSource(draft, dvb, RadioSource::rtlSdr);
    EXPECT_EQ(dvb.rxSource, DvbRxSource::rtlTcp);  // already an RTL source
    chooseRadioSource(draft, dvb, RadioSource::board);
    EXPECT_EQ(dvb.rxSource, DvbRxSource::automatic);
    EXPECT_EQ(radioSource(draft, dvb), RadioSource::board);
    // Board IQ already counts as a board source, so choosing the board keeps it. Only coming from
    // an RTL source falls back to automatic.
    dvb.rxSource = DvbRxSource::boardIq;
    chooseRadioSource(draft, dvb, RadioSource::board);
    EXPECT_EQ(dvb.rxSource, DvbRxSource::boardIq);
    chooseRadioSource(draft, dvb, RadioSource::hls);
    EXPECT_FALSE(draft.dvbtMode);
    // Leaving for the repeater changes the mode alone, so the receive choice is still there when
    // DVB mode returns.
    EXPECT_EQ(dvb.rxSource, DvbRxSource::boardIq);
}

TEST(SettingsDraft, SaveButtonAndErrorLine) {
    const StationSettings shared;
    SettingsDialogState draft;
    DvbPanelState dvb(shared);
    EXPECT_EQ(saveButtonText(draft, dvb), "Save");
    dvb.discovering = true;
    EXPECT_EQ(saveButtonText(draft, dvb), "Connecting...");
    EXPECT_FALSE(saveEnabled(draft, dvb));
    // Discovery is still marked as running here, so this also shows that saving takes precedence
    // in the button text.
    draft.saving = true;
    EXPECT_EQ(saveButtonText(draft, dvb), "Saving...");
    draft = {};
    dvb.discovering = false;
    dvb.boardError = "board";
    EXPECT_EQ(errorLine(draft, dvb), std::nullopt);  // repeater mode shows no board message
    draft.dvbtMode = true;
    EXPECT_EQ(errorLine(draft, dvb), QStringLiteral("board"));
    // The board's message is still set, so the dialog's own error must win when both exist.
    draft.error = QStringLiteral("dialog");
    EXPECT_EQ(errorLine(draft, dvb), QStringLiteral("dialog"));
}

TEST(SettingsHelp, QualityLineFollowsTheModeAndTheVersionIsTheRunningOne) {
    const AppVersion version(1, 4, 2, 27);
    const StationSettings shared;
    SettingsDialogState draft;
    DvbPanelState dvb(shared);
    EXPECT_EQ(versionText(version), "v1.4.2 (27)");
    QString text = helpText(draft, dvb, version);
    EXPECT_TRUE(text.startsWith("Configure your licensed callsign"));
    EXPECT_TRUE(
        text.contains("Current quality: 1280×720 at 30 fps / 1500 Kbps.\nH.264 legacy x264 profile selection, "
                      "one-second keyframes, zerolatency; AAC at 44.1 kHz.\n\n480p Low: 800 Kbps\n"));
    EXPECT_TRUE(text.endsWith("Never share a key. v1.4.2 (27)"));
    draft.repeaterEncoder = DvbEncoder::nvenc;
    EXPECT_TRUE(helpText(draft, dvb, version).contains("H.264 Main / CBR (NVIDIA NVENC hardware), one-second"));
    draft.repeaterEncoder = DvbEncoder::amf;
    EXPECT_TRUE(helpText(draft, dvb, version).contains("H.264 Main / CBR (AMD AMF hardware), one-second"));

    draft.dvbtMode = true;
    dvb.hevc = true;
    text = helpText(draft, dvb, version);
    // The expected label comes from the same profile and mux rate that the help text has to
    // describe, so the check follows the panel's defaults and doesn't fix their numbers.
    const QString label = QString::fromStdString(dvb.profile.displayLabel(true, dvb.txConfig.muxrateBps()));
    EXPECT_TRUE(text.contains("Current quality: " + label + " H.265 video + 96 Kbps audio.\nDVB uses 48 kHz"))
        << text.toStdString();
}

}  // namespace
