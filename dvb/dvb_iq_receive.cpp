/*
 * Keeps the settings for receiving DVB-T as one value and checks them in two ways. Loading from
 * JSON replaces an unacceptable number with its default without complaint, while the
 * eight-argument constructor stores what it gets and validate() throws for the first problem. Both
 * use the same range predicates, so a loaded number passes the general limits but may still fail
 * the tighter RTL-SDR ones. The text checks decode UTF-8, so Unicode spaces count as separators
 * too.
 */
#include "dvb/dvb_iq_receive.h"

#include "core/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace telvor {
namespace {

constexpr double defaultFrequencyMhz = 1255.0;
constexpr double defaultBandwidthMhz = 6.0;
constexpr std::string_view rtlTcpMessage = "Enter the rtl_tcp server as host or host:port.";

// One code point of UTF-8 text and its length in bytes; an invalid byte reads as itself, length 1, which
// is never white space.
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
    // The cast keeps bytes from 0x80 up positive where char is signed; the masks and comparisons
    // below rely on that.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) return {c, 1};
    // The shifted mask strips the length bits of the lead byte: for E3 80 80 it is 0x0F and leaves
    // 3, and two rounds of six bits then give 0x3000, the ideographic space.
    std::uint32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {c, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    return {cp, len};
}

// White space as text fields treat it: ASCII and the Unicode space separators, line and paragraph
// separators, next line and the byte-order mark.
bool isWhiteSpace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
}

// The result is a view into the caller's text and must not outlive it. Text of nothing but white
// space gives an empty view.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = codePointAt(text, i);
        if (!isWhiteSpace(cp)) {
            if (!seen) begin = i;
            seen = true;
            // Moves past each code point that is not white space, so inner spaces stay and
            // trailing ones drop out: " a b " ends with begin 1 and end 4, which is "a b".
            end = i + len;
        }
        i += len;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool holdsSeparator(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Works on code points because single bytes would mislead: "à" is C3 A0, and its second
        // byte alone would pass for a no-break space.
        const auto [cp, len] = codePointAt(text, i);
        if (cp == ',' || cp == ';' || isWhiteSpace(cp)) return true;
        i += len;
    }
    return false;
}

// Written as ranges that NaN fails.
bool isReceiveFrequency(double mhz) { return mhz >= 24.0 && mhz <= 6000.0; }
bool isReceiveGain(double db) { return db >= 0.0 && db <= 80.0; }

// Exact comparison is enough because the listed values and typed ones such as 1.7 convert to the
// same double. There is no rounding to the nearest entry, so 1.71 is refused.
bool isListedBandwidth(double mhz) {
    return std::find(DvbIqReceive::bandwidths.begin(), DvbIqReceive::bandwidths.end(), mhz) !=
           DvbIqReceive::bandwidths.end();
}

void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An absent value hashes to 0 and a present one is shifted by 1, so a gain whose own hash is 0
// still differs from automatic gain.
template <typename T>
std::size_t hashOptional(const std::optional<T>& value) {
    return value ? std::hash<T>{}(*value) * 31 + 1 : 0;
}

}  // namespace

std::string_view DvbRxSource::label() const noexcept {
    switch (value()) {
        case automatic: return "SDR Transmitter";
        case boardIq: return "Board IQ, demodulated in this app (Pluto+)";
        case rtlSdr: return "RTL-SDR on USB";
        case rtlTcp: return "RTL-SDR on an rtl_tcp server";
    }
    return "";
}

DvbIqReceive::DvbIqReceive()
    : DvbIqReceive(DvbRxSource::automatic, defaultFrequencyMhz, defaultBandwidthMhz, std::nullopt, "", "", false,
                   std::nullopt) {}

DvbIqReceive::DvbIqReceive(DvbRxSource source, double frequencyMhz, double bandwidthMhz, std::optional<double> gainDb,
                           std::string rtlDevice, std::string rtlTcp, bool eightBit, std::optional<int> rfPort)
    : source_(source),
      frequencyMhz_(frequencyMhz),
      bandwidthMhz_(bandwidthMhz),
      gainDb_(gainDb),
      rtlDevice_(std::move(rtlDevice)),
      rtlTcp_(std::move(rtlTcp)),
      eightBit_(eightBit),
      rfPort_(rfPort) {}

// Built on the first call and shared from then on; the reference stays valid until the program
// shuts down.
const DvbIqReceive& DvbIqReceive::defaults() {
    static const DvbIqReceive config;
    return config;
}

DvbIqReceive DvbIqReceive::fromJson(const Json& value) {
    if (!value.is_object()) return defaults();
    double frequency = defaultFrequencyMhz;
    if (const auto f = jsonOptDouble(value, "freq_mhz"); f && isReceiveFrequency(*f)) frequency = *f;
    double bandwidth = defaultBandwidthMhz;
    if (const auto b = jsonOptDouble(value, "bw_mhz"); b && isListedBandwidth(*b)) bandwidth = *b;
    // A gain out of range becomes automatic gain and is not clamped: 95 dB does not turn into 80.
    std::optional<double> gain = jsonOptDouble(value, "gain_db");
    if (gain && !isReceiveGain(*gain)) gain.reset();
    std::optional<int> port;
    // Compared as a real before the cast, so 1.5 is dropped and not truncated to input 1.
    if (const auto p = jsonOptDouble(value, "rf_port"); p && (*p == 1.0 || *p == 2.0)) port = static_cast<int>(*p);
    return DvbIqReceive(DvbRxSource::fromName(jsonOptString(value, "source")), frequency, bandwidth, gain,
                        jsonString(value, "rtl_device", ""), jsonString(value, "rtl_tcp", ""),
                        jsonBool(value, "eight_bit", false), port);
}

Json DvbIqReceive::toJson() const {
    Json out = Json::object();
    out["source"] = source_.name();
    out["freq_mhz"] = frequencyMhz_;
    out["bw_mhz"] = bandwidthMhz_;
    out["gain_db"] = gainDb_ ? Json(*gainDb_) : Json();
    out["rtl_device"] = rtlDevice_;
    out["rtl_tcp"] = rtlTcp_;
    out["eight_bit"] = eightBit_;
    out["rf_port"] = rfPort_ ? Json(*rfPort_) : Json();
    return out;
}

// Replaces the board input and copies the rest unchecked. It cannot clear a stored input, since it
// takes a plain int.
DvbIqReceive DvbIqReceive::copyWith(int rfPort) const {
    return DvbIqReceive(source_, frequencyMhz_, bandwidthMhz_, gainDb_, rtlDevice_, rtlTcp_, eightBit_, rfPort);
}

// The order of the checks decides which message the operator sees when several settings are wrong.
void DvbIqReceive::validate() const {
    if (!isReceiveFrequency(frequencyMhz_)) throw FormatError("Enter a DVB receive frequency between 24 and 6000 MHz.");
    if (!isListedBandwidth(bandwidthMhz_)) throw FormatError("Choose a DVB receive bandwidth.");
    if (gainDb_ && !isReceiveGain(*gainDb_))
        throw FormatError("Enter a receive gain between 0 and 80 dB, or leave it empty.");
    // These limits come on top of the general ones: with an RTL-SDR, 3 MHz is refused although it
    // is a listed bandwidth, leaving 1.0, 1.7 and 2.0.
    if (source_ == DvbRxSource::rtlSdr || source_ == DvbRxSource::rtlTcp) {
        if (bandwidthMhz_ > 2.0)
            throw FormatError(
                "An RTL-SDR samples at most about 2.4 Msps, so it can receive DVB-T channels up to 2 MHz wide.");
        if (frequencyMhz_ > 1766.0) throw FormatError("An RTL-SDR tunes up to about 1766 MHz.");
    }
    // Device name and server address are checked just for the source that uses them, so a leftover
    // entry does not block another source. The parsed address is discarded; the call is made for
    // its exception.
    if (source_ == DvbRxSource::rtlSdr) checkOnAirArgument(rtlDevice_, "RTL-SDR");
    if (source_ == DvbRxSource::rtlTcp) parseRtlTcp(rtlTcp_);
}

// Must stay in step with operator==: a member hashed here but not compared there would give equal
// configurations different hashes and break lookups in hashed containers.
std::size_t DvbIqReceive::hash() const {
    std::size_t seed = 0;
    hashCombine(seed, std::hash<int>{}(source_.index()));
    hashCombine(seed, std::hash<double>{}(frequencyMhz_));
    hashCombine(seed, std::hash<double>{}(bandwidthMhz_));
    hashCombine(seed, hashOptional(gainDb_));
    hashCombine(seed, std::hash<std::string>{}(rtlDevice_));
    hashCombine(seed, std::hash<std::string>{}(rtlTcp_));
    hashCombine(seed, std::hash<bool>{}(eightBit_));
    hashCombine(seed, hashOptional(rfPort_));
    return seed;
}

std::pair<std::string, int> parseRtlTcp(std::string_view text) {
    const std::string_view address = trimmed(text);
    std::string_view host = address;
    int port = 1234;
    // Splits at the last colon. A bare IPv6 address such as ::1 leaves ":" as the host, which the
    // host check below refuses.
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        const std::string_view digits = address.substr(colon + 1);
        // from_chars alone would accept a leading minus and stop quietly at a trailing letter. An
        // empty port, as in "host:", fails here, and a number too large for 64 bits fails through
        // the error code.
        const bool allDigits =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!allDigits || error != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
            throw FormatError(std::string(rtlTcpMessage));
        port = static_cast<int>(value);
    }
    // Refusing a slash keeps out addresses typed with a scheme or a path. An empty host also
    // covers blank input and ":1234".
    if (host.empty() || host.find(':') != std::string_view::npos || host.find('/') != std::string_view::npos ||
        holdsSeparator(host)) {
        throw FormatError(std::string(rtlTcpMessage));
    }
    return {std::string(host), port};
}

// Empty or blank text passes, which suits an RTL-SDR device left empty to mean the first one.
void checkOnAirArgument(std::string_view value, std::string_view word) {
    if (holdsSeparator(trimmed(value)))
        throw FormatError("The " + std::string(word) + " name cannot contain commas or spaces.");
}

}  // namespace telvor
