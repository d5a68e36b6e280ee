#include "media/ffmpeg_arguments.h"

#include "core/environment.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/operator_texts.h"
#include "media/capture_input.h"
#include "media/latency_stamp.h"
#include "media/media_failure.h"
#include "media/spectrum_filter.h"

#include <QUrlQuery>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

namespace telvor {

namespace {

QString kbits(std::int64_t bits) { return QString::number(bits / 1000) + QLatin1Char('k'); }

QString urlText(const QUrl& url) { return url.toString(QUrl::FullyEncoded); }

int utf8Size(const QString& text) { return int(text.toUtf8().size()); }

// The two hardware H.264 lists share their rate block; only the encoder-specific options around it differ.
QStringList hardwareRateBlock(std::int64_t bitrate, const HardwareVideoOptions& options) {
    const std::int64_t vbv = options.vbvBits.value_or(bitrate / 4);
    return {"-profile:v", "main",         "-level:v", options.level,  "-b:v",     kbits(bitrate),
            "-minrate",   kbits(bitrate), "-maxrate", kbits(bitrate), "-bufsize", kbits(vbv)};
}

QString oneDecimal(double value) { return fixedDecimalsText(value, 1); }

// The microphone gain as the volume filter takes it: NaN counts as no gain, everything else is held to
// -20 .. 20 dB (infinities too).
double clampedGain(double gain) {
    if (std::isnan(gain)) return 0.0;
    return std::clamp(gain, -20.0, 20.0);
}

// The small camera of the picture-in-picture, cropped to fill 240x180.
const char* const kSmallCamera =
    "[small]scale=240:180:force_original_aspect_ratio=increase,crop=240:180,format=rgba[pip];";
// The card over the camera, and the small camera shown only while the card's top-left pixel has alpha.
const char* const kCardAndPip =
    "split[card][mask];[mask]alphaextract,crop=1:1:0:0,lut=c0='if(gt(val,0),255,0)',scale=240:180[alpha];"
    "[pip][alpha]alphamerge[masked];[cam][card]overlay=shortest=1[base];"
    "[base][masked]overlay=x=W-w-24:y=H-h-24:shortest=1";
const char* const kAuxiliaryMix =
    "channelsplit=channel_layout=stereo[cw][track];[track]volume=-14.0dB[bed];[bed][key]sidechaincompress="
    "threshold=0.015:ratio=8:attack=20:release=500:knee=4[ducked];"
    "[mic][cw][ducked]amix=inputs=3:duration=longest:normalize=0,";
// Prints the first audio frame's metadata to standard error, so the auxiliary feed can align itself to the
// encoder's audio clock.
const char* const kAudioStartTap =
    ",asplit[amain][atap];[atap]atrim=end_sample=1,ametadata=mode=add:key=telvor_audio_start:value=1,"
    "ametadata=mode=print:key=telvor_audio_start:direct=1:file='pipe\\:2',anullsink;[amain]";
const char* const kX264Params =
    "sliced-threads=0:threads=4:nal-hrd=cbr:force-cfr=1:aud=1:keyint=30:min-keyint=30:scenecut=0:rc-lookahead=0:"
    "sync-lookahead=0";

}  // namespace

QStringList ffmpegArguments(const PublishRequest& request, const std::optional<QUrl>& audioFeed,
                            bool driverDefaultBuffer, const std::optional<QString>& fontFile,
                            const std::optional<QUrl>& transportOverride,
                            std::optional<DvbEncoder> videoEncoderOverride, std::int64_t nowMs) {
    const bool dvb = request.dvbMode();
    const bool legacy = legacyTimingRequested();
    const bool relay = request.camera && request.cameraRelay && !legacy;
    const bool cardOnly = !request.camera && !legacy;
    const bool spectrum = !legacy && request.spectrum && request.spectrum->enabled;
    const bool stamp = request.latencyTools && !legacy;
    const QString queue = dvb ? QStringLiteral("8") : QStringLiteral("512");
    const int width = dvb ? request.dvbProfile->width() : request.quality.width();
    const int height = dvb ? request.dvbProfile->height() : request.quality.height();
    const DvbEncoder family = videoEncoderOverride ? *videoEncoderOverride
                              : dvb                ? request.dvbProfile->encoder()
                                                   : request.repeaterEncoder;
    const bool udp = request.udp();

    if (dvb &&
        (request.dvbProfile->encoder() == DvbEncoder::vaapi || request.dvbProfile->encoder() == DvbEncoder::qsv)) {
        throw FormatError("Intel hardware encoding is unavailable.");
    }
    if (request.camera && request.videoDevice.isEmpty()) throw FormatError("Select a camera device in Settings.");
    if (request.audioDevice.isEmpty() || request.audioDevice == QLatin1String("default")) {
        throw FormatError("Select a microphone in Settings.");
    }
    const QStringList longPath = (!udp && !transportOverride) ? rtmpLongPathOptions(request.endpoint) : QStringList{};

    QStringList args{"-hide_banner", "-loglevel", "warning", "-nostats", "-progress", "pipe:1"};
    if (!legacy) args << "-copyts";

    // Input 0: the camera relay's Matroska stream, or the overlay cards on standard input. The relay's card
    // track is read with one decoder thread: frame threads hand each card over several packets late, and the
    // picture waits for its card.
    if (dvb || relay)
        args << "-threads"
             << "1";
    if (relay) {
        QUrl input = *request.cameraRelay;
        input.setQuery(QStringLiteral("mkv=1"));
        args << "-thread_queue_size" << queue << "-probesize"
             << "32"
             << "-analyzeduration"
             << "0"
             << "-f"
             << "matroska"
             << "-i" << urlText(input);
    } else {
        args << "-thread_queue_size" << (dvb ? "8" : "64") << "-use_wallclock_as_timestamps"
             << "1"
             << "-fflags"
             << "+genpts"
             << "-f"
             << "image2pipe"
             << "-framerate" << (legacy ? "5" : "1000") << "-vcodec"
             << "png"
             << "-probesize"
             << "32"
             << "-analyzeduration"
             << "0"
             << "-i"
             << "pipe:0";
    }

    // The camera read directly, or its stand-in.
    if (request.camera && !request.cameraRelay) {
        args << "-thread_queue_size" << queue;
        if (!legacy)
            args << "-use_wallclock_as_timestamps"
                 << "1";
        // A capture device is asked for 30 frames/s; the test sources that stand in for cameras run at 30
        // already and refuse the option.
        const QStringList camera = cameraInput(request.videoDevice, std::nullopt);
        const qsizetype format = camera.indexOf(QStringLiteral("-f"));
        if (format >= 0 && format + 1 < camera.size() && camera[format + 1] == QLatin1String("v4l2")) {
            args << "-framerate"
                 << "30";
        }
        args << camera;
    } else if (request.camera && legacy) {
        args << "-thread_queue_size" << queue << "-use_wallclock_as_timestamps"
             << "1"
             << "-fflags"
             << "+genpts"
             << "-f"
             << "mpjpeg"
             << "-i" << urlText(*request.cameraRelay);
    } else if (!request.camera && legacy) {
        args << "-f"
             << "lavfi"
             << "-re"
             << "-i"
             << "color=c=black:s=1280x720:r=30";
    }

    args << "-thread_queue_size" << queue;
    if (dvb)
        args << "-probesize"
             << "32"
             << "-analyzeduration"
             << "0";
    if (!legacy) {
        args << "-use_wallclock_as_timestamps"
             << "1";
        if (!driverDefaultBuffer) args << microphoneBufferOption << microphoneBufferBytes;
    }
    args << microphoneInput(request.audioDevice);

    if (audioFeed) {
        args << "-thread_queue_size" << queue;
        if (dvb)
            args << "-probesize"
                 << "32"
                 << "-analyzeduration"
                 << "0";
        if (!legacy)
            args << "-use_wallclock_as_timestamps"
                 << "1";
        args << "-f"
             << "f32le"
             << "-ar"
             << "44100"
             << "-ac"
             << "2"
             << "-i" << urlText(*audioFeed);
    }

    const int microphone = (relay || cardOnly) ? 1 : 2;
    const QString micLabel = QStringLiteral("[%1:a]").arg(microphone);
    const QString auxLabel = QStringLiteral("[%1:a]").arg(microphone + 1);

    // Video: the composition, then the output rate and size, then the stamp.
    QString video;
    if (cardOnly) {
        video = QStringLiteral("[0:v]premultiply=inplace=1");
        if (spectrum) video += QStringLiteral(",fps=30");
    } else if (request.camera) {
        video = relay ? QStringLiteral("[0:v:0]null[main];[0:v:2]null[small];")
                      : QStringLiteral("[1:v]split[main][small];");
        video += QStringLiteral("[main]") + fitPictureFilter(1280, 720) + QStringLiteral("[cam];") +
                 QLatin1String(kSmallCamera);
        video += relay ? QStringLiteral("[0:v:1]") : QStringLiteral("[0:v]");
        video += QLatin1String(kCardAndPip);
    } else {
        video = QStringLiteral("[1:v]") + fitPictureFilter(1280, 720) +
                QStringLiteral("[cam];[cam][0:v]overlay=shortest=1");
    }
    if (spectrum) {
        video += QStringLiteral("[composed];") + QString::fromStdString(spectrumFilter(*request.spectrum)) +
                 QStringLiteral(";[composed][bars]overlay=") +
                 QString::fromStdString(spectrumPosition(*request.spectrum)) + QStringLiteral(":eof_action=pass");
    }
    video +=
        QStringLiteral(",fps=") + request.ffmpegFrameRate() + QStringLiteral(",scale=%1:%2").arg(width).arg(height);
    if (stamp) {
        const std::optional<std::string> font =
            fontFile ? std::optional<std::string>(fontFile->toStdString()) : std::nullopt;
        video += QLatin1Char(',') + QString::fromStdString(latencyStampFilter(width, height, font));
    }
    video += QStringLiteral("[out]");

    // Audio: microphone chain, the auxiliary mix, then resampling and timing. The bar graph reads a copy of the
    // same chain inside the video graph: a graph that holds live audio beside the picture never ends when the
    // picture does, so picture and sound are two graphs and FFmpeg finishes by itself after a release.
    QStringList chain;
    if (relay || request.micMuted) chain << (request.micMuted ? "volume@mic=0" : "volume@mic=1");
    const double gain = clampedGain(request.micGainDb);
    if (gain != 0.0) chain << "volume=" + oneDecimal(gain) + "dB";
    const auto audioChain = [&](bool tap) {
        QString audio = micLabel;
        if (!audioFeed) {
            if (!chain.isEmpty()) audio += chain.join(QLatin1Char(',')) + QLatin1Char(',');
        } else {
            audio += chain.isEmpty() ? QStringLiteral("anull") : chain.join(QLatin1Char(','));
            audio += QStringLiteral(",asplit[mic][talk];[talk]aformat=sample_rates=44100:channel_layouts=mono[key];");
            audio += auxLabel + QLatin1String(kAuxiliaryMix);
        }
        audio += QStringLiteral("aresample=%1").arg(request.audioSampleRate());
        if (legacy) {
            audio += QStringLiteral(":async=1:first_pts=0,asetpts=N/SR/TB");
        } else {
            audio += QStringLiteral(",asetpts=N/SR/TB+STARTPTS-") + (driverDefaultBuffer ? "0.5" : "0.05") + "/TB";
            if (relay)
                audio += (audioFeed && tap ? QLatin1String(kAudioStartTap) : QLatin1String(",")) +
                         "volume@gate=1:eval=frame";
        }
        return audio;
    };
    if (spectrum) video += QLatin1Char(';') + audioChain(false) + QStringLiteral("[viz]");

    args << "-filter_complex_threads"
         << "2"
         << "-filter_complex" << video << "-filter_complex" << audioChain(true) + QStringLiteral("[aout]") << "-map"
         << "[out]"
         << "-map"
         << "[aout]";

    args << videoEncoderArguments(request, family) << audioEncoderArguments(request);
    if (!legacy) {
        args << "-avoid_negative_ts"
             << "make_zero"
             << "-shortest";
        // With -copyts every input runs on the wall clock; this brings the output's stamps back near zero.
        args << "-output_ts_offset"
             << "-" + QString::number(nowMs / 1000);
    }

    if (udp) {
        args << transportStreamOutput(request, transportOverride.value_or(request.endpoint));
    } else {
        args << "-f"
             << "flv";
        if (dvb || request.repeaterLowLatency)
            args << "-flush_packets"
                 << "1"
                 << "-flvflags"
                 << "no_duration_filesize";
        // Without it every command of the RTMP handshake waits for the peer's delayed acknowledgement.
        args << "-tcp_nodelay"
             << "1" << longPath << urlText(transportOverride.value_or(request.endpoint));
    }
    return args;
}

QStringList videoEncoderArguments(const PublishRequest& request, DvbEncoder family) {
    const bool dvb = request.dvbMode();
    const QStringList pictureFormat{"-pix_fmt", "yuv420p"};
    if (dvb && request.hevc) return hevcVideoArguments(request, family) + pictureFormat;
    const QString level = dvb ? (request.dvbProfile->height() <= 720 ? "3.1" : "4.0")
                              : (request.quality == Quality::high ? "4.1" : "3.1");
    const std::int64_t vbv = dvb ? request.dvbVbvBits() : request.repeaterVbvBits();
    const HardwareVideoOptions hardware{request.videoBFrames(), level, vbv};
    QStringList args;
    if (family == DvbEncoder::nvenc) {
        args << nvencVideoArguments(request.videoBitrate(), hardware);
    } else if (family == DvbEncoder::amf) {
        args << amfVideoArguments(request.videoBitrate(), hardware);
    } else {
        const QString rate = kbits(request.videoBitrate());
        args << "-c:v"
             << "libx264"
             << "-preset"
             << "veryfast"
             << "-tune"
             << "zerolatency"
             << "-profile:v" << (dvb ? "main" : "baseline") << "-level:v" << level << "-b:v" << rate << "-maxrate"
             << rate;
        if (dvb) args << "-minrate" << rate;
        args << "-bufsize" << kbits(vbv);
        if (dvb) args << "-x264-params" << kX264Params;
        args << "-g" << QString::number(request.videoFps()) << "-bf"
             << "0";
    }
    return args + pictureFormat;
}

QStringList audioEncoderArguments(const PublishRequest& request) {
    return {"-c:a",       "aac",
            "-b:a",       kbits(request.audioBitrate()),
            "-profile:a", "aac_low",
            "-ac",        request.dvbMode() ? "2" : "1",
            "-ar",        QString::number(request.audioSampleRate())};
}

QStringList transportStreamOutput(const PublishRequest& request, QUrl output) {
    // The relay's own options (the source port it names) follow the pacing.
    const QString relayOptions = output.query();
    output.setQuery(dvbUdpQuery(request.muxrateBps, request.broadcastDataFits() ? 256'000 : 32'000) +
                    (relayOptions.isEmpty() ? QString() : QLatin1Char('&') + relayOptions));
    return {"-f",
            "mpegts",
            "-flush_packets",
            "1",
            "-muxdelay",
            "0",
            "-muxpreload",
            "0",
            "-pcr_period",
            "20",
            "-mpegts_flags",
            "+resend_headers",
            "-mpegts_transport_stream_id",
            "435",
            "-mpegts_original_network_id",
            "435",
            "-mpegts_service_id",
            "435",
            "-mpegts_pmt_start_pid",
            "0x0640",
            "-mpegts_start_pid",
            "0x0641",
            urlText(output)};
}

bool legacyTimingRequested() { return environmentText("TELVOR_LEGACY_TIMING") == QLatin1String("1"); }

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
    QString format;  // the "-f" of the input being described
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
        throw MediaFailure(operator_text::rtmpSlistTooLong);
    }
    qsizetype split = tail.indexOf(QLatin1Char('/'));
    if (split < 0) throw MediaFailure(operator_text::rtmpLongDestinationIncomplete);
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
    if (utf8Size(application) >= 1024) throw MediaFailure(operator_text::rtmpApplicationTooLong);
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
    const QString tcUrlText =
        urlText(tcUrl) + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + application;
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
    list << QStringList{"-rc-lookahead",
                        "0",
                        "-spatial-aq",
                        "1",
                        "-g",
                        "30",
                        "-strict_gop",
                        "1",
                        "-no-scenecut",
                        "1",
                        "-forced-idr",
                        "1",
                        "-bf",
                        QString::number(options.bFrames),
                        "-aud",
                        "1"};
    return list;
}

QStringList amfVideoArguments(std::int64_t bitrate, const HardwareVideoOptions& options) {
    QStringList list{
        "-c:v", "h264_amf",     "-usage", "ultralowlatency", "-quality", "balanced", "-rc", "cbr", "-enforce_hrd",
        "1",    "-preanalysis", "0",      "-frame_skipping", "0",        "-vbaq",    "1"};
    list << hardwareRateBlock(bitrate, options);
    list << QStringList{
        "-g", "30", "-header_spacing", "30", "-forced_idr", "1", "-bf", QString::number(options.bFrames), "-aud", "1"};
    return list;
}

QStringList hevcVideoArguments(const PublishRequest& request, DvbEncoder family) {
    QStringList list{"-c:v"};
    switch (family) {
        case DvbEncoder::software:
            list << "libx265"
                 << "-preset"
                 << "veryfast"
                 << "-tune"
                 << "zerolatency"
                 << "-x265-params"
                 << "scenecut=0:strict-cbr=1";
            break;
        case DvbEncoder::nvenc:
            list << "hevc_nvenc"
                 << "-rc"
                 << "cbr";
            break;
        case DvbEncoder::amf:
            list << "hevc_amf"
                 << "-rc"
                 << "cbr";
            break;
        case DvbEncoder::vaapi:
            list << "hevc_vaapi"
                 << "-rc_mode"
                 << "CBR";
            break;
        case DvbEncoder::qsv: list << "hevc_qsv"; break;
    }
    const QString rate = kbits(request.videoBitrate());
    list << QStringList{"-profile:v", "main",
                        "-b:v",       rate,
                        "-minrate",   rate,
                        "-maxrate",   rate,
                        "-bufsize",   kbits(request.dvbVbvBits()),
                        "-g",         "30",
                        "-bf",        QString::number(request.videoBFrames())};
    return list;
}

QStringList intelDeviceArguments(DvbEncoder family, const QString& device) {
    if (family != DvbEncoder::vaapi && family != DvbEncoder::qsv) {
        throw ArgumentError("encoder", "Only the Intel encoder families use a render device.");
    }
    QStringList list{"-init_hw_device", "vaapi=va:" + device};
    if (family == DvbEncoder::qsv)
        list << "-init_hw_device"
             << "qsv=qs@va";
    list << "-filter_hw_device" << (family == DvbEncoder::qsv ? "qs" : "va");
    return list;
}

}  // namespace telvor
