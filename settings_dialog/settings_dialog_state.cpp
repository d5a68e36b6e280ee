#include "settings_dialog/settings_dialog_state.h"

#include <QLocale>

#include <cmath>

namespace telvor {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

QString frequencyText(double mhz) { return QString::number(mhz, 'f', 3); }

QString optionalNumberText(const std::optional<double>& value) {
    if (!value) return {};
    return QString::number(*value, 'g', 15);
}

}  // namespace

SettingsDialogState SettingsDialogState::from(const StationSettings& settings) {
    SettingsDialogState state;
    state.callsign = q(settings.callsign);
    state.key = q(settings.streamKey);
    state.boardHost = q(settings.dvbtHost);
    state.camera = q(settings.videoDevice);
    state.mic = q(settings.audioDevice);
    state.quality = settings.quality;
    state.repeaterEncoder = settings.repeaterEncoder;
    state.dvbtMode = settings.dvbtMode;
    state.dvbtProfile = settings.dvbtProfile;
    state.dvbtHevc = settings.dvbtHevc;
    state.lowLatency = settings.dvbtLowLatency;
    state.udp = settings.dvbtUdp;
    state.showTxSummary = settings.dvbtShowTxSummary;
    state.attenuationDb = settings.dvbtAttenuationDb;
    state.iqGainDb = settings.dvbtIqGainDb;
    state.txConfig = settings.dvbtTx;
    state.frequency = frequencyText(settings.dvbtTx.frequencyMhz());
    const DvbIqReceive& rx = settings.dvbtRx;
    state.rxSource = rx.source();
    state.rxBandwidthMhz = rx.bandwidthMhz();
    state.rxEightBit = rx.eightBit();
    state.rxPort = rx.rfPort();
    state.rxFrequency = QString::number(rx.frequencyMhz(), 'g', 15);
    state.rxGain = optionalNumberText(rx.gainDb());
    state.rtlDevice = q(rx.rtlDevice());
    state.rtlTcp = q(rx.rtlTcp());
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

RadioSource SettingsDialogState::radioSource() const {
    if (!dvbtMode) return RadioSource::hls;
    return isRtlSource() ? RadioSource::rtlSdr : RadioSource::board;
}

bool SettingsDialogState::isRtlSource() const {
    return rxSource == DvbRxSource::rtlSdr || rxSource == DvbRxSource::rtlTcp;
}

void SettingsDialogState::setRxSource(DvbRxSource source) {
    rxSource = source;
    if ((source == DvbRxSource::rtlSdr || source == DvbRxSource::rtlTcp) && rxBandwidthMhz > 2.0) rxBandwidthMhz = 2.0;
}

void SettingsDialogState::chooseRadioSource(RadioSource source) {
    dvbtMode = source != RadioSource::hls;
    if (source == RadioSource::board && isRtlSource()) rxSource = DvbRxSource::automatic;
    if (source == RadioSource::rtlSdr && !isRtlSource()) setRxSource(DvbRxSource::rtlSdr);
}

std::optional<QString> SettingsDialogState::errorLine() const {
    if (error) return error;
    if (dvbtMode) return boardError;
    return std::nullopt;
}

QString SettingsDialogState::saveButtonText() const {
    if (saving) return QStringLiteral("Saving...");
    if (connecting || discovering) return QStringLiteral("Connecting...");
    return QStringLiteral("Save");
}

bool SettingsDialogState::saveEnabled() const { return !saving && !connecting && !discovering; }

std::optional<double> parseTypedDecimal(const QString& text) {
    bool ok = false;
    // QString::toDouble reads the C locale whatever the system's locale is.
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::variant<SettingsToSave, SaveRefusal> settingsToSave(const SettingsDialogState& state,
                                                         const StationSettings& shared) {
    const QString host = state.boardHost.trimmed();
    const bool hostMatches =
        state.board && QString::compare(q(state.board->host()), host, Qt::CaseInsensitive) == 0;
    std::string uuid;
    if (hostMatches) {
        uuid = state.board->uuid();
    } else if (s(host) == shared.dvbtHost) {
        uuid = shared.dvbtUuid;
    }
    if (state.dvbtMode && !hostMatches) {
        return SaveRefusal{QStringLiteral("Connect to the selected DVB board before saving.")};
    }

    const auto rxFrequency = parseTypedDecimal(state.rxFrequency);
    const QString gainText = state.rxGain.trimmed();
    const auto rxGain = gainText.isEmpty() ? std::optional<double>() : parseTypedDecimal(gainText);
    if (!rxFrequency || (!gainText.isEmpty() && !rxGain)) {
        return SaveRefusal{QStringLiteral("Enter the DVB receive frequency and gain as numbers.")};
    }

    StationSettings fresh;
    fresh.callsign = s(state.callsign.trimmed().toUpper());
    fresh.streamKey = s(state.key.trimmed());
    fresh.dvbtMode = state.dvbtMode;
    fresh.dvbtHost = s(host);
    fresh.dvbtUuid = uuid;
    fresh.dvbtAttenuationDb = state.attenuationDb;
    fresh.dvbtIqGainDb = state.iqGainDb;
    fresh.dvbtProfile = state.dvbtProfile;
    fresh.dvbtHevc = state.dvbtHevc;
    fresh.dvbtLowLatency = state.lowLatency;
    fresh.dvbtUdp = state.udp;
    fresh.dvbtShowTxSummary = state.showTxSummary;
    // A frequency text that does not parse, or lies outside what the transmitter field accepts, never
    // replaces the frequency: the field may be hidden (another radio source), so no validator ran on it.
    fresh.dvbtTx = state.txConfig;
    if (const auto typed = parseTypedDecimal(state.frequency);
        typed && *typed >= minTxFrequencyMhz && *typed <= maxTxFrequencyMhz) {
        DvbTxConfig::Changes change;
        change.frequencyMhz = *typed;
        fresh.dvbtTx = state.txConfig.copyWith(change);
    }
    fresh.dvbtRx = DvbIqReceive(state.rxSource, *rxFrequency, state.rxBandwidthMhz, rxGain,
                                s(state.rtlDevice.trimmed()), s(state.rtlTcp.trimmed()), state.rxEightBit,
                                state.rxPort);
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

void copySavedSettings(const StationSettings& saved, StationSettings& shared) {
    std::string videoText = shared.videoText;
    shared = saved;
    shared.videoText = std::move(videoText);
}

std::string versionText(const AppVersion& version) {
    return "v" + version.version() + " (" + std::to_string(version.build()) + ")";
}

QString helpText(const SettingsDialogState& state, const AppVersion& version) {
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
            muxRate = state.txConfig.muxrateBps();
        } catch (const std::exception&) {
            // A configuration whose rate cannot be computed still gets a help text; the label then shows
            // what a zero rate gives.
        }
        text += q(state.dvbtProfile.displayLabel(state.dvbtHevc, muxRate));
        text += state.dvbtHevc ? QStringLiteral(" H.265") : QStringLiteral(" H.264");
        text += QStringLiteral(" video + 96 Kbps audio");
    } else {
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
        if (state.repeaterEncoder == DvbEncoder::nvenc) {
            text += QStringLiteral("Main / CBR (NVIDIA NVENC hardware)");
        } else if (state.repeaterEncoder == DvbEncoder::amf) {
            text += QStringLiteral("Main / CBR (AMD AMF hardware)");
        } else {
            text += QStringLiteral("legacy x264 profile selection");
        }
        text += QStringLiteral(", one-second keyframes, zerolatency; AAC at 44.1 kHz.");
    }
    text += QStringLiteral("\n\n480p Low: 800 Kbps\n720p Medium: 1500 Kbps\n1080p High: 2500 Kbps\n\n");
    text += QStringLiteral(
        "Camera or microphone denied: enable access in system privacy settings, close other capture apps, and "
        "retry.\n\n");
    text += QStringLiteral("Stream keys are held in the system credential store. Never share a key. ");
    text += q(versionText(version));
    return text;
}

}  // namespace telvor
