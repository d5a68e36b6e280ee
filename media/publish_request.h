// One transmission as the publisher is asked to put it on the air: where to send, which devices to open,
// what to burn into the picture, and the bit rates, frame rates and buffers that follow from them. A request
// with a DVB profile is a DVB transmission to a board (UDP transport stream or RTMP to its ingest); one
// without is a repeater transmission.
#pragma once

#include "core/appearance.h"
#include "core/dvb_encoder.h"
#include "core/dvb_profile.h"
#include "core/quality.h"
#include "dvb/broadcast_message.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace telvor {

// Built once at key-up and read only afterwards. Every field is named at construction (a field left out of a
// designated initialiser does not build), and every derived value is computed afresh from the fields.
struct PublishRequest {
    QUrl endpoint;                                     // "rtmp"/"rtmps" (repeater or board ingest) or "udp" (board)
    std::optional<BroadcastMessage> broadcastMessage;  // carried in the transport stream (DVB over UDP only)
    std::int64_t muxrateBps;                           // useful bit rate of the DVB-T channel
    Quality quality;                                   // repeater picture quality
    bool camera;                                       // the camera picture goes on the air
    QByteArray overlayPng;                             // the first overlay card, 1280 x 720 with alpha
    QString videoDevice;                               // the camera's device id (read directly without the relay)
    QString audioDevice;                               // the microphone's device id; never empty or "default"
    std::optional<QUrl> cameraRelay;                   // loopback address of the camera relay
    double micGainDb;                                  // clamped to -20 .. 20 by the command line
    bool micMuted;
    QString captureLabel;  // camera capture mode, for the diagnostics log only
    std::optional<SpectrumSettings> spectrum;
    std::optional<DvbProfile> dvbProfile;  // none: repeater mode
    bool hevc;                             // H.265 instead of H.264 (DVB only)
    std::optional<QString> intelDevice;    // Intel render device; always none here
    DvbEncoder repeaterEncoder;            // software, nvenc or amf
    bool latencyTools;                     // burn the latency stamp
    bool repeaterLowLatency;
    bool dvbLowLatency;

    bool dvbMode() const { return dvbProfile.has_value(); }
    bool udp() const { return endpoint.scheme() == QLatin1String("udp"); }

    // Target video bit rate, bit/s.
    std::int64_t videoBitrate() const;
    // Whether broadcast data fits into this transmission's transport stream (DVB over UDP only).
    bool broadcastDataFits() const;
    // 48,000 Hz in DVB mode, 44,100 Hz for the repeater.
    int audioSampleRate() const { return dvbMode() ? 48000 : 44100; }
    // 96,000 bit/s in DVB mode, 64,000 bit/s for the repeater.
    int audioBitrate() const { return dvbMode() ? 96000 : 64000; }
    // Rate-control buffer of a repeater encode, bits.
    std::int64_t repeaterVbvBits() const;
    // Rate-control buffer of a DVB encode, bits.
    std::int64_t dvbVbvBits() const;
    int videoBFrames() const;
    // The GOP length's frame rate: 30 in both modes.
    int videoFps() const { return 30; }
    // The picture rate as FFmpeg's filter option: "30000/1001" (DVB) or "30".
    QString ffmpegFrameRate() const { return dvbMode() ? QStringLiteral("30000/1001") : QStringLiteral("30"); }
};

}  // namespace telvor
