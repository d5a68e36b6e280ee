/*
 * Runs EncoderProbes against the installed FFmpeg and against shell scripts that take its place,
 * checking both the answers and how many processes were started. Each fake writes its script into
 * its own temporary folder and hands the path over through the options. The script leaves its
 * traces in that folder, and the tests read them back after the probe has finished. Start counts
 * show which answers were cached, and the recorded pid shows whether a hanging process was really
 * ended.
 */
#include "core/environment.h"
#include "media/encoder_probes.h"
#include "request_fixtures.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace telvor {
namespace {

using testing::runTask;

// A stand-in FFmpeg written as a shell script: it appends one line per start to starts.txt and its pid to
// pid.txt, then runs `body`.
class FakeFfmpeg {
public:
    // The folder and the script in it are removed with this object, so a fake has to outlive the
    // probes that start it.
    explicit FakeFfmpeg(const QString& body) {
        path_ = dir_.filePath("ffmpeg");
        QFile script(path_);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        // The three arguments are replaced in one pass, so a percent sign inside a path or the
        // body is not expanded again. The body comes last, which makes its exit status the exit
        // status of the whole script.
        script.write(QStringLiteral("#!/bin/sh\necho start >> '%1'\necho $$ > '%2'\n%3\n")
                         .arg(dir_.filePath("starts.txt"), dir_.filePath("pid.txt"), body)
                         .toUtf8());
        // Closing writes out the buffered text and gives up the write handle; Linux refuses to
        // execute a file that is still open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    EncoderProbes::Options options() const {
        EncoderProbes::Options options;
        // The path is captured by value, so the returned options do not refer back to this object.
        options.program = [path = path_] { return path; };
        return options;
    }
    // A missing file means the script never ran and counts as 0.
    int starts() const {
        QFile file(dir_.filePath("starts.txt"));
        if (!file.open(QIODevice::ReadOnly)) return 0;
        return int(file.readAll().count('\n'));
    }
    // The script overwrites pid.txt, so this is the pid of the latest start, or -1 when there was
    // none.
    qint64 pid() const {
        QFile file(dir_.filePath("pid.txt"));
        if (!file.open(QIODevice::ReadOnly)) return -1;
        return file.readAll().trimmed().toLongLong();
    }
    QString dir(const QString& name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QString path_;
};

class EncoderProbesTest : public ::testing::Test {};

// The expectations depend on the machine: an FFmpeg that can encode H.265 in software, no usable
// NVIDIA or AMD encoder, and the DejaVu font installed.
TEST_F(EncoderProbesTest, RealFfmpegHasNoHardwareEncodersButX265AndTheFont) {
    EncoderProbes probes;
    EXPECT_FALSE(runTask(probes.nvencAvailable()));
    EXPECT_FALSE(runTask(probes.amfAvailable()));
    EXPECT_EQ(runTask(probes.latencyStampFontFile()),
              QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"));
    auto request = testing::dvbRequest(DvbProfile::software480);
    request.hevc = true;
    EXPECT_TRUE(runTask(probes.desktopHevcAvailable(request)));
    // FFmpeg 5.1's FLV muxer cannot carry H.265 ("Video codec hevc not compatible with flv"): the probe
    // keeps the station from keying a DVB RTMP transmission it could not encode.
    request.endpoint = QUrl("rtmp://127.0.0.2/live/obs");
    EXPECT_FALSE(runTask(probes.desktopHevcAvailable(request)));
    // NVENC is listed by this FFmpeg but cannot open without its hardware.
    auto nvidia = testing::dvbRequest(DvbProfile::nvidia480);
    nvidia.hevc = true;
    EXPECT_FALSE(runTask(probes.desktopHevcAvailable(nvidia)));
}

TEST_F(EncoderProbesTest, CachedProbesStartOneProcessAndKeepTheirAnswer) {
    FakeFfmpeg fake("sleep 0.3; exit 0");
    EncoderProbes probes(fake.options());
    // Both tasks are created before either is awaited, so the second question arrives while the
    // script of the first is still in its 0.3 second sleep. The lambda captures by reference and
    // must stay alive until the coroutine ends, hence the named variable.
    auto both = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        auto first = probes.nvencAvailable();
        auto second = probes.nvencAvailable();
        const bool a = co_await std::move(first);
        const bool b = co_await std::move(second);
        co_return std::pair{a, b};
    };
    EXPECT_EQ(runTask(both()), (std::pair{true, true}));
    EXPECT_EQ(fake.starts(), 1);
    // Asked again after the process has ended, the answer comes from the cache and the count stays
    // at 1.
    EXPECT_TRUE(runTask(probes.nvencAvailable()));
    EXPECT_EQ(fake.starts(), 1);
}

TEST_F(EncoderProbesTest, NegativeAnswersAreKeptToo) {
    FakeFfmpeg fake("exit 1");
    EncoderProbes probes(fake.options());
    EXPECT_FALSE(runTask(probes.amfAvailable()));
    // A count of 1 after two questions shows that false is remembered and not taken for "not yet
    // asked".
    EXPECT_FALSE(runTask(probes.amfAvailable()));
    EXPECT_EQ(fake.starts(), 1);
}

TEST_F(EncoderProbesTest, UnderTestTheCachedProbesStartNothingButTheHevcProbeRuns) {
    const ScopedEnvironment underTest("DRAVEL_TEST", "");
    // This script would succeed if started, so the negative answers below come from not starting
    // it.
    FakeFfmpeg fake("exit 0");
    EncoderProbes probes(fake.options());
    EXPECT_FALSE(runTask(probes.nvencAvailable()));
    EXPECT_FALSE(runTask(probes.amfAvailable()));
    EXPECT_EQ(runTask(probes.latencyStampFontFile()), std::nullopt);
    EXPECT_EQ(fake.starts(), 0);
    auto request = testing::dvbRequest();
    request.hevc = true;
    EXPECT_TRUE(runTask(probes.desktopHevcAvailable(request)));
    EXPECT_EQ(fake.starts(), 1);
}

TEST_F(EncoderProbesTest, AHangingProbeIsEndedAndAnswersFalse) {
    // With exec the sleep takes over the shell's pid, so the pid in pid.txt belongs to the process
    // that hangs. Without it, ending the shell could leave the sleep running unnoticed.
    FakeFfmpeg fake("exec sleep 30");
    auto options = fake.options();
    // Far below the 30 seconds of the sleep, so the false answer comes from the limit and not from
    // the script ending.
    options.encodeLimit = std::chrono::milliseconds(300);
    EncoderProbes probes(options);
    auto request = testing::dvbRequest();
    request.hevc = true;
    EXPECT_FALSE(runTask(probes.desktopHevcAvailable(request)));
    EXPECT_TRUE(testing::processGone(fake.pid()));
    EXPECT_FALSE(runTask(probes.nvencAvailable()));
    EXPECT_TRUE(testing::processGone(fake.pid()));
}

TEST_F(EncoderProbesTest, MissingFfmpegAnswersNegatively) {
    EncoderProbes::Options options;
    // Nothing can be started from this path, and each probe reports that as false or as an empty
    // optional.
    options.program = [] { return QStringLiteral("/nonexistent/ffmpeg"); };
    EncoderProbes probes(options);
    EXPECT_FALSE(runTask(probes.nvencAvailable()));
    EXPECT_EQ(runTask(probes.latencyStampFontFile()), std::nullopt);
    auto request = testing::dvbRequest();
    request.hevc = true;
    EXPECT_FALSE(runTask(probes.desktopHevcAvailable(request)));
    EXPECT_EQ(runTask(probes.intelEncoderDevice(DvbProfile::intelQsv720)), std::nullopt);
    EXPECT_EQ(runTask(probes.intelEncoderDevice(DvbProfile::software720)), std::nullopt);
}

TEST_F(EncoderProbesTest, FontNeedsDrawtextAndTheFirstExistingCandidate) {
    // The filter list lacks drawtext, so no font is reported whatever the candidates are.
    FakeFfmpeg without("echo ' ... boxblur           V->V       Blur the input.'");
    auto options = without.options();
    options.fontCandidates = [] {
        return std::vector<QString>{QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf")};
    };
    EXPECT_EQ(runTask(EncoderProbes(options).latencyStampFontFile()), std::nullopt);

    FakeFfmpeg with("echo ' T.. drawtext          V->V       Draw text on top of video frames.'");
    // Opening for writing creates an empty file, which is enough because only its existence counts
    // here.
    QFile(with.dir("lucon.ttf")).open(QIODevice::WriteOnly);
    auto withOptions = with.options();
    const QString present = with.dir("lucon.ttf");
    withOptions.fontCandidates = [present] {
        // The first candidate does not exist, so the search has to move on to the second.
        return std::vector<QString>{QStringLiteral("/nonexistent/consolab.ttf"), present};
    };
    EXPECT_EQ(runTask(EncoderProbes(withOptions).latencyStampFontFile()), present);
}

// Order matters because the first existing candidate wins: the Linux fonts come before those of
// the Windows folder.
TEST(LatencyStampFontCandidates, WindowsFolderWithForwardSlashes) {
    EXPECT_EQ(latencyStampFontCandidates("D:\\Win"),
              (std::vector<QString>{"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
                                    "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf",
                                    "D:/Win/Fonts/consolab.ttf", "D:/Win/Fonts/lucon.ttf"}));
}

}  // namespace
}  // namespace telvor
