// Receive configuration of DVB mode: where the received DVB-T signal comes from (the board's own receiver,
// the board's IQ stream, an RTL-SDR dongle or an rtl_tcp server) and how to tune it.
#pragma once

#include "core/enumeration.h"
#include "core/json.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace telvor {

enum class DvbRxSourceValue { automatic, boardIq, rtlSdr, rtlTcp };
class DvbRxSource : public Enumeration<DvbRxSource, DvbRxSourceValue, 4> {
public:
    using enum DvbRxSourceValue;
    using Enumeration::Enumeration;
    using Enumeration::fromName;
    static constexpr std::string_view typeName = "DvbRxSource";
    static constexpr std::array<std::string_view, 4> names{"automatic", "boardIq", "rtlSdr", "rtlTcp"};

    // The value whose name equals the text exactly; automatic for anything else.
    static DvbRxSource fromName(std::optional<std::string_view> name) noexcept { return fromName(name, automatic); }

    // What the settings dialog lists.
    std::string_view label() const noexcept;
};

class DvbIqReceive {
public:
    // Bandwidths in MHz a receive channel may have.
    static constexpr std::array<double, 9> bandwidths{1.0, 1.7, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};

    // The default configuration: automatic source, 1255.0 MHz, 6.0 MHz, automatic gain, first dongle, no
    // rtl_tcp server, 16-bit samples, no stored board input.
    DvbIqReceive();
    // Not validated here: validate() says what is wrong in the operator's words.
    DvbIqReceive(DvbRxSource source, double frequencyMhz, double bandwidthMhz, std::optional<double> gainDb,
                 std::string rtlDevice, std::string rtlTcp, bool eightBit, std::optional<int> rfPort);

    static const DvbIqReceive& defaults();

    DvbRxSource source() const { return source_; }
    double frequencyMhz() const { return frequencyMhz_; }
    double bandwidthMhz() const { return bandwidthMhz_; }
    // Absent: automatic gain.
    std::optional<double> gainDb() const { return gainDb_; }
    // Serial number or index of the RTL-SDR dongle; empty for the first one.
    const std::string& rtlDevice() const { return rtlDevice_; }
    // rtl_tcp server as host or host:port.
    const std::string& rtlTcp() const { return rtlTcp_; }
    bool eightBit() const { return eightBit_; }
    // Input of the board's own receiver, 1 or 2; absent when none is stored.
    std::optional<int> rfPort() const { return rfPort_; }

    // Never throws: a non-object gives the defaults, each missing or unaccepted key its own default.
    static DvbIqReceive fromJson(const Json& value);
    // "source", "freq_mhz", "bw_mhz", "gain_db", "rtl_device", "rtl_tcp", "eight_bit", "rf_port" in this
    // order; an absent gain or input is written as null.
    Json toJson() const;
    DvbIqReceive copyWith(int rfPort) const;

    // Raises FormatError with the operator's message for the first thing that cannot be received as set.
    void validate() const;

    // Reals compare numerically, so a NaN frequency equals nothing; two absent gains or inputs are equal.
    bool operator==(const DvbIqReceive& other) const = default;
    std::size_t hash() const;

private:
    DvbRxSource source_;
    double frequencyMhz_;
    double bandwidthMhz_;
    std::optional<double> gainDb_;
    std::string rtlDevice_;
    std::string rtlTcp_;
    bool eightBit_;
    std::optional<int> rfPort_;
};

// Host and port of an rtl_tcp server given as host or host:port (port 1234 when none is given). Raises
// FormatError "Enter the rtl_tcp server as host or host:port." for anything else.
std::pair<std::string, int> parseRtlTcp(std::string_view text);

// Check of a value that goes onto the onair-cli command line as one argument: raises FormatError
// "The <word> name cannot contain commas or spaces." when the trimmed value holds a comma, a semicolon or
// white space. `word` is "RTL-SDR" or "board".
void checkOnAirArgument(std::string_view value, std::string_view word);

}  // namespace telvor

template <>
struct std::hash<telvor::DvbIqReceive> {
    std::size_t operator()(const telvor::DvbIqReceive& config) const { return config.hash(); }
};
