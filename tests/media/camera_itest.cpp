// Listings and snapshots against real FFmpeg: the PulseAudio sources of the test environment, and the test
// cameras (FFmpeg test sources) for snapshots that succeed, fail and hang.
#include "core/environment.h"
#include "media/camera.h"

#include "core/child_process.h"
#include "platform/child_processes.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <QImage>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

class TestCaptureEnvironment : public ::testing::Test {
protected:
    const ScopedEnvironment capture_{testCaptureVariable, "1"};
};

}  // namespace

TEST_F(TestCaptureEnvironment, MicrophonesComeFromFfmpegsPulseListing) {
    const DshowDevices devices = runTask(dshowDevices());
    // The test environment's null source; the null sink's monitor is no microphone.
    EXPECT_NE(std::find(devices.audio.begin(), devices.audio.end(), CaptureDevice{"telvor_null_source", "Null Input"}),
              devices.audio.end());
    for (const auto& device : devices.audio) EXPECT_FALSE(device.id.endsWith(".monitor")) << device.id.toStdString();
    ASSERT_FALSE(devices.video.empty());
    EXPECT_EQ(devices.video.front().id, "telvor-test:320x240");
    EXPECT_EQ(runTask(microphoneDevices()), devices.audio);
}

TEST_F(TestCaptureEnvironment, ListingFailsWhenFfmpegCannotBeRun) {
    const ScopedEnvironment path("PATH", "/nonexistent");
    EXPECT_THROW(runTask(cameraDevices()), ProcessStartError);
}

// An FFmpeg whose listing of the sound sources never ends (a loaded machine, a sound server that does not
// answer): the cameras are there all the same, and only the microphone listing fails, at its limit, leaving
// no FFmpeg behind.
TEST_F(TestCaptureEnvironment, CamerasDoNotWaitForAHangingSoundSourceListing) {
    const ScopedEnvironment path(
        "PATH", (buildDirectory() + "/tests/fixtures/fake_ffmpeg:" + qEnvironmentVariable("PATH")).toStdString());
    const ScopedEnvironment hang("TELVOR_FAKE_FFMPEG_MODE", "hang");
    const std::vector<CaptureDevice> cameras = runTask(cameraDevices());
    ASSERT_FALSE(cameras.empty());
    EXPECT_EQ(cameras.front().id, "telvor-test:320x240");
    EXPECT_THROW(runTask(dshowDevices(300ms)), ProcessTimeoutError);
    EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "sleep").empty(); }, 5s));
}

TEST_F(TestCaptureEnvironment, ProbeChoosesAModeOfATestCameraAndNoneForAnUnknownOne) {
    const auto mode = runTask(probeDshowMode("telvor-test:1280x720"));
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->label(), "1280x720 @ 30 fps mjpeg");
    EXPECT_EQ(runTask(probeDshowMode("telvor-test:nothing")), std::nullopt);
    EXPECT_EQ(runTask(probeDshowMode("/dev/telvor-no-such-camera")), std::nullopt);
}

TEST_F(TestCaptureEnvironment, SnapshotIsOneJpeg320Wide) {
    const auto jpeg = runTask(cameraSnapshot("telvor-test:1280x720"));
    ASSERT_TRUE(jpeg.has_value());
    const QImage picture = QImage::fromData(*jpeg, "JPEG");
    EXPECT_EQ(picture.width(), 320);
    EXPECT_EQ(picture.height(), 240);  // the snapshot mode: the smallest at least 320 wide
    EXPECT_EQ(jpegPixelFormat(*jpeg), "yuvj420p");
}

TEST_F(TestCaptureEnvironment, FailingAndSilentCamerasGiveNoSnapshotAndLeaveNoFfmpeg) {
    EXPECT_EQ(runTask(cameraSnapshot(testCameraFailing)), std::nullopt);
    EXPECT_EQ(runTask(cameraSnapshot(testCameraSilent, 700ms)), std::nullopt);
    EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 3s));
}
