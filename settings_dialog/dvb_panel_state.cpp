/*
 * Carries the DVB settings from their stored form into editable copies and back. The constructor
 * fills the copies, with typed numbers kept as text, and applyTo() parses that text again when the
 * settings are to be stored. Unreadable receive numbers stop applyTo(), while an unusable transmit
 * frequency falls back to the one remembered at opening. Refused pairings take a separate path:
 * pairingUsableWith() stops their use at once, and forgetRefusedPairings() deletes them from the
 * store later.
 */
#include "settings_dialog/dvb_panel_state.h"

#include "core/number_text.h"

#include <charconv>
#include <cmath>

namespace telvor {

std::optional<double> parseDecimal(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> parseTxFrequency(const QString& text) {
    const auto value = parseDecimal(text);
    // Both limits are accepted themselves: "70" and "6000" pass, "69.999" does not.
    if (!value || *value < kDvbTxMinMhz || *value > kDvbTxMaxMhz) return std::nullopt;
    return value;
}

// Whole numbers ask for fixed notation because the shortest form may be an exponent: 100000 would
// read "1e+05". The buffer has room for the largest double written out, 309 digits.
QString mhzText(double value) {
    char buffer[400];
    const bool whole = std::isfinite(value) && std::trunc(value) == value;
    const auto result = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

QString threeDecimals(double value) { return fixedDecimalsText(value, 3); }

// Returns the message for the first conflict in the order of `found`; later ones are not reported.
std::optional<std::string> boardConflict(const std::vector<DvbDevice>& found,
                                         const std::map<std::string, std::string>& pairedHosts) {
    const auto same = [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
    };
    for (std::size_t i = 0; i < found.size(); ++i) {
        const DvbDevice& board = found[i];
        std::vector<std::string> hosts{board.host()};
        bool seenBefore = false;
        for (std::size_t j = 0; j < found.size(); ++j) {
            if (j == i || found[j].uuid() != board.uuid()) continue;
            if (j < i) seenBefore = true;
            // Gathers the hosts of later entries with the same uuid: with A at h1, B at h2 and A
            // at h3, the first pass ends with h1 and h3 and the message lists both.
            if (j > i) hosts.push_back(found[j].host());
        }
        if (seenBefore) continue;
        const std::string name = "\"" + board.friendlyName() + "\"";
        const std::string rest = " Nothing was selected: choose your board or connect to it by its address.";
        if (hosts.size() > 1) {
            std::string list;
            for (std::size_t h = 0; h < hosts.size(); ++h) list += (h == 0 ? "" : ", ") + hosts[h];
            return "More than one device answers as the board " + name + " (at " + list + ")." + rest;
        }
        const auto paired = pairedHosts.find(board.uuid());
        // A board without a stored pairing, or whose pairing has no host recorded, is no conflict.
        // Hosts are compared as text, ignoring case.
        if (paired != pairedHosts.end() && !paired->second.empty() && !same(paired->second, board.host())) {
            return "A device at " + board.host() + " answers as the board " + name + ", which this station paired at " +
                   paired->second + "." + rest;
        }
    }
    return std::nullopt;
}

// The map is taken by value so that it lives in the coroutine across each co_await, whatever the
// caller does with its own.
QCoro::Task<> forgetRefusedPairings(std::map<std::string, std::string> refused) {
    for (const auto& [uuid, token] : refused) {
        // Caught per board, so one failing store does not keep the remaining pairings from being
        // handled.
        try {
            const std::optional<SdrPairing> stored = co_await StationSettings::loadBoardPairing(uuid);
            if (stored && stored->token() == token) co_await StationSettings::clearBoardPairing(uuid);
        } catch (const std::exception&) {
            // Left stored: the board refuses it, and the next dialog drops it again on the board's word.
        }
    }
}

// A refusal counts for one token only: after a new pairing with the same board the tokens differ,
// and only the host check decides.
bool DvbPanelState::pairingUsableWith(const SdrPairing& pairing, const std::string& uuid,
                                      const std::string& host) const {
    const auto refused = pairingsToForget.find(uuid);
    if (refused != pairingsToForget.end() && refused->second == pairing.token()) return false;
    return pairing.madeWith(host);
}

// No board is selected yet; only the host text and the stored uuid and host are known. A stored
// transmit frequency of 50 MHz still shows as "50.000", but since it does not parse as a valid
// one, a save falls back to openedFrequencyMhz.
DvbPanelState::DvbPanelState(const StationSettings& s)
    : boardHost(QString::fromStdString(s.dvbtHost)),
      storedUuid(s.dvbtUuid),
      storedHost(s.dvbtHost),
      txConfig(s.dvbtTx),
      frequency(threeDecimals(s.dvbtTx.frequencyMhz())),
      // A record built in code may carry a frequency no board takes; the default channel stands in then.
      openedFrequencyMhz(s.dvbtTx.frequencyMhz() >= kDvbTxMinMhz && s.dvbtTx.frequencyMhz() <= kDvbTxMaxMhz
                             ? s.dvbtTx.frequencyMhz()
                             : DvbTxConfig::defaults().frequencyMhz()),
      profile(s.dvbtProfile),
      hevc(s.dvbtHevc),
      lowLatency(s.dvbtLowLatency),
      udp(s.dvbtUdp),
      showTxSummary(s.dvbtShowTxSummary),
      attenuationDb(s.dvbtAttenuationDb),
      iqGainDb(s.dvbtIqGainDb),
      rxSource(s.dvbtRx.source()),
      rxFrequency(threeDecimals(s.dvbtRx.frequencyMhz())),
      rxBandwidthMhz(s.dvbtRx.bandwidthMhz()),
      rxPort(s.dvbtRx.rfPort()),
      rxGain(s.dvbtRx.gainDb() ? mhzText(*s.dvbtRx.gainDb()) : QString()),
      rtlDevice(QString::fromStdString(s.dvbtRx.rtlDevice())),
      rtlTcp(QString::fromStdString(s.dvbtRx.rtlTcp())),
      rxEightBit(s.dvbtRx.eightBit()) {}

void DvbPanelState::setRxSource(DvbRxSource source) {
    rxSource = source;
    // The bandwidth is only ever lowered here: 8 MHz becomes 2 on a change to an RTL source and
    // stays 2 on the way back.
    if (isRtlSource(source) && rxBandwidthMhz > 2.0) rxBandwidthMhz = 2.0;
}

bool DvbPanelState::boardIq() const {
    if (rxSource == DvbRxSource::boardIq) return true;
    // The automatic choice needs a selected board to judge by, so without one the answer is false.
    return rxSource == DvbRxSource::automatic && board && !board->rxPresent() && board->isPluto();
}

bool DvbPanelState::hostMatches() const {
    return board && QString::fromStdString(board->host()).compare(boardHost.trimmed(), Qt::CaseInsensitive) == 0;
}

DvbTxConfig DvbPanelState::txConfigToSave() const {
    // With "50" typed and 474 MHz at opening, 474 is stored; the other transmit values come from
    // txConfig unchanged.
    const double frequencyMhz = parseTxFrequency(frequency).value_or(openedFrequencyMhz);
    return txConfig.copyWith({.frequencyMhz = frequencyMhz});
}

std::optional<DvbIqReceive> DvbPanelState::rxConfigToSave() const {
    const auto frequencyMhz = parseDecimal(rxFrequency);
    if (!frequencyMhz) return std::nullopt;
    std::optional<double> gain;
    // An empty gain is valid and is passed on as none, whereas text that does not read, such as
    // "20,5", rejects the whole configuration.
    if (!rxGain.trimmed().isEmpty()) {
        gain = parseDecimal(rxGain);
        if (!gain) return std::nullopt;
    }
    return DvbIqReceive(rxSource, *frequencyMhz, rxBandwidthMhz, gain, rtlDevice.trimmed().toStdString(),
                        rtlTcp.trimmed().toStdString(), rxEightBit, rxPort);
}

bool DvbPanelState::applyTo(StationSettings& s) const {
    // Parsed before the first assignment, because this is the only step that can refuse and `s`
    // must then be left untouched.
    const auto rx = rxConfigToSave();
    if (!rx) return false;
    s.dvbtAttenuationDb = attenuationDb;
    s.dvbtIqGainDb = iqGainDb;
    s.dvbtProfile = profile;
    s.dvbtHevc = hevc;
    s.dvbtLowLatency = lowLatency;
    s.dvbtUdp = udp;
    s.dvbtShowTxSummary = showTxSummary;
    s.dvbtTx = txConfigToSave();
    s.dvbtRx = *rx;
    return true;
}

}  // namespace telvor
