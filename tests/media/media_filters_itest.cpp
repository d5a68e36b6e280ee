// The stamp and spectrum filter texts run through real FFmpeg: the graph must parse, and the stamp FFmpeg draws
// at a known time must read back as exactly that time's code.
#include "core/child_process.h"
#include "media/latency_stamp.h"
#include "media/spectrum_filter.h"
#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::runTask;

// An absolute path, so the tests that use it need this font installed on the machine.
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";

// 1,765,000,000.375 s: exactly representable, half-way inside its hundredth, so t*100 floors without doubt.
constexpr std::int64_t kStampMs = 1'765'000'000'375;
// The division drops the last 5 ms, leaving 176,500,000,037 hundredths. That exceeds an int, so
// the modulo has to come before the cast.
constexpr int kStampCode = int((kStampMs / 10) % latencyCodeModulo);

// The process gets 60 s and the wait around it 90 s, so a hanging ffmpeg reaches its own limit
// before the test's wait gives up.
ProcessOutput ffmpeg(const QStringList& arguments) {
    const QString program = testing::installedProgram("ffmpeg");
    RunOptions options;
    options.limit = std::chrono::seconds(60);
    return runTask(runProcess(program, arguments, options), std::chrono::seconds(90));
}

// Used as the failure message of the exit code checks. The runs pass "-loglevel error", which
// keeps the stderr text down to what went wrong.
std::string describe(const ProcessOutput& output) {
    std::string text = "exit " + std::to_string(output.exit.exitCode) + "\n";
    for (const auto& line : output.stderrLines) text += line.toStdString() + "\n";
    return text;
}

// One grey frame whose time stamp is kStampMs, stamped at W x H, written as BGRA (optionally through x264).
std::vector<std::uint8_t> stampedByFfmpeg(int width, int height, const std::optional<std::string>& font,
                                          bool throughX264) {
    // The directory and its files go away on return, so the frame is read into memory before that.
    QTemporaryDir dir;
    const QString raw = dir.filePath("frame.bgra");
    const QString source = "color=c=0x5A5A5A:s=" + QString::number(width) + "x" + QString::number(height) + ":r=30";
    // The time base must be set first: with units of 1/1000 s the added number counts
    // milliseconds, whereas in the source's own 1/30 s units it would count frames. The first
    // frame has PTS 0 and so lands exactly on kStampMs when the stamp filter sees it.
    const QString graph = "settb=1/1000,setpts=PTS+" + QString::number(kStampMs) + "," +
                          QString::fromStdString(latencyStampFilter(width, height, font));
    if (throughX264) {
        const QString encoded = dir.filePath("stamp.mkv");
        // Three frames are encoded, but only the first carries kStampMs itself; the next is about
        // 33 ms later and would show another code. The decode below therefore takes one frame.
        const auto encode = ffmpeg({"-hide_banner", "-loglevel", "error", "-y",        "-f",       "lavfi",   "-i",
                                    source,         "-vf",       graph,   "-frames:v", "3",        "-c:v",    "libx264",
                                    "-preset",      "veryfast",  "-b:v",  "1500k",     "-pix_fmt", "yuv420p", encoded});
        // A function that returns a value can't use ASSERT, so a failed run is recorded here and
        // execution goes on to the file read.
        EXPECT_EQ(encode.exit.exitCode, 0) << describe(encode);
        const auto decode = ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-i", encoded, "-frames:v", "1", "-f",
                                    "rawvideo", "-pix_fmt", "bgra", raw});
        EXPECT_EQ(decode.exit.exitCode, 0) << describe(decode);
    } else {
        const auto run = ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-vf", graph,
                                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", raw});
        EXPECT_EQ(run.exit.exitCode, 0) << describe(run);
    }
    QFile file(raw);
    // If ffmpeg wrote no file the result is empty, which a caller's size check then reports.
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

TEST(LatencyStampRoundTrip, FfmpegDrawsTheCodeTheReaderReturns) {
    const int sizes[][2] = {{1280, 720}, {854, 480}, {1920, 1080}};
    for (const auto& size : sizes) {
        for (const auto& font : {std::optional<std::string>(), std::optional<std::string>(kFont)}) {
            const auto frame = stampedByFfmpeg(size[0], size[1], font, false);
            // BGRA has 4 bytes per pixel, so 1280 x 720 gives 3,686,400 bytes. Asserting this
            // first keeps a short frame from reaching the reader.
            ASSERT_EQ(frame.size(), std::size_t(size[0]) * size[1] * 4);
            EXPECT_EQ(readLatencyStamp(frame, size[0], size[1]), kStampCode) << size[0] << (font ? " font" : "");
        }
    }
}

TEST(LatencyStampRoundTrip, SurvivesAnX264EncodeAndDecode) {
    const auto frame = stampedByFfmpeg(1280, 720, std::string(kFont), true);
    ASSERT_EQ(frame.size(), std::size_t(1280) * 720 * 4);
    EXPECT_EQ(readLatencyStamp(frame, 1280, 720), kStampCode);
    // The difference comes out in whole hundredths: the stamp's 375 ms counts as 37 and 375 + 1230
    // = 1605 ms as 160, which leaves 123 hundredths, or 1230 ms.
    EXPECT_EQ(latencyDeltaMs(kStampCode, kStampMs + 1230), 1230);
}

TEST(LatencyStampRoundTrip, FontPathWithAQuoteStillGivesAWorkingGraph) {
    QTemporaryDir dir;
    // A single quote opens quoted text in FFmpeg's graph syntax, so the filter text has to escape
    // it or the rest of the graph would be swallowed into the path.
    const QString font = dir.filePath("o'neil.ttf");
    ASSERT_TRUE(QFile::copy(kFont, font));
    const auto frame = stampedByFfmpeg(854, 480, font.toStdString(), false);
    EXPECT_EQ(readLatencyStamp(frame, 854, 480), kStampCode);
}

TEST(SpectrumFilterRun, FfmpegRunsTheChainOverAPicture) {
    for (bool mirror : {false, true}) {
        SpectrumSettings s;
        s.enabled = true;
        s.mirror = mirror;
        // Segmented is the opposite of mirror, so the two runs try each setting both on and off.
        s.segmented = !mirror;
        s.corner = SpectrumCorner::bottomRight;
        // The labels tie the pieces together: the spectrum text has to read [viz] and end in
        // [bars] for the overlay to find its input. With eof_action=pass the picture continues
        // unchanged if the bars end first.
        const QString graph = "[1:a]asplit[a][viz];" + QString::fromStdString(spectrumFilter(s)) +
                              ";[0:v][bars]overlay=" + QString::fromStdString(spectrumPosition(s)) +
                              ":eof_action=pass[out]";
        // The colour source never ends by itself, so "-frames:v 20" stops the video after two
        // thirds of a second, inside the one-second tone. Both [out] and [a] are mapped because a
        // labelled graph output can't be left unconnected. The null muxer discards the result, so
        // the exit code alone decides.
        const auto run = ffmpeg({"-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "color=c=black:s=1280x720:r=30",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:duration=1",
                                 "-filter_complex",
                                 graph,
                                 "-map",
                                 "[out]",
                                 "-map",
                                 "[a]",
                                 "-frames:v",
                                 "20",
                                 "-f",
                                 "null",
                                 "-"});
        EXPECT_EQ(run.exit.exitCode, 0) << describe(run);
    }
}

}  // namespace
}  // namespace telvor
