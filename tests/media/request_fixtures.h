// Publish requests for tests: a repeater request and a DVB request with every field named, for tests to vary.
#pragma once

#include "media/publish_request.h"

namespace telvor::testing {

inline PublishRequest repeaterRequest(Quality quality = Quality::medium) {
    return PublishRequest{
        .endpoint = QUrl("rtmp://127.0.0.1:19350/live/streamkey"),
        .broadcastMessage = std::nullopt,
        .muxrateBps = defaultMuxRateBps,
        .quality = quality,
        .camera = true,
        .overlayPng = {},
        .videoDevice = QStringLiteral("/dev/video0"),
        // The test environment's null source: it gives its first samples at once, where the monitor of the null
        // sink keeps FFmpeg waiting for more than a second (scripts/with-test-env).
        .audioDevice = QStringLiteral("telvor_null_source"),
        .cameraRelay = QUrl("http://127.0.0.1:18080/relaytoken"),
        .micGainDb = 0.0,
        .micMuted = false,
        .captureLabel = QStringLiteral("driver default"),
        .spectrum = std::nullopt,
        .dvbProfile = std::nullopt,
        .hevc = false,
        .intelDevice = std::nullopt,
        .repeaterEncoder = DvbEncoder::software,
        .latencyTools = false,
        .repeaterLowLatency = false,
        .dvbLowLatency = false,
    };
}

inline PublishRequest dvbRequest(DvbProfile profile = DvbProfile::software720,
                                 const char* endpoint = "udp://127.0.0.2:5000",
                                 std::int64_t muxRate = defaultMuxRateBps) {
    PublishRequest request = repeaterRequest(Quality::low);
    request.endpoint = QUrl(endpoint);
    request.dvbProfile = profile;
    request.muxrateBps = muxRate;
    return request;
}

}  // namespace telvor::testing
