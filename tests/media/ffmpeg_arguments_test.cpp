// The encoder's command line, argument for argument, for each mode, layout and encoder family.
#include "core/environment.h"
#include "core/errors.h"
#include "media/ffmpeg_arguments.h"
#include "media/latency_stamp.h"
#include "media/media_failure.h"
#include "media/spectrum_filter.h"
#include "request_fixtures.h"

#include <gtest/gtest.h>

#include <limits>

namespace telvor {
namespace {

using testing::dvbRequest;
using testing::repeaterRequest;

// Milliseconds. The 999 at the end shows that the output offset is cut to whole seconds: the
// expected value is -1765000000, where rounding would give -1765000001.
constexpr std::int64_t kNow = 1'765'000'000'999;
const QUrl kFeed("http://127.0.0.1:18090/pcm");

// Fixes the clock and fills in the usual case, so that a test names only what it varies. Without a
// transport the output goes to the request's own endpoint, and without an encoder the request's
// own choice of encoder applies.
QStringList build(const PublishRequest& request, const std::optional<QUrl>& feed = kFeed, bool driverDefault = false,
                  const std::optional<QString>& font = std::nullopt,
                  const std::optional<QUrl>& transport = std::nullopt,
                  std::optional<DvbEncoder> encoder = std::nullopt) {
    return ffmpegArguments(request, feed, driverDefault, font, transport, encoder, kNow);
}

// Returns the value behind the nth occurrence of an option, counted from 0. The same option often
// appears once per input and again for the output, so the count selects whose value is meant. A
// missing option gives "<absent>", which makes an equality check fail readably but lets a check
// that some text is not contained pass.
QString after(const QStringList& args, const QString& option, int nth = 0) {
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        // The count goes down only on a match, because && does not evaluate its right side
        // otherwise.
        if (args[i] == option && nth-- == 0) return args[i + 1];
    }
    return QStringLiteral("<absent>");
}

// The relay carries three video tracks: 0 is the main picture, 1 the card and 2 the small picture.
// The main one is fitted into 1280x720 and padded, while the small one fills 240x180 and is
// cropped. The top left pixel of the card's alpha is the switch for the small picture: 0 hides it,
// and any other value becomes 255 and shows it fully. It sits 24 pixels from the bottom right
// corner, at x = 1280-240-24 = 1016 and y = 720-180-24 = 516.
const QString kRelayVideo =
    "[0:v:0]null[main];[0:v:2]null[small];"
    "[main]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2[cam];"
    "[small]scale=240:180:force_original_aspect_ratio=increase,crop=240:180,format=rgba[pip];"
    "[0:v:1]split[card][mask];[mask]alphaextract,crop=1:1:0:0,lut=c0='if(gt(val,0),255,0)',scale=240:180[alpha];"
    "[pip][alpha]alphamerge[masked];[cam][card]overlay=shortest=1[base];"
    "[base][masked]overlay=x=W-w-24:y=H-h-24:shortest=1";
// The left channel of the feed is mixed in as it is. The right one is lowered by 14 dB, to about a
// fifth of its amplitude, and compressed further while the microphone copy [key] is loud.
// normalize=0 keeps amix from scaling the three inputs down. The text begins and ends with a
// comma, so it needs a filter before it and one after it, and [2:a] holds only while the feed is
// the third input.
const QString kFeedMix =
    ",asplit[mic][talk];[talk]aformat=sample_rates=44100:channel_layouts=mono[key];[2:a]channelsplit="
    "channel_layout=stereo[cw][track];[track]volume=-14.0dB[bed];[bed][key]sidechaincompress=threshold=0.015:"
    "ratio=8:attack=20:release=500:knee=4[ducked];[mic][cw][ducked]amix=inputs=3:duration=longest:normalize=0,";
// A copy of the audio is cut to its first sample, whose metadata is printed to pipe 2, standard
// error, and then thrown away. So one mark appears when audio starts to flow. The backslash keeps
// the colon in the pipe name from ending the option's value. The chain goes on from [amain].
const QString kTap =
    ",asplit[amain][atap];[atap]atrim=end_sample=1,ametadata=mode=add:key=telvor_audio_start:value=1,"
    "ametadata=mode=print:key=telvor_audio_start:direct=1:file='pipe\\:2',anullsink;[amain]";

TEST(FfmpegArguments, RepeaterThroughTheRelayArgumentForArgument) {
    // Order matters throughout. Options before an "-i" apply to that input only, so the single
    // decoder thread is for the relay, and the input order relay, microphone, feed gives the
    // numbers 0, 1 and 2 used in the filter graphs. Options after the last input belong to the
    // output, which is why -ar and -ac appear twice.
    const QStringList expected =
        QStringList{"-hide_banner",
                    "-loglevel",
                    "warning",
                    "-nostats",
                    "-progress",
                    "pipe:1",
                    "-copyts",
                    "-threads",
                    "1",
                    "-thread_queue_size",
                    "512",
                    "-probesize",
                    "32",
                    "-analyzeduration",
                    "0",
                    "-f",
                    "matroska",
                    "-i",
                    "http://127.0.0.1:18080/relaytoken?mkv=1",
                    "-thread_queue_size",
                    "512",
                    "-use_wallclock_as_timestamps",
                    "1",
                    "-fragment_size",
                    "9600",
                    "-f",
                    "pulse",
                    "-i",
                    "telvor_null_source",
                    "-thread_queue_size",
                    "512",
                    "-use_wallclock_as_timestamps",
                    "1",
                    "-f",
                    "f32le",
                    "-ar",
                    "44100",
                    "-ac",
                    "2",
                    "-i",
                    "http://127.0.0.1:18090/pcm",
                    "-filter_complex_threads",
                    "2",
                    "-filter_complex",
                    kRelayVideo + ",fps=30,scale=1280:720[out]",
                    "-filter_complex",
                    "[1:a]volume@mic=1" + kFeedMix + "aresample=44100,asetpts=N/SR/TB+STARTPTS-0.05/TB" + kTap +
                        "volume@gate=1:eval=frame[aout]",
                    "-map",
                    "[out]",
                    "-map",
                    "[aout]",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-tune",
                    "zerolatency",
                    "-profile:v",
                    "baseline",
                    "-level:v",
                    "3.1",
                    "-b:v",
                    "1500k",
                    "-maxrate",
                    "1500k",
                    "-bufsize",
                    "3000k",
                    "-g",
                    "30",
                    "-bf",
                    "0",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    "-b:a",
                    "64k",
                    "-profile:a",
                    "aac_low",
                    "-ac",
                    "1",
                    "-ar",
                    "44100",
                    "-avoid_negative_ts",
                    "make_zero",
                    "-shortest",
                    "-output_ts_offset",
                    "-1765000000",
                    "-f",
                    "flv",
                    "-tcp_nodelay",
                    "1",
                    "rtmp://127.0.0.1:19350/live/streamkey"};
    const QStringList actual = build(repeaterRequest());
    EXPECT_EQ(actual, expected);
    // Names the first argument that differs, since the failure text for two lists this long is
    // hard to read. It stops there because one inserted argument shifts all that follow. If one
    // list is merely shorter, this loop finds nothing and only the comparison above fails.
    for (qsizetype i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << "argument " << i << ": " << actual[i].toStdString() << " != " << expected[i].toStdString();
            break;
        }
    }
}

TEST(FfmpegArguments, MicrophoneChain) {
    struct Row {
        double gain;
        bool muted;
        bool relay;
        bool feed;
        QString head;  // the audio part up to "aresample="
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Gain is limited to -20 and +20 dB, infinities included, and NaN counts as no gain at all.
    // Muting is a separate volume filter in front, so a muted microphone keeps its gain setting.
    // With the relay that filter is present even when unmuted; without it, it appears only when
    // muted. The anull row has no volume filter left, but the mix starts with a comma and needs
    // some filter before it.
    const Row rows[] = {
        {3.0, true, true, true, "[1:a]volume@mic=0,volume=3.0dB" + kFeedMix},
        {25.0, false, true, true, "[1:a]volume@mic=1,volume=20.0dB" + kFeedMix},
        {-6.5, false, true, true, "[1:a]volume@mic=1,volume=-6.5dB" + kFeedMix},
        {-inf, false, true, true, "[1:a]volume@mic=1,volume=-20.0dB" + kFeedMix},
        {inf, false, true, true, "[1:a]volume@mic=1,volume=20.0dB" + kFeedMix},
        {nan, false, true, true, "[1:a]volume@mic=1" + kFeedMix},
        {0.0, false, false, true, QString("[2:a]anull") + QString(kFeedMix).replace("[2:a]", "[3:a]")},
        {0.0, false, false, false, "[2:a]"},
        {nan, true, false, false, "[2:a]volume@mic=0,"},
    };
    for (const auto& row : rows) {
        auto request = repeaterRequest();
        request.micGainDb = row.gain;
        request.micMuted = row.muted;
        // Without the relay the card and the camera are two separate inputs, which moves the
        // microphone from 1 to 2 and the feed from 2 to 3.
        if (!row.relay) request.cameraRelay.reset();
        const QString audio =
            after(build(request, row.feed ? std::optional(kFeed) : std::nullopt), "-filter_complex", 1);
        // Cutting at the resampler leaves out the timing part, which other tests compare. The mix
        // itself contains no "aresample=", so the first match is the right place.
        EXPECT_EQ(audio.left(audio.indexOf("aresample=")), row.head) << row.gain << " " << row.relay << row.feed;
    }
}

TEST(FfmpegArguments, LayoutsAndTheirInputs) {
    auto cardOnly = repeaterRequest();
    // The request still has its relay here; switching the camera off is enough to leave it unread
    // and to take the card from the pipe.
    cardOnly.camera = false;
    const QStringList cardArgs = build(cardOnly);
    EXPECT_EQ(encoderInputs(cardArgs), (QStringList{"pipe:0", "telvor_null_source", "http://127.0.0.1:18090/pcm"}));
    EXPECT_EQ(encoderInputIndexes(cardArgs), (EncoderInputIndexes{1, std::nullopt}));
    EXPECT_EQ(after(cardArgs, "-thread_queue_size"), "64");
    EXPECT_EQ(after(cardArgs, "-framerate"), "1000");
    // There is no picture to lay the card over, so its colours are multiplied by its alpha.
    // Transparent areas turn black instead of showing whatever colour is stored beneath them.
    EXPECT_EQ(after(cardArgs, "-filter_complex"), "[0:v]premultiply=inplace=1,fps=30,scale=1280:720[out]");
    EXPECT_TRUE(after(cardArgs, "-filter_complex", 1).startsWith("[1:a]"));
    // Only the relay's card track is read with one decoder thread in repeater mode.
    EXPECT_FALSE(cardArgs.contains("-threads"));

    auto direct = repeaterRequest();
    direct.cameraRelay.reset();
    const QStringList directArgs = build(direct);
    EXPECT_EQ(encoderInputs(directArgs),
              (QStringList{"pipe:0", "/dev/video0", "telvor_null_source", "http://127.0.0.1:18090/pcm"}));
    EXPECT_EQ(encoderInputIndexes(directArgs), (EncoderInputIndexes{2, std::nullopt}));
    const qsizetype camera = directArgs.indexOf("/dev/video0");
    // The nine arguments directly before the device, ending in its "-i", are all the options of
    // the camera input.
    EXPECT_EQ(directArgs.mid(camera - 9, 9), (QStringList{"-thread_queue_size", "512", "-use_wallclock_as_timestamps",
                                                          "1", "-framerate", "30", "-f", "v4l2", "-i"}));
    const QString graph = after(directArgs, "-filter_complex");
    // A camera read directly delivers one picture, so it is split into the main and the small view
    // that the relay sends as separate tracks.
    EXPECT_TRUE(graph.startsWith("[1:v]split[main][small];[main]scale=1280:720")) << graph.toStdString();
    EXPECT_TRUE(graph.contains("[0:v]split[card][mask]"));
    // The gate filter belongs to the relay's audio chain. A missing audio graph would pass this
    // check too, as after() then returns "<absent>".
    EXPECT_FALSE(after(directArgs, "-filter_complex", 1).contains("volume@gate"));
    EXPECT_FALSE(directArgs.contains("-threads"));

    EXPECT_EQ(encoderInputIndexes(build(repeaterRequest())), (EncoderInputIndexes{1, 0}));
}

TEST(FfmpegArguments, DvbOverUdp) {
    auto request = dvbRequest(DvbProfile::software720, "udp://192.168.1.50:5000");
    const QUrl relay("udp://127.0.0.1:41000");
    const QStringList args = build(request, kFeed, false, std::nullopt, relay);
    // The first seven arguments are global and end with -copyts, so -threads is the first option
    // of the relay input.
    EXPECT_EQ(args.mid(7, 3), (QStringList{"-threads", "1", "-thread_queue_size"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after(args, "-thread_queue_size", i), "8");
    // The microphone and the feed read with the short probe, like the relay input.
    const qsizetype mic = args.indexOf("telvor_null_source");
    // Counted back from the device name: six options with their values and the "-i" make 13
    // arguments. For the feed below it is seven options, hence 15. Adding an option to either
    // input moves these offsets.
    EXPECT_EQ(args.mid(mic - 13, 6),
              (QStringList{"-thread_queue_size", "8", "-probesize", "32", "-analyzeduration", "0"}));
    const qsizetype feed = args.indexOf("http://127.0.0.1:18090/pcm");
    EXPECT_EQ(args.mid(feed - 15, 6),
              (QStringList{"-thread_queue_size", "8", "-probesize", "32", "-analyzeduration", "0"}));
    const qsizetype video = args.indexOf("-c:v");
    // Minimum, maximum and target rate are equal and nal-hrd=cbr is set, because the result goes
    // into a multiplex of fixed rate. The buffer is half a second: 740k for 1480k.
    EXPECT_EQ(args.mid(video, 25),
              (QStringList{"-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-tune",
                           "zerolatency",
                           "-profile:v",
                           "main",
                           "-level:v",
                           "3.1",
                           "-b:v",
                           "1480k",
                           "-maxrate",
                           "1480k",
                           "-minrate",
                           "1480k",
                           "-bufsize",
                           "740k",
                           "-x264-params",
                           "sliced-threads=0:threads=4:nal-hrd=cbr:force-cfr=1:aud=1:keyint=30:min-keyint=30:"
                           "scenecut=0:rc-lookahead=0:sync-lookahead=0",
                           "-g",
                           "30",
                           "-bf",
                           "0",
                           "-pix_fmt"}));
    EXPECT_EQ(after(args, "-b:a"), "96k");
    // Occurrence 0 of -ac and -ar describes the raw PCM feed, which has no header to say so;
    // occurrence 1 is the output.
    EXPECT_EQ(after(args, "-ac", 1), "2");
    EXPECT_EQ(after(args, "-ar", 1), "48000");
    EXPECT_TRUE(after(args, "-filter_complex").contains(",fps=30000/1001,scale=1280:720[out]"));
    // Steps back from "mpegts" to its "-f" and compares everything to the end, so nothing can be
    // added after the URL unnoticed.
    const qsizetype output = args.indexOf("mpegts") - 1;
    EXPECT_EQ(args.mid(output), (QStringList{"-f",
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
                                             "udp://127.0.0.1:41000?pkt_size=1316&bitrate=1754695&burst_bits=52640"}));
    // Without room for broadcast data the reserve is 32,000 bit/s.
    auto crowded = dvbRequest(DvbProfile::software720, "udp://192.168.1.50:5000", 1'800'000);
    // The rates below hold only for a request without that room, so the test stops here if the
    // fixture no longer produces one. With it, 1,800,000 - 32,000 = 1,768,000, and 3 % of that is
    // 53,040.
    ASSERT_FALSE(crowded.broadcastDataFits());
    EXPECT_TRUE(build(crowded, kFeed, false, std::nullopt, relay).last().endsWith("bitrate=1768000&burst_bits=53040"));
    // The source port the relay names for the launch stays on the output.
    EXPECT_EQ(build(crowded, kFeed, false, std::nullopt, QUrl("udp://127.0.0.1:41000?localport=41001")).last(),
              "udp://127.0.0.1:41000?pkt_size=1316&bitrate=1768000&burst_bits=53040&localport=41001");
}

TEST(FfmpegArguments, DvbOverRtmpEndsWithTheProxy) {
    auto request = dvbRequest(DvbProfile::software720, "rtmp://192.168.1.50/live/obs");
    const QUrl proxy("rtmp://127.0.0.1:40000/live/obs");
    const QStringList args = build(request, kFeed, false, std::nullopt, proxy);
    EXPECT_EQ(args.mid(args.size() - 9),
              (QStringList{"-f", "flv", "-flush_packets", "1", "-flvflags", "no_duration_filesize", "-tcp_nodelay", "1",
                           "rtmp://127.0.0.1:40000/live/obs"}));
    // A long destination is the proxy's business: no split options with a transport override.
    auto longRequest =
        dvbRequest(DvbProfile::software720, ("rtmp://192.168.1.50/live/" + std::string(1100, 'k')).c_str());
    EXPECT_FALSE(build(longRequest, kFeed, false, std::nullopt, proxy).contains("-rtmp_app"));
    auto repeater = repeaterRequest();
    repeater.endpoint = QUrl("rtmp://127.0.0.1:19350/live/" + QString(1100, 'k'));
    // Here no transport is given, so the request's own endpoint is the output and its path of more
    // than 1,023 bytes is split. The last ten arguments are flv, -tcp_nodelay with its value,
    // three split options with theirs, and the URL.
    const QStringList split = build(repeater);
    EXPECT_EQ(split.mid(split.size() - 10, 4), (QStringList{"flv", "-tcp_nodelay", "1", "-rtmp_app"}));
    // Low latency gives the repeater the two muxer options that the DVB output above has without
    // asking.
    repeater.repeaterLowLatency = true;
    EXPECT_EQ(build(repeater).mid(build(repeater).indexOf("flv") + 1, 4),
              (QStringList{"-flush_packets", "1", "-flvflags", "no_duration_filesize"}));
}

TEST(FfmpegArguments, VideoEncoderPerModeAndProfile) {
    struct Row {
        const char* what;
        PublishRequest request;
        std::optional<DvbEncoder> override;
        QStringList expected;  // from "-c:v" up to "-pix_fmt"
    };
    auto high = repeaterRequest(Quality::high);
    auto nvencRepeater = repeaterRequest(Quality::medium);
    // Sets the encoder in the request itself, so that the row with an override can show that the
    // override wins.
    nvencRepeater.repeaterEncoder = DvbEncoder::nvenc;
    auto amfRepeater = repeaterRequest(Quality::low);
    amfRepeater.repeaterEncoder = DvbEncoder::amf;
    amfRepeater.repeaterLowLatency = true;
    auto hevc = dvbRequest(DvbProfile::software480, "rtmp://192.168.1.50/live/obs");
    hevc.hevc = true;
    auto nvidiaObs = dvbRequest(DvbProfile::nvidiaObs, "rtmp://192.168.1.50/live/obs");
    auto amd1080 = dvbRequest(DvbProfile::amd1080, "rtmp://192.168.1.50/live/obs");
    auto rate = [](const PublishRequest& r) { return QString::number(r.videoBitrate() / 1000) + "k"; };
    // Rows built with nvencVideoArguments or amfVideoArguments check only which settings are
    // passed on; the helper tests hold the lists themselves. The repeater's buffer is two seconds
    // of video, 3,000,000 bits for 1,500,000 bit/s, and one second in low latency mode, 800,000
    // for 800,000. The DVB hardware rows use a quarter second.
    const Row rows[] = {
        {"repeater high", high, std::nullopt, {"-c:v",        "libx264",    "-preset",  "veryfast", "-tune",
                                               "zerolatency", "-profile:v", "baseline", "-level:v", "4.1",
                                               "-b:v",        "2500k",      "-maxrate", "2500k",    "-bufsize",
                                               "5000k",       "-g",         "30",       "-bf",      "0"}},
        {"repeater nvenc", nvencRepeater, std::nullopt,
         nvencVideoArguments(1'500'000, {.bFrames = 0, .level = "3.1", .vbvBits = 3'000'000})},
        {"repeater nvenc forced to software",
         nvencRepeater,
         DvbEncoder::software,
         {"-c:v",     "libx264", "-preset", "veryfast", "-tune",    "zerolatency", "-profile:v", "baseline",
          "-level:v", "3.1",     "-b:v",    "1500k",    "-maxrate", "1500k",       "-bufsize",   "3000k",
          "-g",       "30",      "-bf",     "0"}},
        {"repeater amf low latency", amfRepeater, std::nullopt,
         amfVideoArguments(800'000, {.bFrames = 0, .level = "3.1", .vbvBits = 800'000})},
        {"dvb hevc software", hevc, std::nullopt, hevcVideoArguments(hevc, DvbEncoder::software)},
        {"dvb nvidia obs", nvidiaObs, std::nullopt,
         nvencVideoArguments(nvidiaObs.videoBitrate(),
                             {.bFrames = 1, .level = "3.1", .vbvBits = nvidiaObs.videoBitrate() / 4})},
        {"dvb amd 1080", amd1080, std::nullopt,
         amfVideoArguments(amd1080.videoBitrate(),
                           {.bFrames = 0, .level = "4.0", .vbvBits = amd1080.videoBitrate() / 4})},
        {"dvb amd 1080 forced to software",
         amd1080,
         DvbEncoder::software,
         {"-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-tune",
          "zerolatency",
          "-profile:v",
          "main",
          "-level:v",
          "4.0",
          "-b:v",
          rate(amd1080),
          "-maxrate",
          rate(amd1080),
          "-minrate",
          rate(amd1080),
          "-bufsize",
          QString::number(amd1080.dvbVbvBits() / 1000) + "k",
          "-x264-params",
          "sliced-threads=0:threads=4:nal-hrd=cbr:force-cfr=1:aud=1:keyint=30:min-keyint=30:scenecut=0:rc-lookahead=0:"
          "sync-lookahead=0",
          "-g",
          "30",
          "-bf",
          "0"}},
    };
    for (const auto& row : rows) {
        // DVB rows get a local address as transport, while repeater rows keep their own endpoint.
        const QStringList args = build(
            row.request, kFeed, false, std::nullopt,
            row.request.dvbMode() ? std::optional(QUrl("rtmp://127.0.0.1:4/live/obs")) : std::nullopt, row.override);
        // Encoder lists differ in length, so the slice runs from the codec to the pixel format
        // that follows every one of them.
        const qsizetype from = args.indexOf("-c:v");
        const qsizetype to = args.indexOf("-pix_fmt");
        EXPECT_EQ(args.mid(from, to - from), row.expected) << row.what;
    }
}

TEST(FfmpegArguments, StampSpectrumAndDriverBuffer) {
    auto request = dvbRequest(DvbProfile::software480, "udp://192.168.1.50:5000");
    request.latencyTools = true;
    request.spectrum = SpectrumSettings{};
    request.spectrum->enabled = true;
    const QString font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
    const QStringList args = build(request, kFeed, true, font, QUrl("udp://127.0.0.1:41000"));
    const QString graph = after(args, "-filter_complex");
    // The spectrum goes onto the finished composition before scaling. The stamp comes after it and
    // is therefore laid out for the output size of 854x480, not for the 1280x720 canvas.
    const QString expectedVideo = kRelayVideo + "[composed];" +
                                  QString::fromStdString(spectrumFilter(*request.spectrum)) +
                                  ";[composed][bars]overlay=x=48:y=48:eof_action=pass,fps=30000/1001,scale=854:480," +
                                  QString::fromStdString(latencyStampFilter(854, 480, font.toStdString())) + "[out]";
    // The bars are drawn from a copy of the audio chain in the video graph, without the start tap.
    const QString chain = "[1:a]volume@mic=1" + kFeedMix + "aresample=48000,asetpts=N/SR/TB+STARTPTS-0.5/TB";
    // The whole chain is repeated because a label made in one -filter_complex cannot be used in
    // another. For the same reason [mic] or [key] may appear in both graphs. The shift is half a
    // second here, against 0.05 for the repeater.
    EXPECT_EQ(graph, expectedVideo + ";" + chain + ",volume@gate=1:eval=frame[viz]");
    EXPECT_EQ(after(args, "-filter_complex", 1), chain + kTap + "volume@gate=1:eval=frame[aout]");
    // The third argument of build was true, which leaves the buffer size to the audio driver.
    EXPECT_FALSE(args.contains(microphoneBufferOption));
    EXPECT_EQ(encoderInputIndexes(args), (EncoderInputIndexes{1, 0}));
}

TEST(FfmpegArguments, LegacyTiming) {
    auto request = repeaterRequest();
    // Spectrum and latency tools are switched on so that their absence from the graph below means
    // something; a request that never asked for them would prove little.
    request.latencyTools = true;
    request.spectrum = SpectrumSettings{};
    request.spectrum->enabled = true;
    auto cameraOff = repeaterRequest();
    cameraOff.camera = false;
    QStringList args, black, notLegacy;
    {
        // The variable is read while the arguments are built, so both builds have to happen inside
        // this scope. The checks can wait until it is restored.
        const ScopedEnvironment legacy("TELVOR_LEGACY_TIMING", "1");
        args = build(request);
        black = build(cameraOff);
    }
    {
        const ScopedEnvironment word("TELVOR_LEGACY_TIMING", "true");
        notLegacy = build(request);
    }

    EXPECT_FALSE(args.contains("-copyts"));
    EXPECT_FALSE(args.contains("-avoid_negative_ts"));
    EXPECT_FALSE(args.contains("-output_ts_offset"));
    EXPECT_FALSE(args.contains(microphoneBufferOption));
    EXPECT_EQ(after(args, "-framerate"), "5");
    // The relay is read as its MJPEG stream.
    EXPECT_EQ(encoderInputs(args), (QStringList{"pipe:0", "http://127.0.0.1:18080/relaytoken", "telvor_null_source",
                                                "http://127.0.0.1:18090/pcm"}));
    // The first "-f" is that of the card pipe and the second that of the relay. The MJPEG address
    // lacks "?mkv=1" and the stream carries no card, so the card needs its own input again.
    EXPECT_EQ(after(args, "-f", 1), "mpjpeg");
    const QString graph = after(args, "-filter_complex");
    EXPECT_FALSE(graph.contains("showspectrum"));
    EXPECT_FALSE(graph.contains("drawbox"));
    // Audio time starts at zero and is counted from the samples alone, whereas normal timing adds
    // the start time of the capture.
    EXPECT_TRUE(after(args, "-filter_complex", 1).endsWith(":async=1:first_pts=0,asetpts=N/SR/TB[aout]"));
    // With the camera off a generated black picture takes its place as input 1. The microphone
    // therefore stays at 2, as it does with a camera. The source has no end of its own, so
    // shortest=1 in the overlay lets the card end it.
    EXPECT_EQ(encoderInputs(black), (QStringList{"pipe:0", "color=c=black:s=1280x720:r=30", "telvor_null_source",
                                                 "http://127.0.0.1:18090/pcm"}));
    EXPECT_TRUE(
        after(black, "-filter_complex")
            .startsWith("[1:v]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2"
                        "[cam];[cam][0:v]overlay=shortest=1,fps=30,scale=1280:720[out]"));
    EXPECT_TRUE(after(black, "-filter_complex", 1).startsWith("[2:a]"));
    // "true" is not "1", so this build keeps the normal timing.
    EXPECT_TRUE(notLegacy.contains("-copyts"));
}

TEST(FfmpegArguments, RefusesUnusableRequests) {
    struct Row {
        const char* what;
        PublishRequest request;
        const char* message;
    };
    auto noCamera = repeaterRequest();
    // The device must be set even though the picture would come from the relay and the device
    // itself is not opened here.
    noCamera.videoDevice.clear();
    auto defaultMic = repeaterRequest();
    // The word "default" is refused just like an empty name: a particular microphone has to be
    // chosen.
    defaultMic.audioDevice = "default";
    auto noMic = repeaterRequest();
    noMic.audioDevice.clear();
    auto intel = dvbRequest(DvbProfile::intelQsv720);
    intel.videoDevice.clear();  // the Intel check comes first
    const Row rows[] = {
        {"intel", intel, "Intel hardware encoding is unavailable."},
        {"relay without a device", noCamera, "Select a camera device in Settings."},
        {"default microphone", defaultMic, "Select a microphone in Settings."},
        {"no microphone", noMic, "Select a microphone in Settings."},
    };
    for (const auto& row : rows) {
        // Only FormatError is caught. An exception of another type leaves the loop and fails the
        // test, and a build that succeeds is reported by name.
        try {
            build(row.request);
            ADD_FAILURE() << row.what;
        } catch (const FormatError& error) {
            EXPECT_EQ(error.message(), row.message) << row.what;
        }
    }
    // The path "/live/x" is short, so it is the query that makes this destination too long. The
    // refusal comes from the RTMP split and has a different type from the ones above.
    auto slist = repeaterRequest();
    slist.endpoint = QUrl("rtmp://127.0.0.1/live/x?slist=" + QString(1100, 's'));
    EXPECT_THROW(build(slist), MediaFailure);
}

}  // namespace
}  // namespace telvor
