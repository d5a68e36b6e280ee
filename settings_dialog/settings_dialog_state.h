// The settings dialog's draft: copies of every station setting that the dialog edits, the dialog's busy flags
// and what its board panels have read. Built from the shared settings when the dialog opens; nothing here
// touches the shared settings. Also the pure steps of a save (turning the draft into the record to store)
// and the help text, so they can be checked without a window.
#pragma once

#include "core/appearance.h"
#include "core/core.h"
#include "core/dvb_profile.h"
#include "core/settings.h"
#include "dvb/dvbt_config.h"
#include "dvb/dvbt_device.h"
#include "dvb/dvbt_iq_config.h"
#include "dvb/dvbt_tx_status.h"
#include "media/capture_input.h"
#include "services/app_version.h"

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace telvor {

// The "Radio source" choice: the repeater's HLS stream (repeater mode), the board on the network, or an
// RTL-SDR on this machine or an rtl_tcp server.
enum class RadioSource { hls, board, rtlSdr };

// Text fields hold the field's current text (what a text controller holds); the dialog's line edits
// write into them as the operator types, and the board panels do the same with theirs.
struct SettingsDialogState {
    // ---- identity ----
    QString callsign;
    QString key;                 // stream key
    bool keyRevealed = false;    // the stream-key field is shown in DVB mode (the photo dialog asked for it)
    bool keyVisible = false;     // the stream key is shown in clear text

    // ---- board panel (board connection, discovery, pairing) ----
    QString boardHost;
    std::optional<DvbDevice> board;   // the selected (connected) board
    std::optional<DvbTxStatus> txStatus;
    std::optional<int> txTimeoutSec;
    bool txTimeoutBusy = false;
    bool allowTimeoutOff = false;
    int txTimeoutGeneration = 0;
    std::optional<QString> txTimeoutError;
    int pairingGeneration = 0;
    std::vector<DvbDevice> boards;
    bool discovering = false;
    bool connecting = false;
    std::optional<QString> boardError;

    // ---- devices ----
    QString camera;
    QString mic;
    QString speaker;             // "" is the system default
    double speakerVolume = 100.0;
    std::vector<QString> speakers;
    std::map<std::string, double> gains;
    std::vector<CaptureDevice> cameras;
    std::vector<CaptureDevice> microphones;
    bool scanningDevices = true;
    int deviceScanGeneration = 0;

    // ---- repeater ----
    Quality quality = Quality::medium;
    DvbEncoder repeaterEncoder = DvbEncoder::software;
    bool repeaterLowLatencyTx = false;
    bool nvencAvailable = false;
    bool amfAvailable = false;

    // ---- mode and DVB transmit ----
    bool dvbtMode = false;
    DvbProfile dvbtProfile = DvbProfile::software480;
    bool dvbtHevc = false;
    bool lowLatency = false;
    bool udp = false;
    bool showTxSummary = false;
    double attenuationDb = -20.0;
    double iqGainDb = 0.0;
    DvbTxConfig txConfig = DvbTxConfig::defaults();
    QString frequency;           // transmit frequency field, MHz
    std::set<DvbProfile> intelProfiles;

    // ---- DVB receive ----
    DvbRxSource rxSource = DvbRxSource::automatic;
    double rxBandwidthMhz = 6.0;
    bool rxEightBit = false;
    std::optional<int> rxPort;
    QString rxFrequency;
    QString rxGain;
    QString rtlDevice;
    QString rtlTcp;
    bool findingRtlSdrs = false;

    // ---- station tools ----
    bool cwEnabled = true;
    int wpm = 25;
    bool latencyTools = false;
    bool verboseDiagnostics = false;
    SpectrumSettings spectrum;
    CallsignStyle callsignStyle;

    // ---- the dialog ----
    std::optional<QString> error;  // the dialog's error line
    bool saving = false;
    bool collectingDiagnostics = false;

    // The draft of `settings` as the dialog opens (every copy, fresh objects for the gain map, spectrum and
    // callsign style).
    static SettingsDialogState from(const StationSettings& settings);

    // The "Radio source" value the dropdown shows.
    RadioSource radioSource() const;
    // Applies a "Radio source" choice (mode, and the receive source it implies).
    void chooseRadioSource(RadioSource source);
    // Whether the receive source is an RTL-SDR or an rtl_tcp server.
    bool isRtlSource() const;
    // Sets the receive source; an RTL source limits the receive bandwidth to 2 MHz.
    void setRxSource(DvbRxSource source);

    // The text the dialog's error line shows, absent for none.
    std::optional<QString> errorLine() const;
    // Save is offered ("Save"), or the dialog is busy ("Saving...", "Connecting...").
    QString saveButtonText() const;
    bool saveEnabled() const;
};

// The transmit frequency field's accepted range in MHz.
inline constexpr double minTxFrequencyMhz = 70.0;
inline constexpr double maxTxFrequencyMhz = 6000.0;

// A decimal number typed by the operator, read in the C locale (blanks around it allowed); none when the
// text is no finite number.
std::optional<double> parseTypedDecimal(const QString& text);

// The record a save stores, or the message that stops it before anything is written.
struct SettingsToSave {
    StationSettings settings;
};
struct SaveRefusal {
    QString message;
};

// Steps 2 to 6 of a save: the board match in DVB mode, the receive numbers, and the fresh settings record.
// `shared` gives the stored board host and uuid the draft falls back on.
std::variant<SettingsToSave, SaveRefusal> settingsToSave(const SettingsDialogState& state,
                                                         const StationSettings& shared);

// Copies every field the save persists (all but videoText) from `saved` into `shared`.
void copySavedSettings(const StationSettings& saved, StationSettings& shared);

// "v1.4.0 (27)"
std::string versionText(const AppVersion& version);
// The "Using TELVOR" help text, from the draft (unsaved edits included) and the running version.
QString helpText(const SettingsDialogState& state, const AppVersion& version);

}  // namespace telvor
