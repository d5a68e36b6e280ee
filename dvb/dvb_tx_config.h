// The channel and DVB-T parameters a board transmits with, as the settings keep them and the board's
// transmitter start takes them, and the channel's useful bit rate that sizes the encoder's multiplex.
#pragma once

#include "core/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

class DvbTxConfig {
public:
    // Bandwidths in MHz in the order the settings dialog lists them.
    static constexpr std::array<double, 9> bandwidths{1.0, 1.7, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    static constexpr std::array<std::string_view, 5> fecRates{"1/2", "2/3", "3/4", "5/6", "7/8"};
    static constexpr std::array<std::string_view, 4> guardIntervals{"1/32", "1/16", "1/8", "1/4"};
    static constexpr std::array<std::string_view, 3> modulations{"QPSK", "16QAM", "64QAM"};

    // Fields to change in copyWith; an empty one keeps the current value.
    struct Changes {
        std::optional<double> frequencyMhz = std::nullopt;
        std::optional<double> bandwidthMhz = std::nullopt;
        std::optional<std::string> fecRate = std::nullopt;
        std::optional<std::string> guardInterval = std::nullopt;
        std::optional<std::string> modulation = std::nullopt;
        std::optional<int> rfPort = std::nullopt;
    };

    // The default configuration: 435.25 MHz, 2.0 MHz, "2/3", "1/32", "QPSK", port 1.
    DvbTxConfig();
    // Values built in code are taken as given; muxrateBps refuses what it cannot compute.
    DvbTxConfig(double frequencyMhz, double bandwidthMhz, std::string fecRate, std::string guardInterval,
                std::string modulation, int rfPort);

    static const DvbTxConfig& defaults();

    double frequencyMhz() const { return frequencyMhz_; }
    double bandwidthMhz() const { return bandwidthMhz_; }
    const std::string& fecRate() const { return fecRate_; }
    const std::string& guardInterval() const { return guardInterval_; }
    const std::string& modulation() const { return modulation_; }
    int rfPort() const { return rfPort_; }

    // Never throws: a non-object gives the defaults, each missing or unaccepted key its own default.
    static DvbTxConfig fromJson(const Json& value);
    // "freq_mhz", "bw_mhz", "fec_rate", "gi_str", "modulation", "rf_port" in this order.
    Json toJson() const;
    DvbTxConfig copyWith(const Changes& changes) const;

    // Useful bit rate of a non-hierarchical DVB-T channel in bit/s, rounded down. A code rate or guard
    // interval outside the known sets, or a bandwidth that is not a positive number, raises FormatError.
    std::int64_t muxrateBps() const;

    // "2 MHz", "1.7 MHz": whole numbers without decimals, others in their shortest exact form.
    static std::string bandwidthName(double bandwidthMhz);

    // Reals compare numerically, so a NaN frequency equals nothing.
    bool operator==(const DvbTxConfig& other) const = default;
    std::size_t hash() const;

private:
    double frequencyMhz_;
    double bandwidthMhz_;
    std::string fecRate_;
    std::string guardInterval_;
    std::string modulation_;
    int rfPort_;
};

}  // namespace telvor

template <>
struct std::hash<telvor::DvbTxConfig> {
    std::size_t operator()(const telvor::DvbTxConfig& config) const { return config.hash(); }
};
