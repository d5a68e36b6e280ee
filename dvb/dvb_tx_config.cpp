/*
 * Builds transmit settings from JSON, replacing what it cannot accept with defaults, writes them
 * back and computes the channel's useful bit rate. Values that arrive through the constructor or a
 * changed copy are not checked, so the bit rate calculation does its own lookups and throws on an
 * unknown code rate or guard interval. Instances have no setters; changes go through copies.
 */
#include "dvb/dvb_tx_config.h"

#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace telvor {
namespace {

// These double as fallbacks in fromJson, which does not check them against the accepted lists, so
// each must itself be an accepted value.
constexpr double defaultFrequencyMhz = 435.25;
constexpr double defaultBandwidthMhz = 2.0;
constexpr std::string_view defaultFecRate = "2/3";
constexpr std::string_view defaultGuardInterval = "1/32";
constexpr std::string_view defaultModulation = "QPSK";

// The match is exact and case-sensitive: "16qam" yields the fallback, not "16QAM".
template <std::size_t N>
std::string acceptedText(const Json& object, std::string_view key, const std::array<std::string_view, N>& accepted,
                         std::string_view fallback) {
    const auto text = jsonOptString(object, key);
    if (text && std::find(accepted.begin(), accepted.end(), *text) != accepted.end()) return *text;
    return std::string(fallback);
}

// Numerator and denominator of a known code rate; nullopt for anything else.
std::optional<std::pair<int, int>> codeRate(std::string_view fec) {
    // Keep in step with fecRates: a rate accepted by fromJson but absent here would make
    // muxrateBps throw.
    constexpr std::pair<std::string_view, std::pair<int, int>> table[] = {
        {"1/2", {1, 2}}, {"2/3", {2, 3}}, {"3/4", {3, 4}}, {"5/6", {5, 6}}, {"7/8", {7, 8}}};
    for (const auto& [name, rate] : table) {
        if (name == fec) return rate;
    }
    return std::nullopt;
}

// The G of a known guard interval 1/G; nullopt for anything else.
std::optional<int> guardDivisor(std::string_view gi) {
    constexpr std::pair<std::string_view, int> table[] = {{"1/32", 32}, {"1/16", 16}, {"1/8", 8}, {"1/4", 4}};
    for (const auto& [name, divisor] : table) {
        if (name == gi) return divisor;
    }
    return std::nullopt;
}

// The running seed is shifted into each step, so the order of the calls affects the result.
void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

DvbTxConfig::DvbTxConfig()
    : DvbTxConfig(defaultFrequencyMhz, defaultBandwidthMhz, std::string(defaultFecRate),
                  std::string(defaultGuardInterval), std::string(defaultModulation), 1) {}

DvbTxConfig::DvbTxConfig(double frequencyMhz, double bandwidthMhz, std::string fecRate, std::string guardInterval,
                         std::string modulation, int rfPort)
    : frequencyMhz_(frequencyMhz),
      bandwidthMhz_(bandwidthMhz),
      fecRate_(std::move(fecRate)),
      guardInterval_(std::move(guardInterval)),
      modulation_(std::move(modulation)),
      rfPort_(rfPort) {}

const DvbTxConfig& DvbTxConfig::defaults() {
    static const DvbTxConfig config;
    return config;
}

DvbTxConfig DvbTxConfig::fromJson(const Json& value) {
    if (!value.is_object()) return defaults();
    double frequency = defaultFrequencyMhz;
    // Both limits are inclusive, and a NaN fails the comparisons and leaves the default.
    if (const auto f = jsonOptDouble(value, "freq_mhz"); f && *f >= 70.0 && *f <= 6000.0) frequency = *f;
    double bandwidth = defaultBandwidthMhz;
    if (const auto b = jsonOptDouble(value, "bw_mhz");
        b && std::find(bandwidths.begin(), bandwidths.end(), *b) != bandwidths.end()) {
        bandwidth = *b;
    }
    // Only exactly 2 selects port 2; a missing key or a value such as 3 gives port 1.
    const auto port = jsonOptDouble(value, "rf_port");
    return DvbTxConfig(frequency, bandwidth, acceptedText(value, "fec_rate", fecRates, defaultFecRate),
                       acceptedText(value, "gi_str", guardIntervals, defaultGuardInterval),
                       acceptedText(value, "modulation", modulations, defaultModulation), port && *port == 2.0 ? 2 : 1);
}

Json DvbTxConfig::toJson() const {
    Json out = Json::object();
    out["freq_mhz"] = frequencyMhz_;
    out["bw_mhz"] = bandwidthMhz_;
    out["fec_rate"] = fecRate_;
    out["gi_str"] = guardInterval_;
    out["modulation"] = modulation_;
    out["rf_port"] = rfPort_;
    return out;
}

// Changes are not validated: an unknown code rate is stored here and surfaces only when muxrateBps
// is called.
DvbTxConfig DvbTxConfig::copyWith(const Changes& changes) const {
    return DvbTxConfig(changes.frequencyMhz.value_or(frequencyMhz_), changes.bandwidthMhz.value_or(bandwidthMhz_),
                       changes.fecRate.value_or(fecRate_), changes.guardInterval.value_or(guardInterval_),
                       changes.modulation.value_or(modulation_), changes.rfPort.value_or(rfPort_));
}

std::int64_t DvbTxConfig::muxrateBps() const {
    const auto rate = codeRate(fecRate_);
    if (!rate) throw FormatError("Unsupported DVB-T code rate \"" + fecRate_ + "\".");
    const auto divisor = guardDivisor(guardInterval_);
    if (!divisor) throw FormatError("Unsupported DVB-T guard interval \"" + guardInterval_ + "\".");
    // The finite test is needed besides the sign test because NaN <= 0.0 is false.
    if (!std::isfinite(bandwidthMhz_) || bandwidthMhz_ <= 0.0) throw FormatError("Choose a DVB-T transmit bandwidth.");
    // Guard length in carriers' worth of samples; the integer division is exact for all four
    // divisors, for example 2048 / 32 = 64.
    const double guard = 2048 / *divisor;
    // Any other modulation text counts as 2 bits and is not refused.
    const double bitsPerCarrier = modulation_ == "16QAM" ? 4 : modulation_ == "64QAM" ? 6 : 2;
    // Strictly left to right: the published reference rates (1.7 MHz, 1/4, 16QAM, 3/4 giving exactly
    // 3,172,500) come out of this order of rounding.
    const double bps = bandwidthMhz_ * 1000000.0 * 8.0 / 7.0 / (2048.0 + guard) * 1512.0 * bitsPerCarrier *
                       rate->first / rate->second * 188.0 / 204.0;
    // The defaults (2 MHz, 2/3, 1/32, QPSK) give about 2010695.19, floored to 2,010,695.
    return saturateToInt64(std::floor(bps)).value_or(0);
}

std::string DvbTxConfig::bandwidthName(double bandwidthMhz) {
    // Fixed notation of the largest double takes 309 digits, so the conversion fits and its error
    // code needs no test.
    char buffer[400];
    const bool whole = std::isfinite(bandwidthMhz) && std::trunc(bandwidthMhz) == bandwidthMhz;
    // Without the fixed format, a whole number such as 100000 would come out as "1e+05", since
    // that is shorter.
    const auto result = whole ? std::to_chars(buffer, buffer + sizeof buffer, bandwidthMhz, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, bandwidthMhz);
    return std::string(buffer, result.ptr) + " MHz";
}

// Covers the same six fields as operator==; a field added here but not compared there would let
// equal configurations hash differently.
std::size_t DvbTxConfig::hash() const {
    std::size_t seed = 0;
    hashCombine(seed, std::hash<double>{}(frequencyMhz_));
    hashCombine(seed, std::hash<double>{}(bandwidthMhz_));
    hashCombine(seed, std::hash<std::string>{}(fecRate_));
    hashCombine(seed, std::hash<std::string>{}(guardInterval_));
    hashCombine(seed, std::hash<std::string>{}(modulation_));
    hashCombine(seed, std::hash<int>{}(rfPort_));
    return seed;
}

}  // namespace telvor
