// Whether FFmpeg can use an encoder or draw the latency stamp's text, found by letting it try: the NVIDIA and
// AMD H.264 probes and the latency-stamp font (each asked once per process and kept), the H.265 probe of a DVB
// request (run at every ask) and the Intel device lookup (which finds nothing here). Every failure of a probe
// (no FFmpeg, a non-zero exit, a time-out) is a negative answer.
#pragma once

#include "core/async.h"
#include "core/dvb_profile.h"
#include "media/publish_request.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace telvor {

// The font candidates of the stamp's text line, in order; `windowsFolder` is the value of WINDIR.
std::vector<QString> latencyStampFontCandidates(const QString& windowsFolder);

class EncoderProbes {
public:
    struct Options {
        // The FFmpeg program; ffmpegExecutable() when empty.
        std::function<QString()> program;
        // The stamp's font candidates; latencyStampFontCandidates of WINDIR (or "C:\Windows") when empty.
        std::function<std::vector<QString>()> fontCandidates;
        std::chrono::milliseconds encodeLimit{15000};
        std::chrono::milliseconds filterListLimit{10000};
    };

    EncoderProbes();
    explicit EncoderProbes(Options options);

    // The process-wide probes the station asks.
    static EncoderProbes& shared();

    // Cached: the first ask starts the probe, every later one (also while it runs) gets the same answer.
    QCoro::Task<bool> nvencAvailable();
    QCoro::Task<bool> amfAvailable();
    QCoro::Task<std::optional<QString>> latencyStampFontFile();

    // Encodes two frames of the request's H.265 settings at its profile's size. A failure to start FFmpeg
    // answers false; other errors reach the caller.
    QCoro::Task<bool> desktopHevcAvailable(PublishRequest request);
    // No Intel render-device discovery exists here: none for every profile.
    QCoro::Task<std::optional<QString>> intelEncoderDevice(DvbProfile profile);

private:
    QString program() const;
    QCoro::Task<bool> hardwareEncodes(QStringList encoderArguments);
    QCoro::Task<std::optional<QString>> probeLatencyFont();

    Options options_;
    std::optional<SharedResult<bool>> nvenc_;
    std::optional<SharedResult<bool>> amf_;
    std::optional<SharedResult<std::optional<QString>>> font_;
};

// The shared probes' answers.
inline QCoro::Task<bool> nvencAvailable() { return EncoderProbes::shared().nvencAvailable(); }
inline QCoro::Task<bool> amfAvailable() { return EncoderProbes::shared().amfAvailable(); }
inline QCoro::Task<std::optional<QString>> latencyStampFontFile() {
    return EncoderProbes::shared().latencyStampFontFile();
}
inline QCoro::Task<bool> desktopHevcAvailable(PublishRequest request) {
    return EncoderProbes::shared().desktopHevcAvailable(std::move(request));
}
inline QCoro::Task<std::optional<QString>> intelEncoderDevice(DvbProfile profile) {
    return EncoderProbes::shared().intelEncoderDevice(profile);
}

}  // namespace telvor
