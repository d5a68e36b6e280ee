/*
 * Turns a board's JSON status reply into a typed record, words it for display and follows the MER
 * over time. DvbRxStatus::fromJson() throws on a reported error or missing lock flags, but leaves
 * out an unusable measurement, so the text builders simply skip absent fields. DvbMerMonitor takes
 * the statuses through add(), which must be called in time order because it prunes by age and
 * computes rates between neighbouring samples. Its grade, margin, label and history then answer
 * from what add() stored, until clear() or a change of tuning discards it.
 */
#include "dvb/dvb_rx_status.h"

#include "dvb/dvbt_number_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace telvor {
namespace {

// Indexed by the stage's position without a bounds check, so the entries must keep the order and
// number of the stages.
constexpr std::array<std::string_view, 6> stageLabels{"AGC", "guard interval",  "equalizer", "TPS",
                                                      "FEC", "transport stream"};

// A finite JSON number as a double; NaN and infinities (1e400 parses as infinity) are not numbers here.
std::optional<double> finiteNumber(const Json* value) {
    if (!value) return std::nullopt;
    auto d = jsonToDouble(*value);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// The non-negative number rule, as a real.
std::optional<double> nonNegativeReal(const Json& object, std::string_view key) {
    auto d = finiteNumber(jsonMember(object, key));
    if (!d || *d < 0) return std::nullopt;
    return d;
}

// The non-negative number rule, as an integer: truncated toward zero, saturated at the top.
std::optional<std::int64_t> nonNegativeInteger(const Json& object, std::string_view key) {
    const Json* m = jsonMember(object, key);
    if (!m || !m->is_number()) return std::nullopt;
    // The sign is tested before truncation, so -0.5 counts as absent and does not become 0.
    if (auto d = jsonToDouble(*m); !d || *d < 0) return std::nullopt;
    return jsonToInt64(*m);
}

// An empty string counts as absent here, through dvbJsonText(), so no blank items reach the
// display.
std::optional<std::string> textMember(const Json& object, std::string_view key) {
    const Json* m = jsonMember(object, key);
    return m ? dvbJsonText(*m) : std::nullopt;
}

// Maps the decimal text character by character, so -4 becomes "⁻⁴". The table holds strings
// because these digits take several bytes in UTF-8.
std::string superscript(int exponent) {
    static constexpr std::array<std::string_view, 10> digits{"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                                             "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
    std::string out;
    for (char c : std::to_string(exponent)) {
        if (c == '-')
            out += "\u207B";
        else
            out += digits[static_cast<std::size_t>(c - '0')];
    }
    return out;
}

// "+" for values >= 0 (a negative value's own "-" shows), then the value rounded halves away from zero.
std::string signedOffset(double hz) {
    const double rounded = std::round(hz);
    const auto whole = saturateToInt64(rounded).value_or(0);
    return (hz >= 0 ? "+" : "") + std::to_string(whole);
}

std::string megabitsPerSecond(double bps) { return fixedDecimals(bps / 1'000'000.0, 2); }

}  // namespace

// ---- enumerations ---------------------------------------------------------------------------------

std::string_view DvbLockStage::label() const noexcept { return stageLabels[static_cast<std::size_t>(index())]; }

std::optional<DvbLockStage> DvbLockStage::parse(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string lower = value.get<std::string>();
    // Lowers ASCII letters by hand so that the result does not depend on the locale. "FEC" and
    // "fec" name the same stage, while an unknown name gives nothing.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return tryFromName(lower);
}

// Both limits belong to the middle grade: 0.001 and 0.01 are marginal.
DvbBerGrade dvbBerGradeFor(double preVitBer) noexcept {
    if (preVitBer < 0.001) return DvbBerGrade::good;
    if (preVitBer <= 0.01) return DvbBerGrade::marginal;
    return DvbBerGrade::poor;
}

// A margin of exactly 0 dB or 3 dB is marginal. A negative one means the MER is below what the
// code rate requires.
DvbMerGrade dvbMerGradeForMargin(double meanMarginDb) noexcept {
    if (meanMarginDb < 0) return DvbMerGrade::poor;
    if (meanMarginDb <= 3) return DvbMerGrade::marginal;
    return DvbMerGrade::good;
}

// For a code rate not listed here there is no margin, and DvbMerMonitor can then grade by bad
// packets alone.
std::optional<double> dvbRequiredMerDb(std::string_view codeRate) noexcept {
    if (codeRate == "1/2") return 5.0;
    if (codeRate == "2/3") return 7.0;
    return std::nullopt;
}

// Lets a member be sent as text or as a number, so 2 and "2" read the same. Strings are taken out
// first because dump() would put quotes around them. Booleans, null, arrays and objects give
// nothing.
std::optional<std::string> dvbJsonText(const Json& value) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return value.dump();
    }
    return std::nullopt;
}

// ---- records --------------------------------------------------------------------------------------

std::optional<DvbTps> DvbTps::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    DvbTps tps;
    // A missing flag means not valid, yet the parameters are still read: signalSummary() ignores
    // them then, while signalDetails() shows them next to "not decoded".
    tps.valid = jsonBool(value, "valid", false);
    tps.modulation = textMember(value, "modulation");
    tps.codeRate = textMember(value, "code_rate");
    tps.guardInterval = textMember(value, "guard_interval");
    tps.mode = textMember(value, "mode");
    tps.hierarchyText = textMember(value, "hierarchy_text");
    tps.cellId = jsonOptInt64(value, "cell_id");
    tps.supported = jsonOptBool(value, "supported");
    return tps;
}

// The order here is the order on screen. The valid and supported flags are left to the caller,
// which words them itself.
std::vector<std::string> DvbTps::parameterItems() const {
    std::vector<std::string> items;
    if (modulation) items.push_back(*modulation);
    if (codeRate) items.push_back("rate " + *codeRate);
    if (guardInterval) items.push_back("GI " + *guardInterval);
    if (mode) items.push_back(*mode);
    if (hierarchyText) items.push_back("hierarchy " + *hierarchyText);
    if (cellId) items.push_back("cell " + std::to_string(*cellId));
    return items;
}

Json DvbTps::toJson() const {
    Json j = Json::object();
    j["valid"] = valid;
    if (modulation) j["modulation"] = *modulation;
    if (codeRate) j["code_rate"] = *codeRate;
    if (guardInterval) j["guard_interval"] = *guardInterval;
    if (mode) j["mode"] = *mode;
    if (hierarchyText) j["hierarchy_text"] = *hierarchyText;
    if (cellId) j["cell_id"] = *cellId;
    if (supported) j["supported"] = *supported;
    return j;
}

std::optional<DvbDecoder> DvbDecoder::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    DvbDecoder decoder;
    decoder.codeRate = textMember(value, "code_rate");
    decoder.guardInterval = textMember(value, "guard_interval");
    decoder.codeRateSource = textMember(value, "code_rate_source");
    // Pairs each key with the field it fills so that both follow one rule: zero and negative
    // values count as absent, unlike the status's own freq_hz and bw_hz, where zero is kept.
    for (auto [key, field] : {std::pair{"bandwidth_hz", &decoder.bandwidthHz}, std::pair{"freq_hz", &decoder.freqHz}}) {
        const Json* m = jsonMember(value, key);
        if (auto d = finiteNumber(m); d && *d > 0) *field = jsonToInt64(*m);
    }
    return decoder;
}

Json DvbDecoder::toJson() const {
    Json j = Json::object();
    if (codeRate) j["code_rate"] = *codeRate;
    if (guardInterval) j["guard_interval"] = *guardInterval;
    if (bandwidthHz) j["bandwidth_hz"] = *bandwidthHz;
    if (freqHz) j["freq_hz"] = *freqHz;
    if (codeRateSource) j["code_rate_source"] = *codeRateSource;
    return j;
}

DvbRxStatus DvbRxStatus::fromJson(const Json& reply) {
    // Just an explicit false is an error; a reply without "ok" is read on.
    if (jsonOptBool(reply, "ok") == false) throw FormatError("The DVB receiver reported an error.");
    // The board's own wording is not the operator's message: any error it reports reads the same.
    if (auto error = jsonOptString(reply, "error"); error && !error->empty())
        throw FormatError("The DVB receiver reported an error.");
    // A missing flag is not taken as unlocked, because that would be a statement about the signal,
    // and DvbReceiver closes streams on lasting lock loss.
    const auto tsLocked = jsonOptBool(reply, "ts_locked");
    if (!tsLocked) throw FormatError("The DVB receiver returned invalid lock status.");

    Fields f;
    // An SNR of -90 dB or lower is dropped, while a moderately negative one such as -3 is kept as
    // a reading.
    if (auto snr = finiteNumber(jsonMember(reply, "snr_est_db")); snr && *snr > -90) f.snrEstDb = snr;
    f.preVitBer = nonNegativeReal(reply, "pre_vit_ber");
    f.merDb = nonNegativeReal(reply, "mer_db");
    f.tsBitrateBps = nonNegativeReal(reply, "ts_bitrate_bps");
    f.cfoHz = finiteNumber(jsonMember(reply, "cfo_hz"));
    f.okPkts = nonNegativeInteger(reply, "ok_pkts");
    f.badPkts = nonNegativeInteger(reply, "bad_pkts");
    f.freqHz = nonNegativeInteger(reply, "freq_hz");
    f.bwHz = nonNegativeInteger(reply, "bw_hz");
    // The exact comparison comes before the cast, so 1.5 is dropped and not read as input 1.
    if (auto port = finiteNumber(jsonMember(reply, "rf_port")); port && (*port == 1 || *port == 2))
        f.rfPort = static_cast<int>(*port);
    f.rfPortSelect = jsonBool(reply, "rf_port_select", false);
    if (auto rate = jsonOptString(reply, "fec_rate"); rate && !rate->empty()) f.fecRate = rate;
    if (const Json* locks = jsonMember(reply, "locks"); locks && locks->is_object()) {
        if (const Json* stage = jsonMember(*locks, "stage")) f.stage = DvbLockStage::parse(*stage);
    }
    if (const Json* tps = jsonMember(reply, "tps")) f.tps = DvbTps::fromJson(*tps);
    if (const Json* decoder = jsonMember(reply, "decoder")) f.decoder = DvbDecoder::fromJson(*decoder);
    f.deviceName = textMember(reply, "device_name");

    const Json* fpga = jsonMember(reply, "fpga");
    // An "fpga" object without a true "present" is treated like a missing one, and its other
    // members are not looked at.
    if (fpga && fpga->is_object() && jsonBool(*fpga, "present", false)) {
        const auto giLocked = jsonOptBool(*fpga, "gi_locked");
        const auto eqLocked = jsonOptBool(*fpga, "eq_locked");
        // Once the FPGA is present, both of its flags must be there. Otherwise the combined lock
        // below would rest on a guess.
        if (!giLocked || !eqLocked) throw FormatError("The DVB receiver returned invalid FPGA lock status.");
        // Transport stream, guard interval and equalizer must agree: with the first two locked and
        // the equalizer not, the status is unlocked.
        f.locked = *tsLocked && *giLocked && *eqLocked;
        f.merSupported = jsonBool(*fpga, "mer", false);
        f.eqLocked = eqLocked;
    } else {
        // The equalizer flag stays absent here, which DvbReceiver::message() treats as no sign of
        // a signal.
        f.locked = *tsLocked;
        f.merSupported = false;
    }
    return DvbRxStatus(std::move(f));
}

// Writes the keys that fromJson() reads and leaves absent fields out. "ok" is fixed because an
// error reply does not become a status, and "ts_locked" carries the combined lock, not the board's
// own flag.
Json DvbRxStatus::toJson() const {
    Json j = Json::object();
    j["ok"] = true;
    j["ts_locked"] = f_.locked;
    if (f_.stage) j["locks"] = Json{{"stage", std::string(f_.stage->name())}};
    if (f_.tps) j["tps"] = f_.tps->toJson();
    if (f_.decoder) j["decoder"] = f_.decoder->toJson();
    if (f_.cfoHz) j["cfo_hz"] = *f_.cfoHz;
    if (f_.tsBitrateBps) j["ts_bitrate_bps"] = *f_.tsBitrateBps;
    if (f_.deviceName) j["device_name"] = *f_.deviceName;
    if (f_.okPkts) j["ok_pkts"] = *f_.okPkts;
    if (f_.badPkts) j["bad_pkts"] = *f_.badPkts;
    if (f_.merDb) j["mer_db"] = *f_.merDb;
    // The guard interval flag is not stored, so true is written for it and "ts_locked" carries the
    // result. A board with TS locked, guard interval not and equalizer locked is written as false,
    // true, true and reads back as unlocked again.
    if (f_.merSupported || f_.eqLocked) {
        j["fpga"] = Json{{"present", true},
                         {"gi_locked", true},
                         {"eq_locked", f_.eqLocked.value_or(f_.locked)},
                         {"mer", f_.merSupported}};
    }
    if (f_.fecRate) j["fec_rate"] = *f_.fecRate;
    if (f_.freqHz) j["freq_hz"] = *f_.freqHz;
    if (f_.bwHz) j["bw_hz"] = *f_.bwHz;
    if (f_.rfPort) j["rf_port"] = *f_.rfPort;
    j["rf_port_select"] = f_.rfPortSelect;
    if (f_.snrEstDb) j["snr_est_db"] = *f_.snrEstDb;
    if (f_.preVitBer) j["pre_vit_ber"] = *f_.preVitBer;
    return j;
}

std::string dvbScientificText(double value) {
    // Zero has no power of ten, so it is handled before the split. A mantissa of 2.3 with exponent
    // -4 reads "2.3×10⁻⁴".
    if (value == 0) return "0";
    const auto parts = scientificOneDecimal(value);
    return parts.mantissa + "\u00D710" + superscript(parts.exponent);
}

std::optional<std::string> DvbRxStatus::signalQuality() const {
    // Unlocked readings are withheld even if present. DvbReceiver::message() then shows its plain
    // text without figures.
    if (!f_.locked || (!f_.snrEstDb && !f_.preVitBer)) return std::nullopt;
    std::vector<std::string> items;
    if (f_.snrEstDb) items.push_back("SNR " + fixedDecimals(*f_.snrEstDb, 1) + " dB");
    if (f_.preVitBer) items.push_back("Pre-Viterbi BER " + dvbScientificText(*f_.preVitBer));
    return joined(items, " \u2022 ");
}

std::optional<std::string> DvbRxStatus::signalSummary() const {
    const bool tpsValid = f_.tps && f_.tps->valid;
    std::vector<std::string> items;
    if (tpsValid && f_.tps->modulation) items.push_back(*f_.tps->modulation);
    // Valid TPS data decides alone: if it lacks a code rate, the decoder's is not put in its
    // place. The decoder's values stand in when TPS is missing or not valid; the guard interval
    // below follows the same rule.
    const std::optional<std::string> codeRate =
        tpsValid ? f_.tps->codeRate : (f_.decoder ? f_.decoder->codeRate : std::nullopt);
    if (codeRate) items.push_back(*codeRate);
    const std::optional<std::string> guard =
        tpsValid ? f_.tps->guardInterval : (f_.decoder ? f_.decoder->guardInterval : std::nullopt);
    if (guard) items.push_back("GI " + *guard);
    if (tpsValid && f_.tps->mode) items.push_back(*f_.tps->mode);
    // Names the decoder's rate just when it differs from the signalled one: 2/3 in the TPS and 1/2
    // in the decoder adds "decoding 1/2". A valid TPS without a rate also counts as different.
    if (tpsValid && f_.decoder && f_.decoder->codeRate && f_.decoder->codeRate != f_.tps->codeRate)
        items.push_back("decoding " + *f_.decoder->codeRate);
    if (f_.cfoHz) items.push_back("CFO " + signedOffset(*f_.cfoHz) + " Hz");
    // A bitrate of zero is left out of this short line, whereas signalDetails() shows it.
    if (f_.tsBitrateBps && *f_.tsBitrateBps > 0) items.push_back(megabitsPerSecond(*f_.tsBitrateBps) + " Mb/s");
    if (items.empty()) return std::nullopt;
    return joined(items, " \u00B7 ");
}

// One line per group, for a fuller view than signalSummary(). It does not depend on lock or valid
// TPS, so it also shows how far an acquisition has come.
std::optional<std::string> DvbRxStatus::signalDetails() const {
    std::vector<std::string> lines;
    if (f_.deviceName) lines.push_back("Board: " + *f_.deviceName);
    if (f_.stage) lines.push_back("Acquisition: " + std::string(f_.stage->label()));
    if (f_.tps) {
        const DvbTps& t = *f_.tps;
        std::vector<std::string> items{std::string("TPS: ") + (t.valid ? "valid" : "not decoded")};
        const std::vector<std::string> parameters = t.parameterItems();
        items.insert(items.end(), parameters.begin(), parameters.end());
        // An absent flag says nothing about support; just an explicit false adds the note.
        if (t.supported == false) items.push_back("not supported by this receiver");
        lines.push_back(joined(items, " \u00B7 "));
    }
    if (f_.decoder) {
        const DvbDecoder& d = *f_.decoder;
        std::vector<std::string> items{"Decoder:"};
        if (d.codeRate) {
            items.push_back("rate " + *d.codeRate + (d.codeRateSource ? " (" + *d.codeRateSource + ")" : ""));
        }
        if (d.guardInterval) items.push_back("GI " + *d.guardInterval);
        if (d.freqHz) items.push_back(megahertz(*d.freqHz, 3) + " MHz");
        if (d.bandwidthHz) items.push_back(bandwidthMegahertz(*d.bandwidthHz) + " MHz BW");
        lines.push_back(joined(items, " "));
    }
    if (f_.merDb) lines.push_back("MER " + fixedDecimals(*f_.merDb, 1) + " dB");
    if (f_.cfoHz) lines.push_back("CFO " + signedOffset(*f_.cfoHz) + " Hz");
    if (f_.tsBitrateBps) lines.push_back("TS " + megabitsPerSecond(*f_.tsBitrateBps) + " Mb/s");
    if (lines.empty()) return std::nullopt;
    return joined(lines, "\n");
}

// ---- MER readout ----------------------------------------------------------------------------------

void DvbMerMonitor::forgetHistory() {
    lastMerDb_.reset();
    samples_.clear();
    margins_.clear();
    badPacketTimes_.clear();
}

// Also forgets the packet counts, so the next sample starts afresh and no rate is computed across
// the gap. With the state gone, grade(), marginDb() and label() return nothing until the next
// add().
void DvbMerMonitor::clear() {
    merState_.reset();
    forgetHistory();
    lastCounts_.reset();
    badPacketRate_.reset();
    tuning_.reset();
}

void DvbMerMonitor::add(const DvbRxStatus& status, Micros now) {
    const Tuning tuning{status.freqHz(), status.bwHz(), status.rfPort()};
    // Samples from another frequency, bandwidth or input describe a different signal and must not
    // mix. A value that appears or disappears counts as a change too, while the first sample has
    // nothing to compare with.
    if (tuning_ && *tuning_ != tuning) {
        forgetHistory();
        lastCounts_.reset();
        badPacketRate_.reset();
    }
    tuning_ = tuning;

    codeRate_ = status.fecRate();

    std::optional<Counts> counts;
    if (status.badPkts() && status.okPkts()) counts = Counts{now, *status.badPkts(), *status.okPkts()};
    // Taken before the counts are overwritten. If this sample lacks a counter, the stored counts
    // become empty and the next sample gets no rate either.
    const std::optional<Counts> previous = lastCounts_;
    lastCounts_ = counts;
    badPacketRate_.reset();
    // A counter that went down has been restarted, so its difference means nothing. Demanding a
    // later time avoids dividing by zero. From 10 to 16 bad packets in 2 s gives 3 per second.
    if (previous && counts && counts->bad >= previous->bad && counts->ok >= previous->ok && counts->at > previous->at) {
        const double seconds = std::chrono::duration<double>(counts->at - previous->at).count();
        badPacketRate_ = static_cast<double>(counts->bad - previous->bad) / seconds;
        // Remembers when the count grew, not by how much: a single bad packet is enough to make
        // the grade poor.
        if (counts->bad > previous->bad) badPacketTimes_.push_back(now);
    }

    // An entry of exactly 30 s, or 5 s for bad packets, still stays. Pruning comes before the new
    // MER value is stored and also runs while none arrives, so old values do not linger.
    std::erase_if(samples_, [&](const Sample& s) { return now - s.at > std::chrono::seconds(30); });
    std::erase_if(badPacketTimes_, [&](Micros t) { return now - t > std::chrono::seconds(5); });

    // Support is tested first, since without it a missing MER would read as a weak signal or as
    // still measuring.
    if (!status.merSupported()) {
        merState_ = DvbMerState::unsupported;
        forgetHistory();
    } else if (status.eqLocked() == true) {
        if (!status.merDb()) {
            // The equalizer is locked but no figure has come yet. The last value goes, while
            // history and margins stay, so a short gap does not restart the averaging.
            merState_ = DvbMerState::measuring;
            lastMerDb_.reset();
        } else {
            const double mer = *status.merDb();
            merState_ = DvbMerState::value;
            lastMerDb_ = mer;
            samples_.push_back({now, mer});
            const auto required = codeRate_ ? dvbRequiredMerDb(*codeRate_) : std::nullopt;
            if (required) {
                // A sliding window of the three newest margins smooths the grade, so one odd
                // sample has less effect on it.
                margins_.push_back(mer - *required);
                while (margins_.size() > 3) margins_.erase(margins_.begin());
            } else {
                // Without a known requirement the old margins no longer apply, and keeping them
                // would grade this sample by an earlier code rate.
                margins_.clear();
            }
        }
    } else {
        // An equalizer flag that is absent ends up here as well, not just one that is false.
        merState_ = DvbMerState::noSignal;
        forgetHistory();
    }
}

// Uses the latest sample alone, so it can differ from grade(), which averages. An MER of 8.5 dB at
// rate 2/3 gives 1.5 dB.
std::optional<double> DvbMerMonitor::marginDb() const {
    if (merState_ != DvbMerState::value || !lastMerDb_ || !codeRate_) return std::nullopt;
    const auto required = dvbRequiredMerDb(*codeRate_);
    if (!required) return std::nullopt;
    return *lastMerDb_ - *required;
}

std::optional<DvbMerGrade> DvbMerMonitor::grade() const {
    if (merState_ != DvbMerState::value) return std::nullopt;
    // add() keeps only the bad packets of the last 5 s before the latest sample.
    if (!badPacketTimes_.empty()) return DvbMerGrade::poor;
    if (margins_.empty()) return std::nullopt;
    // At rate 2/3, MER values of 11, 9.5 and 8 dB give margins of 4, 2.5 and 1. Their mean of 2.5
    // dB is marginal, although the first alone would be good.
    const double mean = std::accumulate(margins_.begin(), margins_.end(), 0.0) / static_cast<double>(margins_.size());
    return dvbMerGradeForMargin(mean);
}

// Copies the values oldest first, without their times, so uneven gaps between samples are not
// visible to the caller.
std::vector<double> DvbMerMonitor::history() const {
    std::vector<double> values;
    values.reserve(samples_.size());
    for (const auto& s : samples_) values.push_back(s.merDb);
    return values;
}

std::optional<std::string> DvbMerMonitor::label() const {
    // Nothing has been added yet, or clear() was called; this differs from "No signal", which is a
    // finding.
    if (!merState_) return std::nullopt;
    switch (*merState_) {
        case DvbMerState::unsupported: return "MER: not supported by this board's firmware";
        case DvbMerState::noSignal: return "No signal";
        case DvbMerState::measuring: return "Measuring...";
        case DvbMerState::value:
            return lastMerDb_ ? fixedDecimals(*lastMerDb_, 1) + " dB" : std::string("Measuring...");
    }
    return std::nullopt;
}

}  // namespace telvor
