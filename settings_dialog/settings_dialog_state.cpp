/*
 * Turns the shared settings into the dialog's draft and, on Save, the draft and the board panel's
 * state back into one record. settingsToSave() builds a fresh record or a refusal without changing
 * its arguments; once that record is stored, copySavedSettings() brings it into the shared one.
 * The remaining functions derive the radio source, the Save button's state and the displayed texts
 * from the same two states.
 */
#include "settings_dialog/settings_dialog_state.h"

namespace telvor {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

}  // namespace

// Members not set here keep their declared defaults, so scanningDevices starts true and the error
// and busy flags start clear. keyUnread travels with the key because settingsToSave() needs both
// to tell a cleared key from one that was not read.
SettingsDialogState SettingsDialogState::from(const StationSettings& settings) {
    SettingsDialogState state;
    state.callsign = q(settings.callsign);
    state.key = q(settings.streamKey);
    state.keyUnread = settings.streamKeyUnread;
    state.camera = q(settings.videoDevice);
    state.mic = q(settings.audioDevice);
    state.quality = settings.quality;
    state.repeaterEncoder = settings.repeaterEncoder;
    state.dvbtMode = settings.dvbtMode;
    state.cwEnabled = settings.cwEnabled;
    state.latencyTools = settings.latencyTools;
    state.repeaterLowLatencyTx = settings.repeaterLowLatencyTransmit;
    state.verboseDiagnostics = settings.verboseDiagnostics;
    state.speaker = q(settings.speakerDevice);
    state.speakerVolume = settings.speakerVolume;
    state.gains = settings.micGainDb;
    state.wpm = settings.wpm;
    state.spectrum = settings.spectrum.copy();
    state.callsignStyle = settings.callsignStyle.copy();
    return state;
}

// Outside DVB mode the receive source is not looked at, so an RTL-SDR source can stay selected in
// dvb while this answers hls.
RadioSource radioSource(const SettingsDialogState& state, const DvbPanelState& dvb) {
    if (!state.dvbtMode) return RadioSource::hls;
    return DvbPanelState::isRtlSource(dvb.rxSource) ? RadioSource::rtlSdr : RadioSource::board;
}

// Choosing hls changes the mode alone and keeps the receive source for a later return. The source
// is replaced only when it is of the other kind: board turns an RTL source into automatic but
// keeps a non-RTL one, and rtlSdr keeps an RTL source already chosen.
void chooseRadioSource(SettingsDialogState& state, DvbPanelState& dvb, RadioSource source) {
    state.dvbtMode = source != RadioSource::hls;
    const bool rtl = DvbPanelState::isRtlSource(dvb.rxSource);
    if (source == RadioSource::board && rtl) dvb.rxSource = DvbRxSource::automatic;
    if (source == RadioSource::rtlSdr && !rtl) dvb.setRxSource(DvbRxSource::rtlSdr);
}

std::optional<QString> errorLine(const SettingsDialogState& state, const DvbPanelState& dvb) {
    if (state.error) return state.error;
    if (state.dvbtMode && dvb.boardError) return q(*dvb.boardError);
    return std::nullopt;
}

QString saveButtonText(const SettingsDialogState& state, const DvbPanelState& dvb) {
    if (state.saving) return QStringLiteral("Saving...");
    if (dvb.busy()) return QStringLiteral("Connecting...");
    return QStringLiteral("Save");
}

// Tests the same two conditions as saveButtonText(), so the button reads "Save" exactly when it is
// enabled; a new busy state has to go into both.
bool saveEnabled(const SettingsDialogState& state, const DvbPanelState& dvb) { return !state.saving && !dvb.busy(); }

std::variant<SettingsToSave, SaveRefusal> settingsToSave(const SettingsDialogState& state, const DvbPanelState& dvb,
                                                         const StationSettings& shared) {
    const QString host = dvb.boardHost.trimmed();
    const bool hostMatches = dvb.hostMatches();
    // The uuid has to belong to the host stored beside it: the connected board's when the host
    // matches, the stored one when the text equals the stored host, else empty. In repeater mode
    // an edited host without a connection is thus saved with no uuid rather than the old board's.
    std::string uuid;
    if (hostMatches) {
        uuid = dvb.board->uuid();
    } else if (s(host) == shared.dvbtHost) {
        uuid = shared.dvbtUuid;
    }
    if (state.dvbtMode && !hostMatches) {
        return SaveRefusal{QStringLiteral("Connect to the selected DVB board before saving.")};
    }

    StationSettings fresh;
    // The transmit and receive copies; the receive numbers are read in repeater mode as well.
    if (!dvb.applyTo(fresh)) {
        return SaveRefusal{QStringLiteral("Enter the DVB receive frequency and gain as numbers.")};
    }
    fresh.callsign = s(state.callsign.trimmed().toUpper());
    // Trimmed before the test below, so a field holding only spaces counts as empty and a key that
    // was not read stays marked unread.
    fresh.streamKey = s(state.key.trimmed());
    // A key the dialog never had is not deleted by leaving its field empty; one entered is stored.
    fresh.streamKeyUnread = state.keyUnread && fresh.streamKey.empty();
    fresh.dvbtMode = state.dvbtMode;
    fresh.dvbtHost = s(host);
    fresh.dvbtUuid = uuid;
    fresh.videoDevice = s(state.camera.trimmed());
    fresh.audioDevice = s(state.mic.trimmed());
    fresh.speakerDevice = s(state.speaker);
    fresh.speakerVolume = state.speakerVolume;
    fresh.quality = state.quality;
    fresh.repeaterEncoder = state.repeaterEncoder;
    fresh.cwEnabled = state.cwEnabled;
    fresh.latencyTools = state.latencyTools;
    fresh.verboseDiagnostics = state.verboseDiagnostics;
    fresh.repeaterLowLatencyTransmit = state.repeaterLowLatencyTx;
    fresh.micGainDb = state.gains;
    fresh.spectrum = state.spectrum.normalized();
    fresh.callsignStyle = state.callsignStyle;
    fresh.wpm = state.wpm;
    return SettingsToSave{std::move(fresh)};
}

// Assigns the whole record and then puts the exceptions back, so a field added to StationSettings
// is copied without a change here. The exceptions are taken out first because the assignment
// overwrites them.
void copySavedSettings(const StationSettings& saved, StationSettings& shared) {
    std::string videoText = shared.videoText;
    std::string streamKey = shared.streamKey;
    const bool streamKeyUnread = shared.streamKeyUnread;
    shared = saved;
    shared.videoText = std::move(videoText);
    // Key and flag go back as a pair: if the shared record already holds a key with its flag
    // false, both survive a save whose own key was unread.
    if (saved.streamKeyUnread) {
        shared.streamKey = std::move(streamKey);
        shared.streamKeyUnread = streamKeyUnread;
    }
}

std::string versionText(const AppVersion& version) {
    return "v" + version.version() + " (" + std::to_string(version.build()) + ")";
}

QString helpText(const SettingsDialogState& state, const DvbPanelState& dvb, const AppVersion& version) {
    QString text;
    text += QStringLiteral(
        "Configure your licensed callsign and destination credentials before transmitting. Repeater mode uses the "
        "secure stream key; DVB mode needs only a connected board.\n\n");
    text += QStringLiteral(
        "Tap PTT to start, then tap again to send the automatic CW ID and stop. Incoming audio is muted throughout "
        "transmission.\n\n");
    text += QStringLiteral(
        "Camera: toggle on/off or cycle discovered devices. Double-tap the preview to enlarge. On iOS and Android, "
        "pinch to zoom.\n\n");
    text += QStringLiteral(
        "Slideshow: choose up to 20 photos. They advance every five seconds with the real camera in a bottom-right "
        "PiP. Tap the slide badge to stop.\n\n");
    text += QStringLiteral("Current quality: ");
    if (state.dvbtMode) {
        std::int64_t muxRate = 0;
        try {
            muxRate = dvb.txConfig.muxrateBps();
        } catch (const std::exception&) {
            // A configuration whose rate cannot be computed still gets a help text; the label then shows
            // what a zero rate gives.
        }
        text += q(dvb.profile.displayLabel(dvb.hevc, muxRate));
        text += dvb.hevc ? QStringLiteral(" H.265") : QStringLiteral(" H.264");
        text += QStringLiteral(" video + 96 Kbps audio");
    } else {
        // videoBitrate() is in bits per second: 1500000 reads as 1500 Kbps.
        text += QStringLiteral("%1×%2 at 30 fps / %3 Kbps")
                    .arg(state.quality.width())
                    .arg(state.quality.height())
                    .arg(state.quality.videoBitrate() / 1000);
    }
    text += QStringLiteral(".\n");
    if (state.dvbtMode) {
        text += QStringLiteral(
            "DVB uses 48 kHz stereo AAC-LC; H.264 Main uses CBR, 29.97 fps, one-second keyframes, no B-frames or "
            "lookahead, and at most one second of VBV buffering. PTT release discards queued media and closes RTMP "
            "immediately.");
    } else {
        text += QStringLiteral("H.264 ");
        // Names the encoder selected in the draft; a value other than nvenc or amf gets the x264
        // text.
        if (state.repeaterEncoder == DvbEncoder::nvenc) {
            text += QStringLiteral("Main / CBR (NVIDIA NVENC hardware)");
        } else if (state.repeaterEncoder == DvbEncoder::amf) {
            text += QStringLiteral("Main / CBR (AMD AMF hardware)");
        } else {
            text += QStringLiteral("legacy x264 profile selection");
        }
        text += QStringLiteral(", one-second keyframes, zerolatency; AAC at 44.1 kHz.");
    }
    // Literal text, not read from Quality: a changed preset bit rate has to be changed here as
    // well.
    text += QStringLiteral("\n\n480p Low: 800 Kbps\n720p Medium: 1500 Kbps\n1080p High: 2500 Kbps\n\n");
    text += QStringLiteral(
        "Camera or microphone denied: enable access in system privacy settings, close other capture apps, and "
        "retry.\n\n");
    text += QStringLiteral("Stream keys are held in the system credential store. Never share a key. ");
    text += q(versionText(version));
    return text;
}

}  // namespace telvor
