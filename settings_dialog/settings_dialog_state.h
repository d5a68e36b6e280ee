// The settings dialog's draft: copies of every station setting that the dialog edits outside the board panel
// (whose DvbPanelState holds the board and the DVB transmit and receive copies), and the dialog's busy flags. Built
// from the shared settings when the dialog opens; nothing here touches the shared settings. Also the pure steps of a
// save (turning the draft into the record to store) and the help text, so they can be checked without a window.
#pragma once

#include "core/appearance.h"
#include "core/dvb_encoder.h"
#include "core/dvb_profile.h"
#include "core/quality.h"
#include "core/station_settings.h"
#include "media/capture_input.h"
#include "services/app_version.h"
#include "settings_dialog/dvb_panel_state.h"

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
    QString key;               // stream key
    bool keyUnread = false;    // the stored key was not read (the keyring stayed locked): an empty field keeps it
    bool keyRevealed = false;  // the stream-key field is shown in DVB mode (the photo dialog asked for it)
    bool keyVisible = false;   // the stream key is shown in clear text

    // ---- devices ----
    QString camera;
    QString mic;
    QString speaker;  // "" is the system default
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
    // Which hardware encoders were found: kept once, in the board panel's state (DvbPanelState).

    // ---- mode (the board panel keeps the board and the DVB transmit and receive copies) ----
    bool dvbtMode = false;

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
};

// The "Radio source" value the dropdown shows: the mode, and in DVB mode the receive source.
RadioSource radioSource(const SettingsDialogState& state, const DvbPanelState& dvb);
// Applies a "Radio source" choice (the mode, and the receive source it implies).
void chooseRadioSource(SettingsDialogState& state, DvbPanelState& dvb, RadioSource source);
// The text the dialog's error line shows (the dialog's own, else in DVB mode the board panel's); none for none.
std::optional<QString> errorLine(const SettingsDialogState& state, const DvbPanelState& dvb);
// "Save", or "Saving..." / "Connecting..." while the dialog is busy and Save is disabled.
QString saveButtonText(const SettingsDialogState& state, const DvbPanelState& dvb);
bool saveEnabled(const SettingsDialogState& state, const DvbPanelState& dvb);

// The record a save stores, or the message that stops it before anything is written.
struct SettingsToSave {
    StationSettings settings;
};
struct SaveRefusal {
    QString message;
};

// What a save stores: in DVB mode only with a connected board whose host is the host field's, and only with
// receive numbers that read (in either mode); the board host and uuid, and every copy of the draft and the
// board panel. `shared` gives the stored board host and uuid the draft falls back on.
std::variant<SettingsToSave, SaveRefusal> settingsToSave(const SettingsDialogState& state, const DvbPanelState& dvb,
                                                         const StationSettings& shared);

// Copies every field the save persists (all but videoText) from `saved` into `shared`; the stream key only when
// `saved` holds it (one left unread keeps `shared`'s).
void copySavedSettings(const StationSettings& saved, StationSettings& shared);

// "v1.4.0 (27)"
std::string versionText(const AppVersion& version);
// The "Using TELVOR" help text, from the draft (unsaved edits included) and the running version.
QString helpText(const SettingsDialogState& state, const DvbPanelState& dvb, const AppVersion& version);

}  // namespace telvor
