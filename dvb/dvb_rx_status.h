// The receiver status model: one sample of a DVB-T receiver's state as the board (or the IQ receiver)
// reports it, the three text forms the station shows for it, the quality grades and the MER readout that
// turns a sequence of samples into a value, a margin and a grade.
#pragma once

#include "core/clock.h"
#include "core/enumeration.h"
#include "core/errors.h"
#include "core/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvor {

// A receiver status that cannot be used; the message is written for the operator and shown unchanged.
class DvbStatusException : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "DvbStatusException"; }
};

// ---- enumerations ---------------------------------------------------------------------------------

// Acquisition stages in the order a receiver passes them.
enum class DvbLockStageValue { agc, gi, eq, tps, fec, ts };
class DvbLockStage : public Enumeration<DvbLockStage, DvbLockStageValue, 6> {
public:
    using enum DvbLockStageValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbLockStage";
    static constexpr std::array<std::string_view, 6> names{"agc", "gi", "eq", "tps", "fec", "ts"};

    // "AGC", "guard interval", "equalizer", "TPS", "FEC", "transport stream".
    std::string_view label() const noexcept;
    // The stage whose name equals the JSON string lower-cased; absent for anything else.
    static std::optional<DvbLockStage> parse(const Json& value);
};

// State of the MER readout.
enum class DvbMerStateValue { unsupported, noSignal, measuring, value };
class DvbMerState : public Enumeration<DvbMerState, DvbMerStateValue, 4> {
public:
    using enum DvbMerStateValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbMerState";
    static constexpr std::array<std::string_view, 4> names{"unsupported", "noSignal", "measuring", "value"};
};

// MER grade, worst first (only compared by value).
enum class DvbMerGradeValue { poor, marginal, good };
class DvbMerGrade : public Enumeration<DvbMerGrade, DvbMerGradeValue, 3> {
public:
    using enum DvbMerGradeValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbMerGrade";
    static constexpr std::array<std::string_view, 3> names{"poor", "marginal", "good"};
};

// BER grade, best first: the receive slot colours it by position (green, yellow, red).
enum class DvbBerGradeValue { good, marginal, poor };
class DvbBerGrade : public Enumeration<DvbBerGrade, DvbBerGradeValue, 3> {
public:
    using enum DvbBerGradeValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbBerGrade";
    static constexpr std::array<std::string_view, 3> names{"good", "marginal", "poor"};
};

// BER thresholds: below 0.001 good, up to and including 0.01 marginal, above poor.
DvbBerGrade dvbBerGradeFor(double preVitBer) noexcept;
// MER grade of a mean margin in dB: below 0 poor, 0 to 3 inclusive marginal, above 3 good.
DvbMerGrade dvbMerGradeForMargin(double meanMarginDb) noexcept;
// The MER a code rate needs ("1/2" 5 dB, "2/3" 7 dB); absent for a rate without a requirement.
std::optional<double> dvbRequiredMerDb(std::string_view codeRate) noexcept;

// A reply value read as text: a non-empty string as is, a number as its decimal text (an integer
// without a point, a real in its shortest exact form), anything else absent.
std::optional<std::string> dvbJsonText(const Json& value);

// ---- records --------------------------------------------------------------------------------------

// The decoded transmission parameters (TPS).
struct DvbTps {
    bool valid = false;
    std::optional<std::string> modulation{};
    std::optional<std::string> codeRate{};
    std::optional<std::string> guardInterval{};
    std::optional<std::string> mode{};  // the FFT mode as the board words it
    std::optional<std::string> hierarchyText{};
    std::optional<std::int64_t> cellId{};
    std::optional<bool> supported{};  // false when the receiver cannot decode TPS

    // Absent when the value is not a JSON object; never fails.
    static std::optional<DvbTps> fromJson(const Json& value);
    Json toJson() const;
    // The present parameters as text items, in this order: modulation, "rate 2/3", "GI 1/8", mode,
    // "hierarchy ...", "cell 12". Callers add their own word for an unsupported TPS.
    std::vector<std::string> parameterItems() const;
    bool operator==(const DvbTps&) const = default;
};

// The parameters the decoder runs with.
struct DvbDecoder {
    std::optional<std::string> codeRate{};
    std::optional<std::string> guardInterval{};
    std::optional<std::int64_t> bandwidthHz{};
    std::optional<std::int64_t> freqHz{};
    std::optional<std::string> codeRateSource{};  // where the decoder took its code rate from

    static std::optional<DvbDecoder> fromJson(const Json& value);
    Json toJson() const;
    bool operator==(const DvbDecoder&) const = default;
};

// One sample of the receiver's state. Immutable; build one from the board's reply with fromJson or from
// all fields (readers that synthesise a sample), and derive a changed copy through fields().
class DvbRxStatus {
public:
    struct Fields {
        bool locked = false;
        std::optional<DvbLockStage> stage{};
        std::optional<DvbTps> tps{};
        std::optional<DvbDecoder> decoder{};
        std::optional<double> cfoHz{};
        std::optional<double> tsBitrateBps{};
        std::optional<std::string> deviceName{};
        std::optional<std::int64_t> okPkts{};
        std::optional<std::int64_t> badPkts{};
        std::optional<double> merDb{};
        bool merSupported = false;
        std::optional<bool> eqLocked{};
        std::optional<std::string> fecRate{};
        std::optional<std::int64_t> freqHz{};
        std::optional<std::int64_t> bwHz{};
        std::optional<int> rfPort{};
        bool rfPortSelect = false;
        std::optional<double> snrEstDb{};
        std::optional<double> preVitBer{};
        bool operator==(const Fields&) const = default;
    };

    DvbRxStatus() = default;
    explicit DvbRxStatus(Fields fields) : f_(std::move(fields)) {}

    // Reads the board's receiver status reply. Raises FormatError when the receiver reports an error or
    // the lock flags are unusable; any other odd key only leaves its field absent.
    static DvbRxStatus fromJson(const Json& reply);
    // The reply shape fromJson reads back.
    Json toJson() const;

    const Fields& fields() const noexcept { return f_; }
    bool locked() const noexcept { return f_.locked; }
    const std::optional<DvbLockStage>& stage() const noexcept { return f_.stage; }
    const std::optional<DvbTps>& tps() const noexcept { return f_.tps; }
    const std::optional<DvbDecoder>& decoder() const noexcept { return f_.decoder; }
    const std::optional<double>& cfoHz() const noexcept { return f_.cfoHz; }
    const std::optional<double>& tsBitrateBps() const noexcept { return f_.tsBitrateBps; }
    const std::optional<std::string>& deviceName() const noexcept { return f_.deviceName; }
    const std::optional<std::int64_t>& okPkts() const noexcept { return f_.okPkts; }
    const std::optional<std::int64_t>& badPkts() const noexcept { return f_.badPkts; }
    const std::optional<double>& merDb() const noexcept { return f_.merDb; }
    bool merSupported() const noexcept { return f_.merSupported; }
    const std::optional<bool>& eqLocked() const noexcept { return f_.eqLocked; }
    const std::optional<std::string>& fecRate() const noexcept { return f_.fecRate; }
    const std::optional<std::int64_t>& freqHz() const noexcept { return f_.freqHz; }
    const std::optional<std::int64_t>& bwHz() const noexcept { return f_.bwHz; }
    const std::optional<int>& rfPort() const noexcept { return f_.rfPort; }
    bool rfPortSelect() const noexcept { return f_.rfPortSelect; }
    const std::optional<double>& snrEstDb() const noexcept { return f_.snrEstDb; }
    const std::optional<double>& preVitBer() const noexcept { return f_.preVitBer; }

    // One line for the receive status line ("SNR 12.3 dB • Pre-Viterbi BER 4.6×10⁻⁵"); only when locked.
    std::optional<std::string> signalQuality() const;
    // One line for the receive slot ("QPSK · 2/3 · GI 1/8 · 8K · CFO +120 Hz · 5.23 Mb/s").
    std::optional<std::string> signalSummary() const;
    // Several lines for the slot's tooltip.
    std::optional<std::string> signalDetails() const;

    bool operator==(const DvbRxStatus&) const = default;

private:
    Fields f_;
};

// "0" for 0, else the value with one decimal, "×10" and the exponent in superscript digits.
std::string dvbScientificText(double value);

// ---- MER readout ----------------------------------------------------------------------------------

// Turns the sequence of status samples into the MER readout: state, last value, 30 s history, the margin
// over what the code rate needs, a grade, and the bad-packet rate. A change of frequency, bandwidth or
// input starts the history afresh.
class DvbMerMonitor {
public:
    struct Sample {
        Micros at;
        double merDb;
    };

    void add(const DvbRxStatus& status, Micros now);
    void clear();

    std::optional<DvbMerState> merState() const noexcept { return merState_; }
    std::optional<double> lastMerDb() const noexcept { return lastMerDb_; }
    std::optional<double> badPacketRate() const noexcept { return badPacketRate_; }
    const std::optional<std::string>& codeRate() const noexcept { return codeRate_; }
    std::optional<double> marginDb() const;
    std::optional<DvbMerGrade> grade() const;
    std::vector<double> history() const;
    std::optional<std::string> label() const;

private:
    struct Counts {
        Micros at;
        std::int64_t bad;
        std::int64_t ok;
    };
    struct Tuning {
        std::optional<std::int64_t> freqHz{};
        std::optional<std::int64_t> bwHz{};
        std::optional<int> rfPort{};
        bool operator==(const Tuning&) const = default;
    };

    void forgetHistory();

    std::optional<DvbMerState> merState_{};
    std::optional<double> lastMerDb_{};
    std::optional<std::string> codeRate_{};
    std::vector<Sample> samples_;
    std::vector<double> margins_;
    std::vector<Micros> badPacketTimes_;  // within 5 s before the latest sample
    std::optional<Counts> lastCounts_{};
    std::optional<double> badPacketRate_{};
    std::optional<Tuning> tuning_{};
};

}  // namespace telvor
