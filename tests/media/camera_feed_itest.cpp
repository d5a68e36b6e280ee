// The camera feed against real FFmpeg on the test cameras: starts, failures, retries, the blank source and
// hot switching without a gap in the program picture.
#include "core/environment.h"
#include "media/camera_feed.h"

#include "platform/child_processes.h"
#include "support/qt_test_helpers.h"

#include <QImage>
#include <QRegularExpression>

#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const QString couldNotOpen = "Could not open camera. Install FFmpeg and check device access.";

class CameraFeedFixture : public ::testing::Test {
protected:
    const ScopedEnvironment capture_{testCaptureVariable, "1"};
    void TearDown() override {
        if (feed) runTask(feed->close());
        feed.reset();
        EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 5s))
            << "an FFmpeg child outlived the feed";
    }
    void make(CameraFeed::Options options = {}) {
        feed = std::make_unique<CameraFeed>(options);
        QObject::connect(feed.get(), &CameraFeed::programFrame,
                         [this](const QByteArray&, qint64 t) { programTimes.push_back(t); });
    }
    std::unique_ptr<CameraFeed> feed;
    std::vector<qint64> programTimes;
};

}  // namespace

TEST_F(CameraFeedFixture, StartsATestCameraInItsModeWithARelay) {
    make();
    runTask(feed->start("telvor-test:640x480"));
    EXPECT_EQ(feed->error(), std::nullopt);
    ASSERT_TRUE(feed->mode().has_value());
    EXPECT_EQ(feed->mode()->label(), "640x480 @ 30 fps mjpeg");
    ASSERT_TRUE(feed->relayUri().has_value());
    EXPECT_TRUE(QRegularExpression("^http://127\\.0\\.0\\.1:\\d+/[A-Za-z0-9_-]+/[0-9a-f]{48}$")
                    .match(feed->relayUri()->toString())
                    .hasMatch())
        << feed->relayUri()->toString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return programTimes.size() >= 10; }));
    const QImage frame = QImage::fromData(*feed->previewFrame(), "JPEG");
    EXPECT_EQ(frame.size(), QSize(1280, 720));
    for (size_t i = 1; i < programTimes.size(); ++i) EXPECT_GT(programTimes[i], programTimes[i - 1]);

    const QUrl first = *feed->relayUri();
    runTask(feed->start("telvor-test:320x240"));
    ASSERT_TRUE(feed->relayUri().has_value());
    EXPECT_NE(*feed->relayUri(), first);  // every start gets a new port and token
    runTask(feed->stop());
    EXPECT_EQ(feed->relayUri(), std::nullopt);
    EXPECT_EQ(feed->previewFrame(), std::nullopt);
    EXPECT_FALSE(feed->isCapturing());
}

TEST_F(CameraFeedFixture, ACameraThatNeverDeliversFailsAfterThreeAttempts) {
    make({.firstFrameLimit = 400ms, .retryDelay = 50ms});
    int changes = 0;
    QObject::connect(feed.get(), &CameraFeed::changed, [&changes] { ++changes; });
    runTask(feed->start(testCameraSilent));
    EXPECT_EQ(feed->error(), couldNotOpen);
    EXPECT_EQ(feed->relayUri(), std::nullopt);
    EXPECT_GE(changes, 3);
}

TEST_F(CameraFeedFixture, AFailingCameraReportsTheCaptureError) {
    make({.firstFrameLimit = 3s, .retryDelay = 50ms});
    runTask(feed->start(testCameraFailing));
    ASSERT_TRUE(feed->error().has_value());
    EXPECT_EQ(feed->relayUri(), std::nullopt);
}

TEST_F(CameraFeedFixture, AStopDuringTheStartMakesTheStartReturnWithoutCapturing) {
    make({.firstFrameLimit = 3s, .retryDelay = 300ms});
    bool done = false;
    auto starting = [](CameraFeed* f, bool* out) -> QCoro::Task<> {
        const QString id = testCameraFailing;
        const std::optional<QStringList> noTestInput;
        co_await f->start(id, noTestInput, false);
        *out = true;
    }(feed.get(), &done);
    spinFor(100ms);
    runTask(feed->stop());
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(feed->isCapturing());
    EXPECT_EQ(feed->relayUri(), std::nullopt);
}

// A start waiting to try a failed camera again ends with its wait when the feed is stopped or goes, instead of
// staying suspended on its timer with everything it holds.
TEST_F(CameraFeedFixture, AStopOrTheFeedsEndDuringARetryWaitEndsTheStartAtOnce) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "the feed goes" : "the feed is stopped");
        make({.firstFrameLimit = 3s, .retryDelay = 1h});
        auto done = std::make_shared<bool>(false);
        auto starting = [](CameraFeed* f, std::shared_ptr<bool> out) -> QCoro::Task<> {
            const QString id = testCameraFailing;
            const std::optional<QStringList> noTestInput;
            co_await f->start(id, noTestInput, false);
            *out = true;
        }(feed.get(), done);
        // The first attempt has failed and its capture is torn down: the start now waits before the second.
        ASSERT_TRUE(waitUntil([&] { return feed->error() && !feed->relayUri(); }));
        if (destroy) {
            feed.reset();
        } else {
            runTask(feed->stop());
        }
        EXPECT_TRUE(waitUntil([&] { return *done; }));
        if (feed) runTask(feed->close());
        feed.reset();
    }
}

// The first picture is a change of state; the pictures after it only replace the last one and are announced
// as new frames, each with a picture of its own, so listeners of changed() are not woken 30 times a second.
TEST_F(CameraFeedFixture, OnlyTheFirstPictureIsAChangeAndEachLaterOneANewFrame) {
    make();
    int changes = 0;
    int frames = 0;
    int repeated = 0;
    QByteArray last;
    QObject::connect(feed.get(), &CameraFeed::changed, [&] { ++changes; });
    QObject::connect(feed.get(), &CameraFeed::frameChanged, [&] {
        ++frames;
        ASSERT_TRUE(feed->previewFrame().has_value());
        if (*feed->previewFrame() == last) ++repeated;
        last = *feed->previewFrame();
    });
    runTask(feed->start("telvor-test:320x240"));
    ASSERT_EQ(feed->error(), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return frames >= 3; }));
    EXPECT_GE(changes, 1);
    const int settled = changes;
    ASSERT_TRUE(waitUntil([&] { return frames >= 20; }));
    EXPECT_EQ(changes, settled);
    EXPECT_EQ(repeated, 0);
}

TEST_F(CameraFeedFixture, TheBlankSourceIsBlack) {
    make();
    runTask(feed->startBlank());
    EXPECT_TRUE(feed->blankLive());
    EXPECT_EQ(feed->mode(), std::nullopt);
    ASSERT_TRUE(feed->previewFrame().has_value());
    const QImage frame = QImage::fromData(*feed->previewFrame(), "JPEG");
    EXPECT_EQ(frame.size(), QSize(1280, 720));
    EXPECT_LT(qGray(frame.pixel(640, 360)), 20);
}

TEST_F(CameraFeedFixture, HotSwitchKeepsTheRelayAndThePictureMoving) {
    make();
    runTask(feed->start("telvor-test:640x480"));
    ASSERT_EQ(feed->error(), std::nullopt);
    const QUrl relay = *feed->relayUri();
    ASSERT_TRUE(waitUntil([&] { return programTimes.size() >= 5; }));
    programTimes.clear();
    // While the switch opens the new camera, the program picture goes on at the frame rate: measured against a
    // timer of the same period on the same loop, so a slow machine delays both alike.
    int picturesWhileSwitching = 0;
    int ticksWhileSwitching = 0;
    const QMetaObject::Connection counting = QObject::connect(feed.get(), &CameraFeed::programFrame, [&] {
        if (feed->switching()) ++picturesWhileSwitching;
    });
    QTimer beat;
    beat.setInterval(33);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (feed->switching()) ++ticksWhileSwitching;
    });
    beat.start();
    EXPECT_TRUE(runTask(feed->switchDevice("telvor-test:1280x720", "telvor-test:640x480")));
    beat.stop();
    QObject::disconnect(counting);
    EXPECT_EQ(feed->relayUri(), relay);
    EXPECT_EQ(feed->mode()->label(), "1280x720 @ 30 fps mjpeg");
    EXPECT_FALSE(feed->switching());
    EXPECT_GE(picturesWhileSwitching * 2 + 2, ticksWhileSwitching)
        << "the program picture stalled during the switch: " << picturesWhileSwitching << " pictures in "
        << ticksWhileSwitching << " beats";
    ASSERT_TRUE(waitUntil([&] { return programTimes.size() >= 40; }));

    // A camera that fails: the previous one is opened again and the error stays clear.
    EXPECT_FALSE(runTask(feed->switchDevice(testCameraFailing, "telvor-test:1280x720")));
    EXPECT_EQ(feed->error(), std::nullopt);
    EXPECT_EQ(feed->relayUri(), relay);
    EXPECT_TRUE(feed->isCapturing());

    // To the blank source and back.
    EXPECT_TRUE(runTask(feed->switchDevice(CameraFeed::blankId, "telvor-test:1280x720")));
    EXPECT_TRUE(feed->blankLive());
    EXPECT_TRUE(runTask(feed->switchDevice("telvor-test:320x240", CameraFeed::blankId)));
    EXPECT_FALSE(feed->blankLive());
}

TEST_F(CameraFeedFixture, ASwitchWhereBothCamerasFailLeavesTheRelayAndTheError) {
    make({.firstFrameLimit = 3s, .retryDelay = 50ms, .switchBackDelay = 50ms});
    runTask(feed->start("telvor-test:320x240"));
    const QUrl relay = *feed->relayUri();
    EXPECT_FALSE(runTask(feed->switchDevice(testCameraFailing, testCameraFailing)));
    EXPECT_EQ(feed->error(),
              "Camera capture failed. Check the device, privacy permissions, and whether another app is using it.");
    EXPECT_EQ(feed->previewFrame(), std::nullopt);
    EXPECT_EQ(feed->relayUri(), relay);
    EXPECT_FALSE(feed->isCapturing());
}

TEST_F(CameraFeedFixture, SwitchingFromIdleIsAStart) {
    make();
    EXPECT_TRUE(runTask(feed->switchDevice("telvor-test:320x240", "")));
    EXPECT_TRUE(feed->relayUri().has_value());
}

TEST_F(CameraFeedFixture, TheCameraModeVariableSkipsTheProbe) {
    const ScopedEnvironment mode("TELVOR_CAMERA_MODE", "default");
    make();
    runTask(feed->start("telvor-test:640x480"));
    EXPECT_EQ(feed->error(), std::nullopt);
    EXPECT_EQ(feed->mode(), std::nullopt);
}

// A start that waits for a camera that never sends a picture, superseded by each kind of newer operation: the
// old start ends at once and leaves what replaced it running, with no error of its own.
TEST_F(CameraFeedFixture, ASupersededStartLeavesTheNewerStateAlone) {
    struct Case {
        const char* name;
        std::function<void(CameraFeed&)> supersede;
        bool capturing;
    };
    const std::vector<Case> cases{
        {"blank source", [](CameraFeed& f) { runTask(f.startBlank()); }, true},
        {"hot switch",
         [](CameraFeed& f) { EXPECT_TRUE(runTask(f.switchDevice("telvor-test:640x480", testCameraSilent))); }, true},
        {"stop", [](CameraFeed& f) { runTask(f.stop()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make({.firstFrameLimit = 20s, .retryDelay = 50ms});
        bool started = false;
        startTask(feed->start(testCameraSilent), started);
        ASSERT_TRUE(waitUntil([&] { return feed->isCapturing(); }));
        c.supersede(*feed);
        const std::optional<QUrl> relay = feed->relayUri();
        // Well before the first-frame limit: the old wait ends with its process.
        ASSERT_TRUE(waitUntil([&] { return started; }, 10s));
        spinFor(100ms);
        EXPECT_EQ(feed->error(), std::nullopt);
        EXPECT_EQ(feed->isCapturing(), c.capturing);
        EXPECT_EQ(feed->relayUri(), relay);
        if (c.capturing) {
            const size_t before = programTimes.size();
            EXPECT_TRUE(waitUntil([&] { return programTimes.size() > before + 5; }));
        }
        runTask(feed->close());
        feed.reset();
        programTimes.clear();
    }
}

// A stop that still waits for a camera that does not quit at once, then a start: the stop's late end does not
// close the new relay or drop the new start's first-frame wait.
TEST_F(CameraFeedFixture, AStartDuringASlowStopKeepsItsRelay) {
    make({.firstFrameLimit = 20s, .retryDelay = 50ms});
    bool started = false;
    startTask(feed->start(testCameraSilent), started);
    ASSERT_TRUE(waitUntil([&] { return feed->isCapturing(); }));
    bool stopped = false;
    startTask(feed->stop(), stopped);
    ASSERT_FALSE(stopped) << "the silent camera is expected to need the terminate step";
    runTask(feed->start("telvor-test:640x480"));
    ASSERT_TRUE(waitUntil([&] { return stopped && started; }));
    EXPECT_EQ(feed->error(), std::nullopt);
    ASSERT_TRUE(feed->mode().has_value()) << "the start fell back to the default mode";
    EXPECT_EQ(feed->mode()->label(), "640x480 @ 30 fps mjpeg");
    EXPECT_TRUE(feed->relayUri().has_value());
    EXPECT_TRUE(feed->isCapturing());
    const size_t before = programTimes.size();
    EXPECT_TRUE(waitUntil([&] { return programTimes.size() > before + 5 && feed->previewFrame().has_value(); }));
}
