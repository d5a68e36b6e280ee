/*
 * Feeds FFmpeg log lines to EncoderStartupDiagnosis and checks which startup failure it settles
 * on. A diagnosis is told which input is the camera relay and which the microphone, either
 * directly or by reading an argument list, and then takes the lines one by one. The same wording
 * can therefore mean different failures, depending on the input it concerns. The order of the
 * lines counts too, since a later line may replace an unknown failure but not a specific one.
 */
#include "media/encoder_startup_diagnosis.h"

#include <gtest/gtest.h>

namespace telvor {
namespace {

using F = EncoderStartupFailure;

// Kind and phase are separate texts: for one failure they may differ, as with output_failed and
// output_connect.
TEST(EncoderStartupFailure, KindsPhasesAndTexts) {
    EXPECT_EQ(F(F::microphoneNotFound).kind(), "microphone_not_found");
    EXPECT_EQ(F(F::microphoneReadFailed).phase(), "microphone_read");
    EXPECT_EQ(F(F::relayFailed).phase(), "camera_relay");
    EXPECT_EQ(F(F::outputFailed).kind(), "output_failed");
    EXPECT_EQ(F(F::outputFailed).phase(), "output_connect");
    EXPECT_EQ(startupFailureMessage(F::deviceBusy),
              "Capture device is busy. Close other camera or microphone apps and retry.");
    EXPECT_EQ(startupFailureMessage(F::audioBufferRejected), startupFailureMessage(F::microphoneStartFailed));
    // These failures have no message of their own, so a caller has to handle an empty optional.
    for (auto none : {F::encoderInitFailed, F::outputFailed, F::unknown}) {
        EXPECT_EQ(startupFailureMessage(none), std::nullopt);
    }
}

// Input 0 the camera relay, 1 the microphone, 2 the auxiliary feed.
EncoderStartupDiagnosis relayLayout() {
    // The list holds the address of each input by index. It lets a line without an input tag be
    // assigned, for example "telvor_null.monitor: Input/output error" to input 1, the microphone.
    return EncoderStartupDiagnosis(
        0, 1, {"http://127.0.0.1:18080/tok?mkv=1", "telvor_null.monitor", "http://127.0.0.1:18090/pcm"});
}

// One run of log lines with the state expected after the last of them. An empty reported value
// means that no line was recognised as a failure, which differs from F::unknown.
struct Case {
    const char* what;
    std::vector<const char*> lines;
    std::optional<F> reported;
    bool retry;
};

// In this table a retry with the driver's default buffer is expected just where the microphone
// failed to start or its buffer size was rejected. A microphone that fails later, while being
// read, gives no retry.
TEST(EncoderStartupDiagnosis, ClassifiesCapturedLines) {
    // Some cases differ only in context. "Connection refused" is a relay failure for the http
    // address of input 0 but an output failure for the rtmp address. "Could not run graph" alone
    // means microphoneStartFailed, yet after "Unable to set audio buffer size" the earlier
    // audioBufferRejected stays. The pair "unknown replaced" and "specific kept" holds the same
    // two kinds of line in opposite order, and both end as outputFailed.
    const Case cases[] = {
        // Captured from real FFmpeg 5.1 runs here.
        {"relay refused",
         {"[tcp @ 0x55c488ba2e40] Connection to tcp://127.0.0.1:18080 failed: Connection refused",
          "http://127.0.0.1:18080/tok?mkv=1: Connection refused"},
         F::relayFailed,
         false},
        {"output refused",
         {"[tcp @ 0x5556] Connection to tcp://127.0.0.1:1935?tcp_nodelay=0 failed: Connection refused",
          "[rtmp @ 0x5556] Cannot open connection tcp://127.0.0.1:1935?tcp_nodelay=0",
          "rtmp://127.0.0.1:1935/live/key: Connection refused"},
         F::outputFailed,
         false},
        {"unknown encoder", {"Unknown encoder 'h264_amf'"}, F::encoderInitFailed, false},
        {"unknown encoder options",
         {"Unrecognized option 'enforce_hrd'.", "Error splitting the argument list: Option not found"},
         F::encoderInitFailed,
         false},
        {"nvenc without hardware",
         {"[h264_nvenc @ 0x5625] Cannot load libcuda.so.1",
          "Error initializing output stream 0:0 -- Error while opening encoder for output "
          "stream #0:0 - maybe incorrect parameters"},
         F::encoderInitFailed,
         false},
        {"missing pulse source", {"telvor_null.monitor: Input/output error"}, F::microphoneStartFailed, true},
        {"camera node missing",
         {"[video4linux2,v4l2 @ 0x5607] Cannot open video device /dev/video9: No such file",
          "/dev/video9: No such file or directory"},
         std::nullopt,
         false},
        {"busy camera",
         {"[video4linux2,v4l2 @ 0x5607] Cannot open video device /dev/video0: Device or resource busy"},
         F::deviceBusy,
         false},
        {"permission denied", {"/dev/video0: Permission denied"}, F::permissionDenied, false},
        // Texts of the capture-graph platform and of tagged inputs.
        {"buffer rejected then graph",
         {"Unable to set audio buffer size", "COULD NOT RUN GRAPH"},
         F::audioBufferRejected,
         true},
        {"graph alone",
         {"[dshow @ 0x1] Could not run graph (sometimes caused by a device already in use)"},
         F::microphoneStartFailed,
         true},
        {"device not found",
         {"[dshow @ 0x1] Could not find audio only device with name [Mic]"},
         F::microphoneNotFound,
         false},
        {"access denied", {"[dshow @ 0x1] Access is denied."}, F::permissionDenied, false},
        {"tagged microphone demux", {"[in#1 @ 0x1] Error during demuxing: I/O error"}, F::microphoneReadFailed, false},
        {"tagged relay demux",
         {"[in#0/matroska @ 0x1] error during demuxing: Connection reset"},
         F::relayFailed,
         false},
        {"tagged other demux", {"[in#2:0 @ 0x1] Error during demuxing"}, F::unknown, false},
        {"untagged mic open", {"Error opening input file audio=Mic."}, F::microphoneStartFailed, true},
        {"untagged relay open", {"Error opening input file http://x/?mkv=1."}, F::relayFailed, false},
        {"unknown replaced",
         {"[in#2 @ 0x1] Error during demuxing", "Could not write header for output file"},
         F::outputFailed,
         false},
        {"specific kept", {"Could not write header", "[in#2 @ 0x1] Error during demuxing"}, F::outputFailed, false},
        {"unrelated", {"Guessed Channel Layout for Input Stream #0.0 : stereo"}, std::nullopt, false},
        {"rtmp option", {"[rtmp @ 0x1] rtmp_app is too long"}, F::outputFailed, false},
    };
    for (const auto& c : cases) {
        // A diagnosis keeps its state between lines, so each case needs a new one.
        auto diagnosis = relayLayout();
        for (const char* line : c.lines) diagnosis.add(QString::fromUtf8(line));
        // The case name is printed on a mismatch, as the loop gives all cases the same source
        // position.
        EXPECT_EQ(diagnosis.failure(), c.reported) << c.what;
        EXPECT_EQ(diagnosis.retryWithDriverDefaultBuffer(), c.retry) << c.what;
    }
}

TEST(EncoderStartupDiagnosis, LinesThatMatchNoRuleLeaveTheFailure) {
    auto diagnosis = relayLayout();
    diagnosis.add("[in#2 @ 0x1] Error during demuxing");
    // An assertion that stops the test, because the check after the next line means nothing unless
    // the failure was already set.
    ASSERT_EQ(diagnosis.failure(), F::unknown);
    // An ordinary progress line must neither clear nor change what was found before it.
    diagnosis.add("frame=1 fps=0.0");
    EXPECT_EQ(diagnosis.failure(), F::unknown);
    EXPECT_FALSE(diagnosis.bufferSizeRejected());
}

TEST(EncoderStartupDiagnosis, TagOfTheMicrophoneWhenTheRelayIsElsewhere) {
    // "[in#1 " with input 1 the relay instead.
    EncoderStartupDiagnosis relayFirst(1, 2);
    relayFirst.add("[in#1 @ 0x1] ERROR DURING DEMUXING");
    EXPECT_EQ(relayFirst.failure(), F::relayFailed);
    // With neither input known, the tag cannot be assigned and the demuxing error stays unknown.
    EncoderStartupDiagnosis neither(std::nullopt, std::nullopt);
    neither.add("[in#1 @ 0x1] error during demuxing");
    EXPECT_EQ(neither.failure(), F::unknown);
}

TEST(EncoderStartupDiagnosis, FromAnArgumentList) {
    // Inputs are numbered by their -i options: the matroska address is 0, the pulse source 1 and
    // the f32le address 2. Input 2 is also a local http address but is not taken for the relay,
    // and "out" has no -i and is no input.
    const QStringList arguments{"-f", "matroska", "-i", "http://127.0.0.1:1/t?mkv=1", "-f", "pulse", "-i", "mic",
                                "-f", "f32le",    "-i", "http://127.0.0.1:2/pcm",     "out"};
    auto diagnosis = EncoderStartupDiagnosis::forArguments(arguments);
    EXPECT_EQ(diagnosis.relayInput(), 0);
    EXPECT_EQ(diagnosis.microphoneInput(), 1);
    // The line carries no tag, so it can be assigned only by the name "mic" taken from the
    // arguments, compared without regard to case.
    diagnosis.add("MIC: Input/output error");
    EXPECT_EQ(diagnosis.failure(), F::microphoneStartFailed);
}

}  // namespace
}  // namespace telvor
