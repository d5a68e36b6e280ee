// Small value types and pure functions shared across the station: repeater picture quality, transmission
// state, encoder family, reconnect back-off, the repeater player's stall watchdog, the repeater endpoints and the
// slideshow clock. Nothing here keeps global state, does I/O or blocks.
#pragma once

#include "core/clock.h"
#include "core/enumeration.h"

#include <QUrl>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

// Repeater picture quality: picture size and video bit rate.
enum class QualityValue { low, medium, high };
class Quality : public Enumeration<Quality, QualityValue, 3> {
public:
    using enum QualityValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "Quality";
    static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};

    int width() const noexcept;
    int height() const noexcept;
    // Bit/s.
    int videoBitrate() const noexcept;
};

// State of one transmission.
enum class ConnectionValue { idle, connecting, streaming, failed };
class Connection : public Enumeration<Connection, ConnectionValue, 4> {
public:
    using enum ConnectionValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "Connection";
    static constexpr std::array<std::string_view, 4> names{"idle", "connecting", "streaming", "failed"};

    // What the station screen and the publisher's status records show: "IDLE", "CONNECTING", "ON AIR", "FAILED".
    std::string_view label() const noexcept;
};

// Video-encoder family.
enum class DvbEncoderValue { software, nvenc, vaapi, qsv, amf };
class DvbEncoder : public Enumeration<DvbEncoder, DvbEncoderValue, 5> {
public:
    using enum DvbEncoderValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbEncoder";
    static constexpr std::array<std::string_view, 5> names{"software", "nvenc", "vaapi", "qsv", "amf"};
};

// The encoder families repeater publishing offers, in menu order.
inline constexpr std::array<DvbEncoder, 3> repeaterEncoders{DvbEncoder::software, DvbEncoder::nvenc,
                                                           DvbEncoder::amf};

// The stored "repeaterEncoder" preference: software, nvenc or amf by exact name; anything else is software.
DvbEncoder repeaterEncoderFromName(std::optional<std::string_view> name) noexcept;

// Whether repeater publishing can use the encoder given the results of the hardware probes.
bool repeaterEncoderAvailable(DvbEncoder encoder, bool amdDetected, bool nvidiaDetected) noexcept;

// One entry of the repeater quality menu, e.g. "NVIDIA NVENC - HIGH  1920 x 1080 / 2500 Kbps".
std::string repeaterQualityLabel(Quality quality, DvbEncoder encoder);

// Reconnect back-off: 2^min(attempt, 4) seconds, attempts counted from 0.
class RetryPolicy {
public:
    // Throws ArgumentError("attempt") for a negative attempt.
    static std::chrono::seconds delay(int attempt);
};

// Tells when a sampled value (a player position) has stopped moving while it should move. Reports once
// after more than `limit` without change, and again after every further `limit`.
template <typename T = double>
class StallWatchdog {
public:
    explicit StallWatchdog(Micros limit = std::chrono::seconds(10)) : limit_(limit) {}

    // True when the caller should treat playback as stalled. An absent value equals an absent value, so
    // the first absent sample after creation or reset starts the count like an unchanged one.
    bool sample(Micros now, bool active, const std::optional<T>& value) {
        if (!active) {
            reset();
            return false;
        }
        const bool unchanged = value.has_value() == hasLast_ && (!value || *value == last_);
        if (unchanged) {
            if (!hasSince_) {
                hasSince_ = true;
                since_ = now;
                return false;
            }
            if (now - since_ > limit_) {
                since_ = now;
                return true;
            }
            return false;
        }
        hasLast_ = value.has_value();
        last_ = value.value_or(T{});
        hasSince_ = true;
        since_ = now;
        return false;
    }

    void reset() {
        hasLast_ = false;
        last_ = T{};
        hasSince_ = false;
        since_ = Micros{0};
    }

private:
    // Plain fields rather than optionals: both are "absent" at creation and after reset.
    Micros limit_;
    bool hasLast_ = false;
    T last_{};
    bool hasSince_ = false;
    Micros since_{0};
};

// Built-in repeater server: RTMP publishing into its "/live" application and its HLS playlist.
inline constexpr std::string_view repeaterRtmpServer = "rtmp://repeater.velmar.net/live";
inline constexpr std::string_view repeaterHlsUrl = "https://repeater.velmar.net/index.m3u8";

// Publish URI of an RTMP(S) server with the stream key as its last path segment. Throws FormatError with
// the operator's message for an empty server or key, a bad scheme or host, credentials, a query or a
// fragment in the server, or a fragment in the key.
QUrl rtmpEndpoint(const std::string& serverUrl, const std::string& streamKey);

// The repeater's HLS playlist, validated on every call (the built-in one unless a URL is given).
QUrl hlsEndpoint(std::string_view url = repeaterHlsUrl);

// Slideshow clock: each slide shows for 5 s. Throws ArgumentError("count") unless 1 <= count <= 20 and
// ArgumentError("elapsed") for a negative time.
int slideIndex(Micros elapsed, int count);

}  // namespace telvor
