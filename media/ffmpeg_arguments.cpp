#include "media/ffmpeg_arguments.h"

#include "core/errors.h"
#include "media/media_failure.h"

#include <QUrlQuery>

#include <cassert>
#include <cstdlib>

namespace telvor {

namespace {

QString kbits(std::int64_t bits) { return QString::number(bits / 1000) + QLatin1Char('k'); }

QString urlText(const QUrl& url) { return url.toString(QUrl::FullyEncoded); }

int utf8Size(const QString& text) { return int(text.toUtf8().size()); }

// The two hardware H.264 lists share their rate block; only the encoder-specific options around it differ.
QStringList hardwareRateBlock(std::int64_t bitrate, const HardwareVideoOptions& options) {
    const std::int64_t vbv = options.vbvBits.value_or(bitrate / 4);
    return {"-profile:v", "main", "-level:v", options.level, "-b:v", kbits(bitrate), "-minrate", kbits(bitrate),
            "-maxrate", kbits(bitrate), "-bufsize", kbits(vbv)};
}

}  // namespace

bool legacyTimingRequested() {
    const char* value = std::getenv("TELVOR_LEGACY_TIMING");
    return value && std::string_view(value) == "1";
}

bool usesCameraRelay(const PublishRequest& request, std::optional<bool> legacyTiming) {
    const bool legacy = legacyTiming.value_or(legacyTimingRequested());
    return request.camera && request.cameraRelay.has_value() && !legacy;
}

QUrl cardEndpoint(const QUrl& relay) {
    QUrl card = relay;
    card.setPath(relay.path() + QStringLiteral("/card"));
    return card;
}

EncoderInputIndexes encoderInputIndexes(const QStringList& arguments) {
    EncoderInputIndexes found;
    int input = -1;
    QString format;   // the "-f" of the input being described
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-f")) {
            format = arguments[i + 1];
        } else if (arguments[i] == QLatin1String("-i")) {
            ++input;
            const QString& value = arguments[i + 1];
            if (value.contains(QLatin1String("mkv=1"))) found.relay = input;
            if (format == QLatin1String("pulse")) found.microphone = input;
            format.clear();
            ++i;
        }
    }
    return found;
}

QStringList encoderInputs(const QStringList& arguments) {
    QStringList inputs;
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-i")) inputs.append(arguments[++i]);
    }
    return inputs;
}

QStringList rtmpLongPathOptions(const QUrl& endpoint) {
    const QString full = urlText(endpoint);
    const QString base =
        urlText(endpoint.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
    QString tail = full.startsWith(base) ? full.mid(base.size()) : full;
    if (utf8Size(tail) < 1024) return {};
    if (tail.startsWith(QLatin1Char('/'))) tail.remove(0, 1);
    if (endpoint.hasQuery() && endpoint.query(QUrl::FullyEncoded).contains(QLatin1String("slist="))) {
        throw MediaFailure("Long RTMP slist destinations are not supported safely.");
    }
    qsizetype split = tail.indexOf(QLatin1Char('/'));
    if (split < 0) throw MediaFailure("A long RTMP destination requires an application and stream path.");
    // FFmpeg's RTMP client takes "app/instance" as the application unless the second part looks like a
    // "prefix:" play path.
    const qsizetype second = tail.indexOf(QLatin1Char('/'), split + 1);
    if (second >= 0 && !tail.mid(split + 1, second - split - 1).contains(QLatin1Char(':'))) split = second;
    QString application = tail.left(split);
    QString playPath = tail.mid(split + 1);
    if (tail.startsWith(QLatin1String("ondemand/"))) {
        application = QStringLiteral("ondemand");
        playPath = tail.mid(9);
    }
    if (utf8Size(application) >= 1024) throw MediaFailure("RTMP application path exceeds FFmpeg's supported length.");
    if (!playPath.contains(QLatin1Char(':')) &&
        (playPath.endsWith(QLatin1String(".mp4")) || playPath.endsWith(QLatin1String(".f4v")))) {
        playPath.prepend(QLatin1String("mp4:"));
    } else if (playPath.endsWith(QLatin1String(".flv"))) {
        playPath.chop(4);
    }
    const int port = endpoint.port(endpoint.scheme() == QLatin1String("rtmps") ? 443 : 1935);
    QUrl tcUrl;
    tcUrl.setScheme(endpoint.scheme());
    tcUrl.setHost(endpoint.host());
    const QString tcUrlText = urlText(tcUrl) + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + application;
    return {"-rtmp_app", application, "-rtmp_tcurl", tcUrlText, "-rtmp_playpath", playPath};
}

QString dvbUdpQuery(std::int64_t muxRateBps, std::int64_t reserveBps) {
    const std::int64_t rate = muxRateBps - reserveBps;
    // Every channel the settings accept carries at least 622,058 bit/s, well above either reserve.
    assert(rate > 0);
    return QStringLiteral("pkt_size=1316&bitrate=%1&burst_bits=%2").arg(rate).arg(rate * 3 / 100);
}

QStringList nvencVideoArguments(std::int64_t bitrate, const HardwareVideoOptions& options) {
    QStringList list{"-c:v", "h264_nvenc", "-preset", "p7", "-tune", "ull", "-multipass", "fullres", "-rc", "cbr"};
    list << hardwareRateBlock(bitrate, options);
    list << QStringList{"-rc-lookahead", "0", "-spatial-aq", "1", "-g", "30", "-strict_gop", "1", "-no-scenecut", "1",
                        "-forced-idr", "1", "-bf", QString::number(options.bFrames), "-aud", "1"};
    return list;
}

QStringList amfVideoArguments(std::int64_t bitrate, const HardwareVideoOptions& options) {
    QStringList list{"-c:v", "h264_amf", "-usage", "ultralowlatency", "-quality", "balanced", "-rc", "cbr",
                     "-enforce_hrd", "1", "-preanalysis", "0", "-frame_skipping", "0", "-vbaq", "1"};
    list << hardwareRateBlock(bitrate, options);
    list << QStringList{"-g", "30", "-header_spacing", "30", "-forced_idr", "1", "-bf", QString::number(options.bFrames),
                        "-aud", "1"};
    return list;
}

QStringList hevcVideoArguments(const PublishRequest& request, DvbEncoder family) {
    QStringList list{"-c:v"};
    switch (family) {
    case DvbEncoder::software:
        list << "libx265" << "-preset" << "veryfast" << "-tune" << "zerolatency" << "-x265-params"
             << "scenecut=0:strict-cbr=1";
        break;
    case DvbEncoder::nvenc:
        list << "hevc_nvenc" << "-rc" << "cbr";
        break;
    case DvbEncoder::amf:
        list << "hevc_amf" << "-rc" << "cbr";
        break;
    case DvbEncoder::vaapi:
        list << "hevc_vaapi" << "-rc_mode" << "CBR";
        break;
    case DvbEncoder::qsv:
        list << "hevc_qsv";
        break;
    }
    const QString rate = kbits(request.videoBitrate());
    list << QStringList{"-profile:v", "main", "-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize",
                        kbits(request.dvbVbvBits()), "-g", "30", "-bf", QString::number(request.videoBFrames())};
    return list;
}

QStringList intelDeviceArguments(DvbEncoder family, const QString& device) {
    if (family != DvbEncoder::vaapi && family != DvbEncoder::qsv) {
        throw ArgumentError("encoder", "Only the Intel encoder families use a render device.");
    }
    QStringList list{"-init_hw_device", "vaapi=va:" + device};
    if (family == DvbEncoder::qsv) list << "-init_hw_device" << "qsv=qs@va";
    list << "-filter_hw_device" << (family == DvbEncoder::qsv ? "qs" : "va");
    return list;
}

}  // namespace telvor
