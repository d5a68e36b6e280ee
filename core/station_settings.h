// The station's one mutable record of its configuration, and the only code that touches the
// preferences store and the secure store. Readers use the fields directly; nothing notifies them.
#pragma once

#include "core/appearance.h"
#include "core/dvb_encoder.h"
#include "core/dvb_profile.h"
#include "core/quality.h"
#include "dvb/dvb_iq_receive.h"
#include "dvb/dvb_tx_config.h"
#include "dvb/sdr_pairing.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <string>

namespace telvor {

class StationSettings {
public:
    // DVB mode and board discovery are offered; other parts ask this before they show DVB functions.
    static constexpr bool supportsDvbDiscovery = true;

    static constexpr const char* streamKeyEntry = "telvor.zaviredud.streamKey";

    std::string callsign;
    std::string streamKey;  // kept in the secure store only
    // The secure store has not been read into this record yet (its read waits behind the keyring's unlock prompt,
    // or failed), so `streamKey` says nothing about the stored key. A save of such a record with no key entered
    // leaves the stored one as it is. Not stored; loadSecrets clears it.
    bool streamKeyUnread = false;
    std::string videoDevice;
    std::string audioDevice;
    std::string speakerDevice;
    double speakerVolume = 100.0;
    Quality quality = Quality::medium;
    DvbEncoder repeaterEncoder = DvbEncoder::software;
    DvbProfile dvbtProfile = DvbProfile::software480;
    bool dvbtHevc = false;
    int wpm = 25;
    bool cwEnabled = true;
    bool latencyTools = false;
    bool verboseDiagnostics = false;
    bool repeaterLowLatencyTransmit = false;
    bool dvbtMode = false;
    std::string dvbtHost;
    std::string dvbtUuid;
    double dvbtAttenuationDb = -20.0;
    double dvbtIqGainDb = 0.0;
    DvbTxConfig dvbtTx = DvbTxConfig::defaults();
    DvbIqReceive dvbtRx = DvbIqReceive::defaults();
    bool dvbtLowLatency = false;
    bool dvbtUdp = false;
    bool dvbtShowTxSummary = false;
    std::string videoText;
    std::map<std::string, double> micGainDb;
    SpectrumSettings spectrum;
    CallsignStyle callsignStyle;

    // Fills the record from both stores and moves credentials of earlier versions: loadPreferences, then
    // loadSecrets. After a failure the record keeps what was read.
    QCoro::Task<> load();
    // Every field but the stream key, from the preferences store; it never waits.
    void loadPreferences();
    // The stream key from the secure store, which may wait behind the keyring's unlock prompt, and the move of
    // credentials of earlier versions. Throws SecureStoreError when the secure store cannot be used, StateError
    // "Could not remove legacy plaintext credential." when the old plain-text key cannot be removed.
    QCoro::Task<> loadSecrets();
    // Validates (FormatError with the operator's message; nothing is written then), then writes the
    // stream key to the secure store (an empty one deletes the entry, unless streamKeyUnread) and every other
    // field but videoText to the preferences together.
    // StateError "Could not persist station settings." when the preferences cannot be written; the
    // stream key may then already be stored. Does not change the record.
    QCoro::Task<> save() const;
    // Writes only "dvbtTx"; StateError "Could not persist DVB transmit settings." on failure.
    QCoro::Task<> saveDvbTx() const;
    // Writes only "videoText"; StateError "Could not persist the video text." on failure.
    QCoro::Task<> saveVideoText() const;

    // Stored gain in dB of a microphone, 0 when none is stored.
    double gainFor(const std::string& microphone) const;

    // The secure stream key, trimmed; "" when absent.
    static QCoro::Task<std::string> readStreamKey();
    // Whether the secure store holds the stream-key entry; when asking fails, whether readStreamKey
    // gives a non-empty key.
    static QCoro::Task<bool> hasStreamKey();
    // The board's pairing; nullopt for an empty uuid (the store is not asked), no entry, or an entry
    // that is not a valid pairing. A pairing stored before pairings kept their host is bound at this first
    // read to the host of the saved settings when they name its board, else to none, and stored so.
    // Failures of the secure store propagate.
    static QCoro::Task<std::optional<SdrPairing>> loadBoardPairing(const std::string& boardUuid);
    // FormatError "Connect to the board before pairing." for an empty uuid.
    static QCoro::Task<> saveBoardPairing(const std::string& boardUuid, const SdrPairing& pairing);
    // Nothing for an empty uuid.
    static QCoro::Task<> clearBoardPairing(const std::string& boardUuid);
    // The board host a pairing stored before pairings kept their host was made with: the settings' board host
    // when `boardUuid` is their board (the only board the station used such a pairing with), else empty. The
    // static form reads the saved preferences.
    std::string legacyPairingHost(const std::string& boardUuid) const;
    static std::string savedLegacyPairingHost(const std::string& boardUuid);

    static std::string pairingKey(const std::string& boardUuid);
    // FormatError "Enter a valid DVB board IP address or hostname." for a blank host or one holding
    // "/", ":" or white space; the host itself otherwise.
    static std::string validatedDvbHost(const std::string& host);
    static DvbTxConfig decodeDvbTx(const std::optional<std::string>& text);
    static DvbIqReceive decodeDvbRx(const std::optional<std::string>& text);
    static std::map<std::string, double> decodeMicGains(const std::optional<std::string>& text);

    bool operator==(const StationSettings&) const = default;

private:
    static QCoro::Task<> deleteSecret(const std::string& key);
    QCoro::Task<> clearLegacyDvbCredentials() const;
};

}  // namespace telvor
