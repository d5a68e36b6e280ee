// What the settings dialog's DVB panels edit and show: the board selection and its transmitter status, the
// transmit and receive copies that only the dialog's save stores, and the rules that turn them into stored
// settings (the transmit frequency range, the receive numbers).
#pragma once

#include "core/dvb_profile.h"
#include "core/station_settings.h"
#include "dvb/dvb_tx_config.h"
#include "dvb/dvb_device.h"
#include "dvb/dvb_iq_receive.h"
#include "dvb/dvb_tx_status.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <map>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace telvor {

// The transmit frequencies a board accepts, MHz.
inline constexpr double kDvbTxMinMhz = 70.0;
inline constexpr double kDvbTxMaxMhz = 6000.0;
// The port every board is asked on.
inline constexpr int kDvbBoardPort = 8087;

// A typed decimal in the C locale, trimmed; none when it does not read as a finite number.
std::optional<double> parseDecimal(const QString& text);
// A typed transmit frequency that the board accepts; none otherwise.
std::optional<double> parseTxFrequency(const QString& text);
// "6" for whole numbers, else the shortest text ("1.7").
QString mhzText(double value);
// A number with three decimals ("435.250").
QString threeDecimals(double value);

// What a discovery's result says about devices that claim another's identity (any device on the network can
// answer with a board's uuid): a uuid found at two hosts, or the uuid of a stored pairing found at another host
// than the paired one (`pairedHosts`: uuid to the host its pairing was made with). None when there is no such.
std::optional<std::string> boardConflict(const std::vector<DvbDevice>& found,
                                         const std::map<std::string, std::string>& pairedHosts);

// The dialog's save: deletes each stored pairing whose token is still the refused one (a board paired again
// meanwhile keeps its new pairing). A store that cannot delete leaves it; the board refuses it either way.
QCoro::Task<> forgetRefusedPairings(std::map<std::string, std::string> refused);

struct DvbPanelState {
    explicit DvbPanelState(const StationSettings& settings);

    // The board.
    QString boardHost;
    std::optional<DvbDevice> board;
    std::vector<DvbDevice> boards;
    bool discovering = false;
    bool connecting = false;
    std::optional<std::string> boardError;
    std::optional<DvbTxStatus> txStatus;
    int pairingGeneration = 0;
    std::string storedUuid;  // dvbtUuid of the settings the dialog edits
    std::string storedHost;  // and their dvbtHost
    // Devices of the last discovery that claim another's identity; nothing was selected by itself then.
    std::optional<std::string> boardConflict;
    // Stored pairings that their board refused (or that were unpaired), by uuid with the refused token: the
    // dialog's save deletes them; a cancelled dialog keeps them stored.
    std::map<std::string, std::string> pairingsToForget;

    // The stored pairing may go to the board: made with its host, and not refused in this dialog.
    bool pairingUsableWith(const SdrPairing& pairing, const std::string& uuid, const std::string& host) const;

    // The transmitter.
    DvbTxConfig txConfig;
    QString frequency;
    double openedFrequencyMhz;  // what the hidden frequency field falls back to
    DvbProfile profile;
    bool hevc;
    bool lowLatency;
    bool udp;
    bool showTxSummary;
    double attenuationDb;
    double iqGainDb;
    std::optional<int> txTimeoutSec;
    bool txTimeoutBusy = false;
    bool allowTimeoutOff = false;
    int txTimeoutGeneration = 0;
    std::optional<std::string> txTimeoutError;
    bool nvencAvailable = false;
    bool amfAvailable = false;
    std::set<DvbProfile> intelProfiles;

    // The receiver.
    DvbRxSource rxSource;
    QString rxFrequency;
    double rxBandwidthMhz;
    std::optional<int> rxPort;
    QString rxGain;
    QString rtlDevice;
    QString rtlTcp;
    bool rxEightBit;
    bool findingRtlSdrs = false;

    // Set by the dialog: a save runs and every control is disabled.
    bool saving = false;

    static bool isRtlSource(DvbRxSource source) {
        return source == DvbRxSource::rtlSdr || source == DvbRxSource::rtlTcp;
    }
    // An RTL source receives at most 2 MHz.
    void setRxSource(DvbRxSource source);
    // The board's IQ samples are demodulated here: chosen, or automatic with a Pluto board lacking a receiver.
    bool boardIq() const;
    bool localDemodulation() const { return boardIq() || rxSource != DvbRxSource::automatic; }
    bool transmitterShown() const { return !isRtlSource(rxSource); }
    bool busy() const { return connecting || discovering; }

    // The board selected, and its host equals the trimmed host field ignoring case.
    bool hostMatches() const;

    // The transmit configuration to store: the typed frequency when the board accepts it, else (the field is
    // hidden or not yet validated) the frequency the dialog opened with.
    DvbTxConfig txConfigToSave() const;
    // The receive configuration to store; none when the frequency, or a gain that is not empty, does not read.
    std::optional<DvbIqReceive> rxConfigToSave() const;
    // Puts every transmit and receive copy into `settings` (host and uuid are the dialog's); false, with
    // nothing changed, when the receive numbers do not read.
    bool applyTo(StationSettings& settings) const;
};

}  // namespace telvor
