// Buffer policies of the receive player: how its cache is set up and how far behind the live edge
// playback may fall before the station skips forward (the live chase).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvor {

// Player options in the order they are set.
using PlayerOptions = std::vector<std::pair<std::string, std::string>>;

// What the receive player's demuxer keeps of a stream, in bytes: at most this much ahead of the picture (many
// seconds of any station's stream, where the chase keeps a few) and this much behind it (the seekable range
// the chase skips in starts here). The player's own limits, 150 and 50 MiB, fill at the stream's rate for as
// long as it plays.
inline constexpr std::int64_t receiveCacheAheadBytes = std::int64_t(16) << 20;
inline constexpr std::int64_t receiveCacheBehindBytes = std::int64_t(4) << 20;
inline constexpr std::int64_t receiveCacheBoundBytes = receiveCacheAheadBytes + receiveCacheBehindBytes;

class LiveReceiveBuffer {
public:
    virtual ~LiveReceiveBuffer() = default;
    // Seconds to skip forward for `cacheSeconds` of media in the demuxer cache: cache minus the target when
    // the cache is strictly above the policy's threshold, else nothing.
    virtual std::optional<double> chase(double cacheSeconds) const = 0;
    // Segment index from the live end at which an HLS stream starts.
    virtual int hlsLiveStartIndex() const = 0;
    // Player options to set before opening; every profile sets the same options, so each open sets them all.
    virtual PlayerOptions mpvOptions() const = 0;
};

// The board's or the IQ radio's transport stream.
class DvbReceiveBuffer final : public LiveReceiveBuffer {
public:
    // With `shortPlayback` the player also keeps as little as it can between its demuxer and the screen: no
    // audio buffer of its own before the sound output, one decoding thread (each further thread holds one
    // more picture back) and no wait for the first pictures to queue up.
    constexpr DvbReceiveBuffer(double chaseAboveSeconds, double targetCacheSeconds, bool shortPlayback)
        : chaseAboveSeconds_(chaseAboveSeconds),
          targetCacheSeconds_(targetCacheSeconds),
          shortPlayback_(shortPlayback) {}

    static const DvbReceiveBuffer& lowLatency();  // chase above 0.35 s down to 0.1 s, short playback
    static const DvbReceiveBuffer& normal();      // chase above 0.9 s down to 0.25 s
    // The policy of the `dvbtLowLatency` setting.
    static const DvbReceiveBuffer& forSetting(bool lowLatencyOn) { return lowLatencyOn ? lowLatency() : normal(); }

    double chaseAboveSeconds() const noexcept { return chaseAboveSeconds_; }
    double targetCacheSeconds() const noexcept { return targetCacheSeconds_; }
    bool shortPlayback() const noexcept { return shortPlayback_; }

    std::optional<double> chase(double cacheSeconds) const override;
    int hlsLiveStartIndex() const override { return -3; }
    PlayerOptions mpvOptions() const override;

private:
    double chaseAboveSeconds_;
    double targetCacheSeconds_;
    bool shortPlayback_;
};

// The repeater's HLS stream: chase above 5 s down to 2.5 s.
class RepeaterReceiveBuffer final : public LiveReceiveBuffer {
public:
    static const RepeaterReceiveBuffer& instance();

    std::optional<double> chase(double cacheSeconds) const override;
    int hlsLiveStartIndex() const override { return -1; }
    PlayerOptions mpvOptions() const override;
};

// The one decision of the live chase: from the player's "demuxer-cache-state" (JSON text) and "time-pos"
// texts, the seconds to seek forward, or nothing. Never skips past the end of the seekable range that
// holds the position.
std::optional<double> liveChaseSkip(const LiveReceiveBuffer& policy, std::string_view cacheStateText,
                                    std::string_view positionText);

}  // namespace telvor
