#include "dvb/receive_buffer.h"

#include "core/json.h"
#include "dvb/dvbt_number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace telvor {
namespace {

std::optional<double> chaseFrom(double cacheSeconds, double above, double target) {
    if (!(cacheSeconds > above)) return std::nullopt;
    return cacheSeconds - target;
}

// A real number with nothing else around it but blanks; NaN and infinities are not positions.
std::optional<double> parseReal(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> number(const Json& object, std::string_view key) {
    const auto d = jsonOptDouble(object, key);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// How much of a transport stream the demuxer reads before it plays. A station's stream announces its broadcast
// data in the programme table, a stream the demuxer knows no codec for, and it probes until it has read its
// whole probe length for it (5 s of the stream at its default) before the first picture; the picture and the
// sound are known from their first packets.
const char* const dvbStreamProbeSeconds = "0.5";

// The player's own audio buffer before the sound output, which the normal profiles keep.
const char* const defaultAudioBufferSeconds = "0.2";

}  // namespace

const DvbReceiveBuffer& DvbReceiveBuffer::lowLatency() {
    static const DvbReceiveBuffer policy(0.35, 0.1, true);
    return policy;
}

const DvbReceiveBuffer& DvbReceiveBuffer::normal() {
    static const DvbReceiveBuffer policy(0.9, 0.25, false);
    return policy;
}

std::optional<double> DvbReceiveBuffer::chase(double cacheSeconds) const {
    return chaseFrom(cacheSeconds, chaseAboveSeconds_, targetCacheSeconds_);
}

PlayerOptions DvbReceiveBuffer::mpvOptions() const {
    return {{"cache-pause-initial", "no"},
            {"cache-pause-wait", shortestDecimal(targetCacheSeconds_, false)},
            {"demuxer-lavf-analyzeduration", dvbStreamProbeSeconds},
            {"demuxer-max-bytes", std::to_string(receiveCacheAheadBytes)},
            {"demuxer-max-back-bytes", std::to_string(receiveCacheBehindBytes)},
            {"audio-buffer", shortPlayback_ ? "0" : defaultAudioBufferSeconds},
            {"vd-lavc-threads", shortPlayback_ ? "1" : "0"},
            {"video-latency-hacks", shortPlayback_ ? "yes" : "no"}};
}

const RepeaterReceiveBuffer& RepeaterReceiveBuffer::instance() {
    static const RepeaterReceiveBuffer policy;
    return policy;
}

std::optional<double> RepeaterReceiveBuffer::chase(double cacheSeconds) const {
    return chaseFrom(cacheSeconds, 5.0, 2.5);
}

PlayerOptions RepeaterReceiveBuffer::mpvOptions() const {
    // The demuxer's own probe length again (the board's profile may have shortened it before).
    return {{"cache-pause-initial", "no"},
            {"cache-pause-wait", "0.5"},
            {"demuxer-lavf-analyzeduration", "0"},
            {"demuxer-max-bytes", std::to_string(receiveCacheAheadBytes)},
            {"demuxer-max-back-bytes", std::to_string(receiveCacheBehindBytes)},
            {"audio-buffer", defaultAudioBufferSeconds},
            {"vd-lavc-threads", "0"},
            {"video-latency-hacks", "no"}};
}

std::optional<double> liveChaseSkip(const LiveReceiveBuffer& policy, std::string_view cacheStateText,
                                    std::string_view positionText) {
    const auto position = parseReal(positionText);
    if (!position) return std::nullopt;
    const auto state = parseJson(cacheStateText);
    if (!state || !state->is_object()) return std::nullopt;
    const auto cache = number(*state, "cache-duration");
    if (!cache) return std::nullopt;
    const auto skip = policy.chase(*cache);
    if (!skip) return std::nullopt;
    const Json* ranges = jsonMember(*state, "seekable-ranges");
    if (!ranges || !ranges->is_array()) return std::nullopt;
    for (const Json& range : *ranges) {
        if (!range.is_object()) continue;
        const auto start = number(range, "start");
        const auto end = number(range, "end");
        if (!start || !end || *position < *start || *position > *end) continue;
        const double room = *end - *position - 0.02;
        if (room < 0.05) return std::nullopt;
        return std::min(room, *skip);
    }
    return std::nullopt;
}

}  // namespace telvor
