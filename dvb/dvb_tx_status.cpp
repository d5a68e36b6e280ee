/*
 * Turns the board's JSON reply into plain values and those values into operator texts.
 * DvbTxStatus::fromJson reads the nested session and safety blocks through their own fromJson, and
 * the small readers above them replace an unusable number with a fallback, so the later steps work
 * on finite, in-range values. The functions after that take a finished status and keep no state:
 * one decides whether the board left the air for good, another words the reason, and the last two
 * format times.
 */
#include "dvb/dvb_tx_status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace telvor {
namespace {

// A finite number, or the fallback.
double readReal(const Json& object, std::string_view key, double fallback) {
    const auto value = jsonOptDouble(object, key);
    return value && std::isfinite(*value) ? *value : fallback;
}

// A number truncated toward zero; the fallback when it is no number or does not fit T (1e300 is no count).
template <typename T>
T readWhole(const Json& object, std::string_view key, T fallback) {
    const Json* member = jsonMember(object, key);
    if (!member || !member->is_number()) return fallback;
    constexpr auto low = std::numeric_limits<T>::min();
    constexpr auto high = std::numeric_limits<T>::max();
    // Unsigned comes first because the JSON library also counts unsigned values as integers, and
    // one above the signed 64-bit range would turn negative if read as signed. For an int,
    // 3000000000 gives the fallback.
    if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(high) ? static_cast<T>(value) : fallback;
    }
    if (member->is_number_integer()) {
        const auto value = member->get<std::int64_t>();
        return value >= low && value <= high ? static_cast<T>(value) : fallback;
    }
    // Truncated before the range test, so 15.9 reads as 15 and 2147483647.5 still fits an int.
    const double value = std::trunc(member->get<double>());
    // -low is max + 1, a power of two that a double holds exactly; NaN and infinities fail the test too.
    if (!(value >= static_cast<double>(low) && value < -static_cast<double>(low))) return fallback;
    return static_cast<T>(value);
}

bool isTrue(const Json& object, std::string_view key) { return jsonBool(object, key, false); }

// A latency value: present only when a finite number of at least 0.
std::optional<double> readLatency(const Json* latency, std::string_view key) {
    // The pointer is null when the reply has no latency block; each latency value then reads as
    // absent.
    if (!latency || !latency->is_object()) return std::nullopt;
    const auto value = jsonOptDouble(*latency, key);
    if (!value || !std::isfinite(*value) || *value < 0.0) return std::nullopt;
    return value;
}

// Halves round away from zero, so 79.5 gives "80".
std::string roundedText(double value) { return std::to_string(saturateToInt64(std::round(value)).value_or(0)); }

}  // namespace

std::optional<DvbTxSafety> DvbTxSafety::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    DvbTxSafety s;
    // The fallbacks are the fields of the fresh object, so the defaults are kept in one place, the
    // struct's declaration.
    s.deadmanSec = readWhole(value, "deadman_sec", s.deadmanSec);
    s.deadmanActive = isTrue(value, "deadman_active");
    s.deadmanRemS = readReal(value, "deadman_rem_s", s.deadmanRemS);
    s.maxTxSec = readWhole(value, "max_tx_sec", s.maxTxSec);
    s.totRemS = readReal(value, "tot_rem_s", s.totRemS);
    s.onAirSec = readReal(value, "on_air_sec", s.onAirSec);
    s.tripped = readWhole(value, "tripped", s.tripped);
    return s;
}

std::optional<DvbTxSession> DvbTxSession::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    DvbTxSession s;
    s.endedAgoS = readReal(value, "ended_ago_s", s.endedAgoS);
    s.valid = isTrue(value, "valid");
    s.active = isTrue(value, "active");
    s.durationS = readReal(value, "duration_s", s.durationS);
    s.unkeyReason = jsonString(value, "unkey_reason", "");
    s.modulation = jsonString(value, "modulation", "");
    s.fecRate = jsonString(value, "fec_rate", "");
    s.giStr = jsonString(value, "gi_str", "");
    s.freqMhz = readReal(value, "freq_mhz", s.freqMhz);
    s.attenDb = readReal(value, "atten_db", s.attenDb);
    s.iqGainDb = readReal(value, "iq_gain_db", s.iqGainDb);
    s.payloadAvgPct = readReal(value, "payload_avg_pct", s.payloadAvgPct);
    s.payloadMaxPct = readReal(value, "payload_max_pct", s.payloadMaxPct);
    s.backlogMaxMs = readReal(value, "backlog_max_ms", s.backlogMaxMs);
    // The type is spelled out because a plain 0 would make this an int read, and a count of
    // 3000000000 would fall back to 0.
    s.underruns = readWhole<std::int64_t>(value, "underruns", 0);
    s.ringDrops = readWhole<std::int64_t>(value, "ring_drops", 0);
    s.clipsPerS = readReal(value, "clips_per_s", s.clipsPerS);
    s.keyupMs = readReal(value, "keyup_ms", s.keyupMs);
    return s;
}

DvbTxStatus DvbTxStatus::fromJson(const Json& value) {
    DvbTxStatus s;
    if (!value.is_object()) return s;
    if (const Json* session = jsonMember(value, "session")) s.session = DvbTxSession::fromJson(*session);
    s.armed = jsonOptBool(value, "armed");
    s.unkeyReason = jsonString(value, "unkey_reason", "");
    // Needs the session read above. A reason in the reply itself wins over the one in the session.
    if (s.unkeyReason.empty() && s.session) s.unkeyReason = s.session->unkeyReason;
    if (const Json* safety = jsonMember(value, "safety")) s.safety = DvbTxSafety::fromJson(*safety);
    if (const Json* fpga = jsonMember(value, "fpga")) s.fpgaV5 = isTrue(*fpga, "v5");
    s.rfPortSelect = isTrue(value, "rf_port_select");
    s.inhibit = isTrue(value, "inhibit");
    s.summary = jsonString(value, "summary", "");
    // readReal has already replaced a value that is not finite, which clamp would not do for NaN.
    // A reply of -120 becomes -89, and 5 becomes 0.
    s.maxAttenDb = std::clamp(readReal(value, "max_atten_db", 0.0), -89.0, 0.0);
    s.onAirWord = jsonOptBool(value, "on_air");
    // An empty optional compares unequal to true, so onAir is false both for a plain no and for no
    // word at all; onAirWord keeps the two apart.
    s.onAir = s.onAirWord == true;
    const Json* latency = jsonMember(value, "latency");
    s.ingestBacklogMs = readLatency(latency, "ingest_backlog_ms");
    s.payloadPct = readLatency(latency, "payload_pct");
    s.keyupMs = readLatency(latency, "keyup_ms");
    s.lastUnkeyMs = readLatency(latency, "last_unkey_ms");
    return s;
}

std::optional<std::string> DvbTxStatus::latencySummary() const {
    std::string line;
    const auto add = [&line](const std::optional<double>& value, const char* before, const char* after) {
        // Presence decides, not size: a payload of 0 is still shown as "Payload 0%". With a
        // backlog of 12.6 and an unkey time of 120 alone, the line has two parts, "Backlog 13 ms"
        // and "Unkey 120 ms", with one separator.
        if (!value) return;
        if (!line.empty()) line += " \xE2\x80\xA2 ";
        line += before + roundedText(*value) + after;
    };
    add(ingestBacklogMs, "Backlog ", " ms");
    add(payloadPct, "Payload ", "%");
    add(keyupMs, "Key-up ", " ms");
    add(lastUnkeyMs, "Unkey ", " ms");
    if (line.empty()) return std::nullopt;
    return line;
}

// A board that is off air with an empty or unlisted reason and no tripped timer gives false, which
// leaves room for a pause in the stream.
bool dvbTxLeftForGood(const DvbTxStatus& status) {
    static const std::array<std::string_view, 7> lasting{"deadman",   "tot",     "inhibit", "stop",
                                                         "dma_error", "restart", "disarm"};
    if (std::find(lasting.begin(), lasting.end(), status.unkeyReason) != lasting.end()) return true;
    // Any value but 0 counts, even one for which dvbTxStopMessage has no text.
    return status.safety && status.safety->tripped != 0;
}

std::optional<std::string> dvbTxStopMessage(const DvbTxStatus& status) {
    const auto deadman = [&] {
        // Without a safety block the period is the same 15 s that DvbTxSafety starts with.
        const int period = status.safety ? status.safety->deadmanSec : 15;
        return "Transmit stopped: link to the board was lost for more than " + std::to_string(period) + " s";
    };
    const auto timeout = [&] {
        std::string text = "Transmit stopped: the time-out timer was reached";
        // A length below 1 is left out, since dvbTimeoutLength would word it as "off".
        if (status.safety && status.safety->maxTxSec >= 1)
            text += " (" + dvbTimeoutLength(status.safety->maxTxSec) + ")";
        return text;
    };
    const std::string& reason = status.unkeyReason;
    if (reason == "deadman") return deadman();
    if (reason == "tot") return timeout();
    if (reason == "inhibit") return "Transmit inhibited on the board";
    // Returns before the tripped timer is looked at, so a stop stays without a message even when a
    // timer is also marked.
    if (reason == "stop") return std::nullopt;
    // The tripped timer ranks below the four reasons above and ahead of the three below. Reason
    // "restart" with tripped 2 and a maxTxSec of 300 gives "Transmit stopped: the time-out timer
    // was reached (5 min)". Moving this block changes which cause the operator reads.
    const int tripped = status.safety ? status.safety->tripped : 0;
    if (tripped == 1) return deadman();
    if (tripped == 2) return timeout();
    if (reason == "dma_error") return "Transmit stopped: the board reported a DMA error";
    if (reason == "restart") return "Transmit stopped: the board restarted its transmitter";
    if (reason == "disarm") return "Transmit stopped: the board disarmed its transmitter";
    return std::nullopt;
}

std::string dvbTotCountdown(double seconds) {
    // Clamped as a real before any conversion, so NaN, infinities and 1e300 cannot overflow.
    const double up = std::ceil(seconds);
    // NaN is tested separately because clamp would let it through to the integer conversion. 61.2
    // rounds up to 62 and reads "1:02"; -1, a time not given, reads "0:00".
    const auto s = static_cast<std::int64_t>(std::isnan(up) ? 0.0 : std::clamp(up, 0.0, 359999.0));
    const auto rest = s % 60;
    return std::to_string(s / 60) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

std::string dvbTimeoutLength(std::int64_t seconds) {
    if (seconds < 1) return "off";
    // Minutes are not turned into hours, so 3600 gives "60 min".
    if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds) + " s";
}

}  // namespace telvor
