// The repeater's endpoints: the built-in server, and the checked publish and playlist URIs.
#pragma once

#include "core/scoped_override.h"

#include <QUrl>

#include <optional>
#include <string>
#include <string_view>

namespace telvor {

// The built-in repeater: RTMP publishing into its "/live" application and its HLS playlist. Both are build
// settings (TELVOR_REPEATER_RTMP_SERVER, TELVOR_REPEATER_HLS_URL); a ScopedRepeaterEndpoints replaces them.
std::string repeaterRtmpServer();
std::string repeaterHlsUrl();

struct RepeaterEndpoints {
    std::string rtmpServer;
    std::string hlsUrl;
};

// For as long as it lives, the repeater is a test's own one on loopback (FFmpeg and libmpv resolve names
// themselves, so a test cannot point the built-in host elsewhere): both URLs must name an address of
// 127.0.0.0/8 (ArgumentError otherwise). Restores the previous endpoints when it goes.
class ScopedRepeaterEndpoints {
public:
    ScopedRepeaterEndpoints(std::string rtmpServer, std::string hlsUrl);

private:
    static std::optional<RepeaterEndpoints>& slot();
    friend std::string repeaterRtmpServer();
    friend std::string repeaterHlsUrl();
    ScopedOverride<std::optional<RepeaterEndpoints>> override_;
};

// The repeater a whole station process is pointed at by its environment: TELVOR_REPEATER_RTMP_SERVER and
// TELVOR_REPEATER_HLS_URL, both on loopback like a ScopedRepeaterEndpoints (tests and the local demo run
// their own repeater so). Nothing when neither is set; ArgumentError when only one is set or either names
// another address.
std::optional<RepeaterEndpoints> repeaterEndpointsFromEnvironment();

// Publish URI of an RTMP(S) server with the stream key as its last path segment, percent-encoded so that
// whatever the key holds stays in that one segment. Throws FormatError with the operator's message for an
// empty server or key, a bad scheme or host, credentials, a query or a fragment in the server, or a "#" in
// the key.
QUrl rtmpEndpoint(const std::string& serverUrl, const std::string& streamKey);

// The two halves of a publish URI: the encoded path up to and with its last "/", and the stream name after
// it, decoded (the operator's key as typed, for an rtmpEndpoint).
struct RtmpDestination {
    QString applicationPath;
    std::string streamKey;
};
RtmpDestination rtmpDestination(const QUrl& endpoint);

// The repeater's HLS playlist, validated on every call: the built-in one, or `url`.
QUrl hlsEndpoint();
QUrl hlsEndpoint(std::string_view url);

}  // namespace telvor
