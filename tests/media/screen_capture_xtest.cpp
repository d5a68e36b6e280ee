// Window sharing on a display of the test's own (Xvfb with openbox): the windows of a test program are
// listed, thumbnailed (a covered one too), restored, repainted and picked by synthetic clicks; captured
// into the camera relay and read back by FFmpeg; previewed; and a closed window ends its capture.
#include "core/environment.h"
#include "media/screen_capture.h"
#include "media/video_clip_player.h"
#include "media/window_preview.h"

#include "core/app_log.h"
#include "media/camera_feed.h"
#include "platform/child_processes.h"
#include "platform/x11_windows.h"
#include "support/clip_fixtures.h"
#include "support/fixtures.h"
#include "support/private_display.h"
#include "support/test_windows.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// Indexes of the windows below.
enum : int { alpha, cover, beta, dialog, palette, untitled, sleeping, station, tray };

QStringList windowLayouts() {
    return {"Alpha notes|ff0000|300x200|20,40|",
            "Cover|0000ff|500x350|0,0|",  // on top of Alpha, hiding it completely
            "beta Log: week 3|00ff00|300x200|600,60|",
            "Owned dialog|ffff00|120x100|1000,60|transient",
            "Palette|ff00ff|120x100|1000,260|utility",
            "   |00ffff|120x100|1000,460|",
            "Sleeping|808080|200x100|600,420|iconic",
            "TELVOR|ffffff|200x100|600,600|pid=" + QString::number(::getpid()),
            "Tray|000080|120x60|1000,640|skiptaskbar"};
}

AppLogOptions logOptions(const QString& folder) {
    AppLogOptions options;
    options.folder = folder;
    return options;
}

QRgb pixelOf(const WindowThumbnail& thumbnail, int x, int y) {
    const auto* p =
        reinterpret_cast<const uchar*>(thumbnail.pixels.constData()) + (qsizetype(y) * thumbnail.width + x) * 4;
    return qRgba(p[2], p[1], p[0], p[3]);
}

QImage imageOf(const WindowThumbnail& thumbnail) {
    return QImage(reinterpret_cast<const uchar*>(thumbnail.pixels.constData()), thumbnail.width, thumbnail.height,
                  thumbnail.width * 4, QImage::Format_ARGB32)
        .copy();
}

// Near a colour, allowing for JPEG and scaling.
bool near(QRgb pixel, QRgb expected, int slack = 40) {
    return std::abs(qRed(pixel) - qRed(expected)) <= slack && std::abs(qGreen(pixel) - qGreen(expected)) <= slack &&
           std::abs(qBlue(pixel) - qBlue(expected)) <= slack;
}

QCoro::Task<> pickInto(PickOptions options, std::optional<CaptureWindow>* result, bool* done) {
    QCoro::Task<std::optional<CaptureWindow>> picking = pickWindowByClick(options);
    *result = co_await std::move(picking);
    *done = true;
}

class WindowSharingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ready()) << "no private display";
        windows = std::make_unique<TestWindows>(windowLayouts());
        ASSERT_TRUE(windows->ready());
    }
    void TearDown() override {
        windows.reset();
        EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 5s))
            << "an FFmpeg child outlived its capture";
    }
    qint64 id(int index) const { return windows->id(index); }
    std::optional<CaptureWindow> pick(const PickOptions& options, const std::function<void()>& during) {
        std::optional<CaptureWindow> result;
        bool done = false;
        spawn(pickInto(options, &result, &done));
        during();
        EXPECT_TRUE(waitUntil([&] { return done; }, options.limit + 5s));
        return result;
    }
    bool logged(const std::string& text) const {
        for (const std::string& line : log.pendingLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    PrivateDisplay display;
    std::unique_ptr<TestWindows> windows;
    QTemporaryDir folder;
    AppLogFile log{logOptions(folder.path())};
    ScopedAppLog scopedLog{log};
};

}  // namespace

TEST_F(WindowSharingFixture, ListsTheShareableWindowsSorted) {
    const std::vector<CaptureWindow> listed = runTask(listCaptureWindows());
    std::vector<std::pair<std::string, std::string>> seen;
    for (const CaptureWindow& window : listed)
        seen.emplace_back(window.title.toStdString(), window.processName.toStdString());
    // Owned, tool, untitled, taskbar-less and the station's own windows are left out; a minimized one is in.
    const std::vector<std::pair<std::string, std::string>> expected{{"Alpha notes", "test_windows"},
                                                                    {"beta Log: week 3", "test_windows"},
                                                                    {"Cover", "test_windows"},
                                                                    {"Sleeping", "test_windows"}};
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[1].hwnd, id(beta));
    EXPECT_TRUE(windowMinimized(id(sleeping)));
    EXPECT_FALSE(windowMinimized(id(beta)));
    EXPECT_EQ(CaptureWindow::parse(listed[1].path())->hwnd, id(beta));
}

TEST_F(WindowSharingFixture, ThumbnailsShowCoveredWindowsAndNoneOfMinimizedOnes) {
    // Alpha is slow to paint, as a busy program or one on a loaded machine is: its thumbnail waits for it.
    windows->command(QStringLiteral("slow %1 800").arg(alpha));
    ASSERT_TRUE(windows->waitFor(QStringLiteral("slow %1").arg(alpha)));
    const std::vector<CaptureWindow> listed = runTask(listCaptureWindows());
    const std::map<qint64, WindowThumbnail> thumbnails = runTask(windowThumbnails(listed));
    EXPECT_EQ(thumbnails.count(id(sleeping)), 0u);
    ASSERT_EQ(thumbnails.count(id(alpha)), 1u);
    ASSERT_EQ(thumbnails.count(id(cover)), 1u);
    for (const auto& [handle, thumbnail] : thumbnails) {
        ASSERT_EQ(thumbnail.pixels.size(), qsizetype(thumbnail.width) * thumbnail.height * 4);
        for (qsizetype i = 3; i < thumbnail.pixels.size(); i += 4) ASSERT_EQ(uchar(thumbnail.pixels[i]), 255);
        imageOf(thumbnail).save(artefactPath(QStringLiteral("window-thumbnail-%1.png").arg(handle)));
    }
    // Alpha lies wholly under Cover and still shows its own picture: red, its top-left quarter white.
    const WindowThumbnail& hidden = thumbnails.at(id(alpha));
    EXPECT_EQ(std::make_pair(hidden.width, hidden.height), std::make_pair(270, 180));
    EXPECT_TRUE(near(pixelOf(hidden, 200, 140), qRgb(255, 0, 0))) << std::hex << pixelOf(hidden, 200, 140);
    EXPECT_TRUE(near(pixelOf(hidden, 30, 30), qRgb(255, 255, 255))) << std::hex << pixelOf(hidden, 30, 30);
    const WindowThumbnail& top = thumbnails.at(id(cover));
    EXPECT_EQ(std::make_pair(top.width, top.height), std::make_pair(257, 180));
    EXPECT_TRUE(near(pixelOf(top, 200, 150), qRgb(0, 0, 255)));
    EXPECT_TRUE(runTask(windowThumbnails({})).empty());
}

TEST_F(WindowSharingFixture, PreparingAMinimizedWindowRestoresItWithoutActivatingIt) {
    const qint64 active = qint64(x11::activeWindow());
    runTask(prepareWindowCapture(id(sleeping)));
    EXPECT_TRUE(waitUntil([&] { return !windowMinimized(id(sleeping)); }, 10s));
    spinFor(200ms);
    EXPECT_NE(qint64(x11::activeWindow()), id(sleeping));
    EXPECT_EQ(qint64(x11::activeWindow()), active);
    const std::map<qint64, WindowThumbnail> thumbnails =
        runTask(windowThumbnails({CaptureWindow{id(sleeping), "Sleeping", ""}}));
    EXPECT_EQ(thumbnails.count(id(sleeping)), 1u);
}

TEST_F(WindowSharingFixture, RepaintingMakesTheWindowPaintAgain) {
    ASSERT_TRUE(windows->waitFor(QStringLiteral("expose %1").arg(beta)));
    windows->forget(QStringLiteral("expose %1").arg(beta));
    repaintWindow(id(beta));
    EXPECT_TRUE(windows->waitFor(QStringLiteral("expose %1").arg(beta)));
    repaintWindow(987654321);  // no such window: nothing happens
}

TEST_F(WindowSharingFixture, PickByClickTakesANewPressOverAShareableWindow) {
    PickOptions options;
    options.limit = 8s;
    const x11::WindowId stationWindow = x11::WindowId(id(station));
    bool stationMinimized = false;
    const std::optional<CaptureWindow> picked = pick(options, [&] {
        stationMinimized = waitUntil([&] { return x11::windowIconic(stationWindow); }, 5s);
        // Past the pause: a press already held when the pick starts looking is not a pick.
        spinFor(options.pause + 300ms);
        windows->click(750, 160);  // inside beta
    });
    EXPECT_TRUE(stationMinimized) << "the station's window stayed on screen";
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->hwnd, id(beta));
    EXPECT_EQ(picked->title, "beta Log: week 3");
    EXPECT_EQ(picked->processName, "test_windows");
    // The station is back and in front.
    EXPECT_TRUE(
        waitUntil([&] { return !x11::windowIconic(stationWindow) && x11::activeWindow() == stationWindow; }, 10s));
}

TEST_F(WindowSharingFixture, PickByClickIgnoresAHeldButtonAndTheBareDesktop) {
    PickOptions options;
    options.limit = 8s;
    // Held from before the pause: no pick until it is released and pressed again.
    windows->command("press 750 160");
    const std::optional<CaptureWindow> picked = pick(options, [&] {
        spinFor(1200ms);
        windows->command("release");
        spinFor(200ms);
        windows->click(1200, 780);  // the bare desktop
        spinFor(300ms);
        windows->click(250, 250);  // Cover
    });
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->hwnd, id(cover));
}

TEST_F(WindowSharingFixture, PickByClickEndsWithNothingOnEscapeOrAfterTheLimit) {
    PickOptions options;
    options.limit = 8s;
    const std::optional<CaptureWindow> escaped = pick(options, [&] {
        spinFor(600ms);
        windows->click(1200, 780);
        windows->command("escape down");
        spinFor(200ms);
        windows->command("escape up");
    });
    EXPECT_EQ(escaped, std::nullopt);
    options.limit = 700ms;
    EXPECT_EQ(pick(options, [] {}), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return !x11::windowIconic(x11::WindowId(id(station))); }, 10s));
}

TEST_F(WindowSharingFixture, AWindowInsertGoesThroughTheRelayUntilTheWindowCloses) {
    const ScopedEnvironment capture(testCaptureVariable, "1");
    CameraFeed camera;
    runTask(camera.start("telvor-test:320x240"));
    ASSERT_EQ(camera.error(), std::nullopt);
    ConnectedPcmFeed pcm;
    int firstFrames = 0;
    const CaptureWindow shared{id(beta), "beta Log: week 3", ""};
    VideoClipPlayer player(
        pcm.feed, camera, [&] { ++firstFrames; }, shared.path());
    auto outcome = startPlaying(player);
    ASSERT_TRUE(waitUntil([&] { return player.framesSent() >= 30; }, 15s)) << outcome->failure;
    EXPECT_EQ(firstFrames, 1);
    EXPECT_TRUE(
        logged(QStringLiteral("window capture starting id=%1 source=x11grab pix_fmt=").arg(id(beta)).toStdString()));
    EXPECT_TRUE(logged("window first frame bytes="));

    // FFmpeg reads the insert back from the relay: beta fitted into 1280x720, centred on black.
    const QString still = folder.filePath("relay.jpg");
    RunOptions options;
    options.limit = 20s;
    const ProcessOutput read = runTask(runProcess(installedProgram("ffmpeg"),
                                                  {"-hide_banner", "-loglevel", "error", "-f", "mpjpeg", "-i",
                                                   camera.relayUri()->toString(), "-frames:v", "1", "-y", still},
                                                  options),
                                       30s);
    ASSERT_EQ(read.exit.exitCode, 0);
    const QImage picture(still);
    ASSERT_EQ(picture.size(), QSize(1280, 720));
    picture.save(artefactPath("window-insert-relay.png"));
    EXPECT_TRUE(near(picture.pixel(1000, 600), qRgb(0, 255, 0))) << std::hex << picture.pixel(1000, 600);
    EXPECT_TRUE(near(picture.pixel(300, 150), qRgb(255, 255, 255))) << std::hex << picture.pixel(300, 150);
    EXPECT_TRUE(near(picture.pixel(40, 360), qRgb(0, 0, 0))) << std::hex << picture.pixel(40, 360);

    windows->command(QStringLiteral("close %1").arg(beta));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 15s));
    EXPECT_EQ(outcome->failure, "The shared window was closed.");
    EXPECT_TRUE(player.isDone());
    EXPECT_GE(player.lastFrameMs().value_or(0), 1);
    runTask(camera.close());
}

TEST_F(WindowSharingFixture, AMinimizedWindowSendsNoPicture) {
    CameraFeed camera;
    ConnectedPcmFeed pcm;
    VideoClipPlayer player(
        pcm.feed, camera, [] {}, CaptureWindow{id(sleeping), "Sleeping", ""}.path());
    auto outcome = startPlaying(player);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 15s));
    EXPECT_EQ(outcome->failure, "The window sent no picture. Restore it if it is minimized.");
    EXPECT_EQ(player.framesSent(), 0);
}

TEST_F(WindowSharingFixture, AWindowThatGivesNoPictureIsAskedToRepaintThenGivenUp) {
    // A capture helper that starts and never delivers a frame.
    const QString helper = folder.filePath("silent-ffmpeg");
    {
        QFile script(helper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec sleep 30\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    CameraFeed camera;
    ConnectedPcmFeed pcm;
    VideoClipPlayer::Options options;
    options.program = helper;
    options.noPictureLimit = 1500ms;
    options.repaintPeriod = 200ms;
    VideoClipPlayer player(
        pcm.feed, camera, [] {}, CaptureWindow{id(beta), "beta", ""}.path(), options);
    ASSERT_TRUE(windows->waitFor(QStringLiteral("expose %1").arg(beta)));
    windows->forget(QStringLiteral("expose %1").arg(beta));
    auto outcome = startPlaying(player);
    // Meanwhile the window is asked to paint itself again and again.
    // The start probes FFmpeg first, which takes a while on a busy machine.
    EXPECT_TRUE(windows->waitFor(QStringLiteral("expose %1").arg(beta), 15s));
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 20s));
    EXPECT_EQ(outcome->failure, "The window sent no picture. Restore it if it is minimized.");
    EXPECT_TRUE(logged("window sent no picture in 8 s; stopping helper"));
}

TEST_F(WindowSharingFixture, ThePreviewDeliversSmallFramesUntilStopped) {
    std::vector<QByteArray> frames;
    WindowPreview preview(CaptureWindow{id(beta), "beta", ""});
    QObject::connect(&preview, &WindowPreview::changed, [&] { frames.push_back(*preview.latestFrame()); });
    runTask(preview.start());
    ASSERT_TRUE(waitUntil([&] { return frames.size() >= 3; }, 10s));
    EXPECT_TRUE(logged(QStringLiteral("window preview started id=%1").arg(id(beta)).toStdString()));
    const QImage frame = QImage::fromData(frames.back(), "JPEG");
    EXPECT_EQ(frame.size(), QSize(640, 360));
    EXPECT_TRUE(near(frame.pixel(500, 300), qRgb(0, 255, 0)));
    preview.stop();
    preview.stop();
    EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 5s));
    const size_t seen = frames.size();
    spinFor(300ms);
    EXPECT_EQ(frames.size(), seen);
    // Frames that came in one turn are told once: the screen shows the newest.
    EXPECT_GE(preview.framesReceived(), int(seen));
}
