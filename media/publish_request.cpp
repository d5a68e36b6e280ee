/*
 * Derives a transmission's video bit rate, rate-control buffers and B-frame count from the
 * request's fields. The buffers and the broadcast-data check all start from videoBitrate(), so a
 * change there moves them too.
 */
#include "media/publish_request.h"

#include <algorithm>
#include <cmath>

namespace telvor {

namespace {
constexpr std::int64_t kDvbAudioBitrate = 96000;
constexpr std::int64_t kLowLatencyVideoCap = 1'350'000;
}  // namespace

std::int64_t PublishRequest::videoBitrate() const {
    if (!dvbProfile) return quality.videoBitrate();
    std::int64_t bitrate = dvbProfile->videoBitrateFor(muxrateBps);
    // Comes before the broadcast-data step, which thus starts from the capped rate; an automatic
    // profile is exempt.
    if (dvbLowLatency && !dvbProfile->automatic()) bitrate = std::min(bitrate, kLowLatencyVideoCap);
    // Room for broadcast data is made when it costs at most 15 % of the picture's rate.
    if (udp()) bitrate = broadcastDataVideoBitrate(bitrate, kDvbAudioBitrate, muxrateBps);
    return bitrate;
}

bool PublishRequest::broadcastDataFits() const {
    if (!dvbProfile || !udp()) return false;
    // The rate passed in has already been through broadcastDataVideoBitrate().
    return telvor::broadcastDataFits(videoBitrate(), kDvbAudioBitrate, muxrateBps);
}

std::int64_t PublishRequest::repeaterVbvBits() const {
    const std::int64_t bitrate = videoBitrate();
    // One second of video at low latency, otherwise two; a DVB profile overrides the flag.
    return (!dvbProfile && repeaterLowLatency) ? bitrate : 2 * bitrate;
}

std::int64_t PublishRequest::dvbVbvBits() const {
    const std::int64_t bitrate = videoBitrate();
    std::int64_t vbv;
    if (dvbProfile && dvbLowLatency) {
        vbv = std::llround(double(bitrate) * 0.37 / 1000) * 1000;
    } else {
        const bool hardware =
            dvbProfile && (dvbProfile->encoder() == DvbEncoder::nvenc || dvbProfile->encoder() == DvbEncoder::amf);
        vbv = hardware ? bitrate / 4 : bitrate / 2;
    }
    if (dvbProfile && dvbProfile->automatic()) {
        // Rounded down to whole thousands: a muxrate of 1,000,000 gives 185,185, then 185,000. It
        // limits the low-latency buffer too.
        const std::int64_t cap = (std::llround(double(muxrateBps) * 0.2 / 1.08) / 1000) * 1000;
        vbv = std::min(vbv, cap);
    }
    return vbv;
}

int PublishRequest::videoBFrames() const {
    if (!dvbProfile || dvbLowLatency) return 0;
    return dvbProfile->bFrames();
}

}  // namespace telvor
