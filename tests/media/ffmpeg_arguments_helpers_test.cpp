/*
 * Checks the helpers behind the ffmpeg command line one at a time, without starting ffmpeg. Some
 * read a finished argument list back to find its inputs, others produce pieces of one: the pacing
 * query of a UDP output, the split of a long RTMP URL, and the options of each video encoder
 * family and Intel device. Expected lists are written out in full, so a changed value, a lost
 * option or a new order fails. The camera relay decision takes its legacy switch as a parameter,
 * while the switch itself is read from an environment variable that the test sets for one scope at
 * a time.
 */
#include "core/environment.h"
#include "core/errors.h"
#include "media/ffmpeg_arguments.h"
#include "media/media_failure.h"
#include "request_fixtures.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

TEST(EncoderInputIndexes, FindsMicrophoneAfterPulseAndTheRelay) {
    // Inputs are counted by their "-i", so pipe:0 is 0, mic is 1 and the PCM address is 2. That
    // last one is a loopback HTTP input as well, yet it must not be reported as the relay.
    const QStringList cardOnly{
        "-f",  "image2pipe", "-i",    "pipe:0", "-thread_queue_size",     "512", "-f",  "pulse",          "-i",
        "mic", "-f",         "f32le", "-i",     "http://127.0.0.1:9/pcm", "-f",  "flv", "rtmp://x/live/k"};
    EXPECT_EQ(encoderInputIndexes(cardOnly), (EncoderInputIndexes{1, std::nullopt}));
    const QStringList relay{"-f", "matroska", "-i", "http://127.0.0.1:8/t?mkv=1", "-f", "pulse", "-i", "mic"};
    EXPECT_EQ(encoderInputIndexes(relay), (EncoderInputIndexes{1, 0}));
    // A "-f pulse" that belongs to an earlier input does not make a later one the microphone.
    const QStringList later{"-f", "pulse", "-i", "mic", "-i", "other"};
    EXPECT_EQ(encoderInputIndexes(later), (EncoderInputIndexes{0, std::nullopt}));
    // A trailing "-i" with no value after it is not an input, and the lookup must not read past
    // the end of the list.
    EXPECT_EQ(encoderInputIndexes({"-i"}), (EncoderInputIndexes{}));
    EXPECT_EQ(encoderInputs(relay), (QStringList{"http://127.0.0.1:8/t?mkv=1", "mic"}));
}

TEST(DvbUdpQuery, PacesToTheMuxRateLessTheReserve) {
    // The rate is the mux rate minus the reserve: 2,010,695 - 256,000 = 1,754,695. The burst is 3
    // % of that, cut to whole bits: 52,640.85 becomes 52640. The packet size of 1316 bytes holds
    // seven transport stream packets of 188 bytes.
    EXPECT_EQ(dvbUdpQuery(2'010'695, 256'000), "pkt_size=1316&bitrate=1754695&burst_bits=52640");
    EXPECT_EQ(dvbUdpQuery(622'058, 32'000), "pkt_size=1316&bitrate=590058&burst_bits=17701");
}

QUrl longUrl(const QString& tail) { return QUrl("rtmp://example.org" + tail); }

TEST(RtmpLongPathOptions, SplitsLikeFfmpegsClient) {
    const QString key1019(1019, 'k');
    // "/live/" + 1,017 bytes = 1,023: ordinary; one more byte: split.
    EXPECT_TRUE(rtmpLongPathOptions(longUrl("/live/" + QString(1017, 'k'))).isEmpty());
    const QString key(1018, 'k');
    EXPECT_EQ(rtmpLongPathOptions(longUrl("/live/" + key)),
              (QStringList{"-rtmp_app", "live", "-rtmp_tcurl", "rtmp://example.org:1935/live", "-rtmp_playpath", key}));

    struct Row {
        QString tail;
        QString app;
        QString playPath;
        QString tcUrl;
    };
    const QString pad(1100, 'p');
    // The application normally takes two path segments, but only one when the second contains a
    // colon, which then belongs to the play path. A name ending in .mp4 gets the prefix "mp4:",
    // .flv is cut off, and a name that already has a colon, such as "a:", stays as it is.
    const Row rows[] = {
        {"/app/inst/" + pad, "app/inst", pad, "rtmp://example.org:1935/app/inst"},
        {"/app/inst:x/" + pad, "app", "inst:x/" + pad, "rtmp://example.org:1935/app"},
        {"/ondemand/" + pad + ".mp4", "ondemand", "mp4:" + pad + ".mp4", "rtmp://example.org:1935/ondemand"},
        {"/vod/" + pad + ".flv", "vod", pad, "rtmp://example.org:1935/vod"},
        {"/vod/a:" + pad + ".f4v", "vod", "a:" + pad + ".f4v", "rtmp://example.org:1935/vod"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rtmpLongPathOptions(longUrl(row.tail)),
                  (QStringList{"-rtmp_app", row.app, "-rtmp_tcurl", row.tcUrl, "-rtmp_playpath", row.playPath}))
            << row.tail.left(20).toStdString();
    }
    // Element 3 is the value of -rtmp_tcurl. It always names a port here: 443 is filled in for
    // rtmps, 1935 for rtmp in the rows above, and a port given in the URL is kept.
    EXPECT_EQ(rtmpLongPathOptions(QUrl("rtmps://example.org/live/" + pad))[3], "rtmps://example.org:443/live");
    EXPECT_EQ(rtmpLongPathOptions(QUrl("rtmp://example.org:1940/live/" + pad))[3], "rtmp://example.org:1940/live");
}

TEST(RtmpLongPathOptions, RefusesWhatCannotBeSplitSafely) {
    const QString pad(1100, 'p');
    struct Row {
        QUrl url;
        const char* message;
    };
    // Each URL is over the length limit for a different reason: a long query, a single segment
    // that leaves no stream path, and an application name of 1,100 characters that splitting
    // cannot shorten.
    const Row rows[] = {
        {longUrl("/live/x?slist=" + pad), "Long RTMP slist destinations are not supported safely."},
        {longUrl("/" + pad), "A long RTMP destination requires an application and stream path."},
        {longUrl("/" + pad + "/key"), "RTMP application path exceeds FFmpeg's supported length."},
    };
    for (const auto& row : rows) {
        try {
            rtmpLongPathOptions(row.url);
            ADD_FAILURE() << row.message;
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure.message(), row.message);
        }
    }
}

TEST(HardwareVideoArguments, NvencAndAmfLists) {
    const QStringList nvenc = nvencVideoArguments(1'650'000);
    // 19 options with one value each. Without further settings the list has level 3.1, no B-frames
    // and a buffer of a quarter second: 1,650,000 / 4 = 412,500, written as 412k because the
    // division to kilobits drops the rest.
    EXPECT_EQ(nvenc.size(), 38);
    EXPECT_EQ(nvenc,
              (QStringList{
                  "-c:v",        "h264_nvenc", "-preset",    "p7",    "-tune",       "ull",  "-multipass",    "fullres",
                  "-rc",         "cbr",        "-profile:v", "main",  "-level:v",    "3.1",  "-b:v",          "1650k",
                  "-minrate",    "1650k",      "-maxrate",   "1650k", "-bufsize",    "412k", "-rc-lookahead", "0",
                  "-spatial-aq", "1",          "-g",         "30",    "-strict_gop", "1",    "-no-scenecut",  "1",
                  "-forced-idr", "1",          "-bf",        "0",     "-aud",        "1"}));
    const QStringList amf = amfVideoArguments(2'500'000, {.bFrames = 1, .level = "4.1", .vbvBits = 5'000'000});
    EXPECT_EQ(amf, (QStringList{"-c:v",
                                "h264_amf",
                                "-usage",
                                "ultralowlatency",
                                "-quality",
                                "balanced",
                                "-rc",
                                "cbr",
                                "-enforce_hrd",
                                "1",
                                "-preanalysis",
                                "0",
                                "-frame_skipping",
                                "0",
                                "-vbaq",
                                "1",
                                "-profile:v",
                                "main",
                                "-level:v",
                                "4.1",
                                "-b:v",
                                "2500k",
                                "-minrate",
                                "2500k",
                                "-maxrate",
                                "2500k",
                                "-bufsize",
                                "5000k",
                                "-g",
                                "30",
                                "-header_spacing",
                                "30",
                                "-forced_idr",
                                "1",
                                "-bf",
                                "1",
                                "-aud",
                                "1"}));
}

TEST(HevcVideoArguments, PerFamily) {
    auto request = testing::dvbRequest(DvbProfile::software720, "rtmp://10.0.0.5/live/obs");
    request.hevc = true;
    // The part shared by all families. The buffer is half a second of video, 825k for 1650k,
    // unlike the quarter second that is the default of the H.264 NVENC list.
    const QStringList tail{"-profile:v", "main",     "-b:v", "1650k", "-minrate", "1650k", "-maxrate",
                           "1650k",      "-bufsize", "825k", "-g",    "30",       "-bf",   "0"};
    EXPECT_EQ(hevcVideoArguments(request, DvbEncoder::software),
              QStringList({"-c:v", "libx265", "-preset", "veryfast", "-tune", "zerolatency", "-x265-params",
                           "scenecut=0:strict-cbr=1"}) +
                  tail);
    EXPECT_EQ(hevcVideoArguments(request, DvbEncoder::nvenc), QStringList({"-c:v", "hevc_nvenc", "-rc", "cbr"}) + tail);
    EXPECT_EQ(hevcVideoArguments(request, DvbEncoder::amf), QStringList({"-c:v", "hevc_amf", "-rc", "cbr"}) + tail);
    EXPECT_EQ(hevcVideoArguments(request, DvbEncoder::vaapi),
              QStringList({"-c:v", "hevc_vaapi", "-rc_mode", "CBR"}) + tail);
    EXPECT_EQ(hevcVideoArguments(request, DvbEncoder::qsv), QStringList({"-c:v", "hevc_qsv"}) + tail);
}

TEST(IntelDeviceArguments, OnlyIntelFamilies) {
    EXPECT_EQ(intelDeviceArguments(DvbEncoder::vaapi, "/dev/dri/renderD128"),
              (QStringList{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-filter_hw_device", "va"}));
    // The QSV device is derived from the VAAPI one ("qs@va"), so va has to be created first. The
    // filters are then given qs instead of va.
    EXPECT_EQ(intelDeviceArguments(DvbEncoder::qsv, "/dev/dri/renderD128"),
              (QStringList{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-init_hw_device", "qsv=qs@va",
                           "-filter_hw_device", "qs"}));
    try {
        // A family that needs no such device is a caller's mistake and throws; it does not yield
        // an empty list.
        intelDeviceArguments(DvbEncoder::nvenc, "x");
        ADD_FAILURE();
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.name(), "encoder");
    }
}

TEST(CameraRelayDecision, RelayCardAndLegacy) {
    auto request = testing::repeaterRequest();
    // The second argument overrules the request: with true the answer is no, even though the
    // request still has its relay.
    EXPECT_TRUE(usesCameraRelay(request, false));
    EXPECT_FALSE(usesCameraRelay(request, true));
    request.cameraRelay.reset();
    EXPECT_FALSE(usesCameraRelay(request, false));
    EXPECT_EQ(cardEndpoint(QUrl("http://127.0.0.1:8080/token")), QUrl("http://127.0.0.1:8080/token/card"));
    struct Row {
        const char* value;
        bool legacy;
    };
    // Only the exact value "1" switches legacy timing on; a word such as "true" does not. The
    // variable is set anew for each row and put back at the end of the iteration.
    for (const Row row : {Row{"1", true}, Row{"true", false}, Row{"0", false}, Row{"", false}}) {
        const ScopedEnvironment legacy("TELVOR_LEGACY_TIMING", row.value);
        EXPECT_EQ(legacyTimingRequested(), row.legacy) << row.value;
    }
    // Shows that the last row left nothing behind. It also means the test process itself must not
    // be started with the variable set to 1.
    EXPECT_FALSE(legacyTimingRequested());
}

}  // namespace
}  // namespace telvor
