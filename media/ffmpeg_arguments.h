// The FFmpeg command line of a transmission: the inputs (camera relay or overlay-card pipe, camera,
// microphone, auxiliary audio), one filter graph composing picture and sound, the video and audio encoders,
// the timing options and the output (MPEG-TS over UDP or FLV over RTMP); and the small functions the publisher
// and the station use around it. Everything here is pure: nothing is started, opened or changed.
#pragma once

#include "core/clock.h"
#include "core/dvb_encoder.h"
#include "media/publish_request.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace telvor {

// The option that asks the microphone for its 50 ms buffer; absent when it is opened with the driver's
// default. The publisher's buffer retry looks for it in the argument list of the failed launch.
inline constexpr const char* microphoneBufferOption = "-fragment_size";
// 50 ms of PulseAudio's default capture format (48 kHz, two channels of 16 bits).
inline constexpr const char* microphoneBufferBytes = "9600";

// Builds the argument list (without the program) of one launch. `audioFeed` is the auxiliary audio feed's
// address, `driverDefaultBuffer` opens the microphone without the 50 ms request, `fontFile` is the latency
// stamp's font, `transportOverride` the loopback relay or proxy that replaces the endpoint as output, and
// `videoEncoderOverride` forces an encoder family. `nowMs` (wall clock) fixes the output time offset.
// Raises FormatError with the operator's text for an unusable request, MediaFailure for a long RTMP
// destination that cannot be split.
QStringList ffmpegArguments(const PublishRequest& request, const std::optional<QUrl>& audioFeed,
                            bool driverDefaultBuffer, const std::optional<QString>& fontFile,
                            const std::optional<QUrl>& transportOverride,
                            std::optional<DvbEncoder> videoEncoderOverride, std::int64_t nowMs = wallClockMs());

// The video encoder of a request for an encoder family, ending with the picture format; the audio encoder;
// and the transport-stream muxer over UDP to `output`, which takes every packet out at once, with neither mux
// delay nor preload and a PCR every 20 ms, paced by `dvbUdpQuery`. Parts of `ffmpegArguments`.
QStringList videoEncoderArguments(const PublishRequest& request, DvbEncoder family);
QStringList audioEncoderArguments(const PublishRequest& request);
QStringList transportStreamOutput(const PublishRequest& request, QUrl output);

// TELVOR_LEGACY_TIMING is exactly "1"; read at every call.
bool legacyTimingRequested();
// The camera goes through the relay: camera on, a relay address, legacy timing off (`legacyTiming` when given,
// else the environment).
bool usesCameraRelay(const PublishRequest& request, std::optional<bool> legacyTiming = std::nullopt);
// The relay's card upload address: "/card" appended to its path.
QUrl cardEndpoint(const QUrl& relay);

// The input numbers of the microphone (the "-i" after "-f pulse") and the camera relay (the "-i" whose value
// holds "mkv=1") of an argument list.
struct EncoderInputIndexes {
    std::optional<int> microphone;
    std::optional<int> relay;
    bool operator==(const EncoderInputIndexes&) const = default;
};
EncoderInputIndexes encoderInputIndexes(const QStringList& arguments);
// The value of every "-i" in order.
QStringList encoderInputs(const QStringList& arguments);

// Application and play path as separate options, for an RTMP destination whose tail is too long for FFmpeg's
// URL parser; empty for ordinary URLs. Raises MediaFailure when the tail cannot be split safely.
QStringList rtmpLongPathOptions(const QUrl& endpoint);
// The UDP output's query: 1,316-byte datagrams paced to the mux rate less the reserve, with 3 % bursts.
QString dvbUdpQuery(std::int64_t muxRateBps, std::int64_t reserveBps);

struct HardwareVideoOptions {
    int bFrames = 0;
    QString level = QStringLiteral("3.1");
    std::optional<std::int64_t> vbvBits;  // a quarter of the bit rate when absent
};
QStringList nvencVideoArguments(std::int64_t bitrate, const HardwareVideoOptions& options = {});
QStringList amfVideoArguments(std::int64_t bitrate, const HardwareVideoOptions& options = {});
// The H.265 encoder options of a DVB request for an encoder family.
QStringList hevcVideoArguments(const PublishRequest& request, DvbEncoder family);
// Hardware device set-up of the Intel families; ArgumentError("encoder") for any other.
QStringList intelDeviceArguments(DvbEncoder family, const QString& device);

}  // namespace telvor
