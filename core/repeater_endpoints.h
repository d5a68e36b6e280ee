// The repeater's endpoints: the built-in server, and the checked publish and playlist URIs.
#pragma once

#include <QUrl>

#include <string>
#include <string_view>

namespace telvor {

// Built-in repeater server: RTMP publishing into its "/live" application and its HLS playlist.
inline constexpr std::string_view repeaterRtmpServer = "rtmp://repeater.velmar.net/live";
inline constexpr std::string_view repeaterHlsUrl = "https://repeater.velmar.net/index.m3u8";

// Publish URI of an RTMP(S) server with the stream key as its last path segment. Throws FormatError with
// the operator's message for an empty server or key, a bad scheme or host, credentials, a query or a
// fragment in the server, or a fragment in the key.
QUrl rtmpEndpoint(const std::string& serverUrl, const std::string& streamKey);

// The repeater's HLS playlist, validated on every call (the built-in one unless a URL is given).
QUrl hlsEndpoint(std::string_view url = repeaterHlsUrl);

}  // namespace telvor
