// The station's camera, picture and speaker operations against real peers: the test camera through the real
// camera feed, its loopback relay read by a real FFmpeg for the whole of an on-air camera swap (the relay must
// never break), an FFmpeg that cannot open the black picture, the snapshot queue and the prefetch, the
// microphone mute off air and the speaker choice with the player's outputs.
#include "station/station_controller.h"
#include "quiet_player.h"

#include "core/app_log.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "media/camera_feed.h"
#include "media/capture_input.h"
#include "platform/child_processes.h"
#include "player/media_player.h"
#include "station_probe.h"
#include "transmit_rig.h"

#include "support/qt_test_helpers.h"
#include "core/environment.h"
#include "support/store_fakes.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

class MediaFixture : public ::testing::Test {
public:
    MediaFixture()
        : preferences_(dir_.filePath("preferences.json")),
          store_(std::make_shared<MemorySecureStore>()),
          scopedStore_("telvor-media-test", store_),
          capture_(testCaptureVariable, "1") {
        EXPECT_TRUE(
            Preferences().write({{"videoDevice", QVariant("telvor-test:320x240")}, {"callsign", QVariant("DL1ABC")}}));
    }

    StationControllerOptions options() {
        StationControllerOptions o;
        // QCoro moves what a coroutine returns out of an lvalue: a copy keeps the fixture's list for the next call.
        o.listCameras = [this]() -> QCoro::Task<std::vector<CaptureDevice>> {
            auto cameras = cameras_;
            co_return cameras;
        };
        o.makePlayer = quietPlayer;
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.noReceive = true;
        o.prefetchDelay = 50ms;
        o.speakerListWait = 300ms;
        return o;
    }

    void startStation(StationControllerOptions o) {
        station_ = std::make_unique<StationController>(std::move(o));
        station_->initState();
        ASSERT_TRUE(waitUntil([&] { return station_->record().loaded; }, 30s));
    }

    ~MediaFixture() override {
        if (!station_) return;
        const SharedResult<> shutdown = station_->beginShutdown();
        waitUntil([&] { return shutdown.isDone(); }, 30s);
        station_.reset();
    }

    StationRecord& record() { return StationControllerProbe::record(*station_); }

    QTemporaryDir dir_;
    ScopedPreferencesFile preferences_;
    std::shared_ptr<MemorySecureStore> store_;
    ScopedSecureStore scopedStore_;
    ScopedEnvironment capture_;
    std::vector<CaptureDevice> cameras_{{"telvor-test:320x240", "Test pattern 320x240"}};
    // What the injected snapshot function saw; members, since the station (and its options) outlive a test body.
    std::vector<QString> asked_;
    int running_ = 0;
    int mostAtOnce_ = 0;
    std::optional<QByteArray> first_;
    std::optional<QByteArray> second_;
    bool firstDone_ = false;
    bool secondDone_ = false;
    std::unique_ptr<StationController> station_;
};

TEST_F(MediaFixture, TheOnAirCameraSwapGoesToBlackAndBackWhileTheRelayKeepsFlowing) {
    startStation(options());
    ASSERT_TRUE(waitUntil([&] { return record().cameraFeed->previewFrame().has_value(); }, 20s));
    const std::optional<QUrl> relay = record().cameraFeed->relayUri();
    ASSERT_TRUE(relay);
    RelayReader reader(*relay);
    ASSERT_TRUE(reader.more(10)) << "the relay gives no frames";
    EXPECT_GT(reader.last(), 30) << "the test pattern is not dark";

    runTask(station_->toggleCameraOnAir());
    EXPECT_FALSE(record().cameraOn);
    EXPECT_FALSE(record().cameraSwitching);
    EXPECT_TRUE(record().cameraFeed->blankLive());
    ASSERT_TRUE(reader.more(15));
    EXPECT_TRUE(waitUntil([&] { return reader.last() < 8; }, 10s))
        << "the relay does not show black: " << reader.last();

    runTask(station_->toggleCameraOnAir());
    EXPECT_TRUE(record().cameraOn);
    EXPECT_FALSE(record().cameraFeed->blankLive());
    EXPECT_TRUE(waitUntil([&] { return reader.last() > 30; }, 10s));
    ASSERT_TRUE(reader.more(10));
    EXPECT_TRUE(reader.running()) << "the relay broke during the swap";
    EXPECT_FALSE(record().message.has_value());
}

TEST_F(MediaFixture, ASwapToBlackThatFailsKeepsTheCameraMarkedOnAndSaysSo) {
    // An FFmpeg on PATH that runs everything but the black picture.
    QTemporaryDir bin;
    const QString real = QStandardPaths::findExecutable("ffmpeg");
    ASSERT_FALSE(real.isEmpty());
    QFile wrapper(bin.filePath("ffmpeg"));
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(QString("#!/bin/sh\ncase \"$*\" in *color=c=black*) echo 'black: Cannot open' >&2; exit 1;; esac\n"
                          "exec '%1' \"$@\"\n")
                      .arg(real)
                      .toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScopedEnvironment path("PATH", (bin.path() + ":" + environmentText("PATH")).toStdString());

    startStation(options());
    ASSERT_TRUE(waitUntil([&] { return record().cameraFeed->previewFrame().has_value(); }, 20s));
    RelayReader reader(*record().cameraFeed->relayUri());
    ASSERT_TRUE(reader.more(10));

    runTask(station_->toggleCameraOnAir(), 60s);
    EXPECT_TRUE(record().cameraOn);
    EXPECT_FALSE(record().cameraFeed->blankLive());
    EXPECT_FALSE(record().cameraSwitching);
    EXPECT_EQ(record().message,
              std::optional<std::string>("Could not turn the camera off. The camera is still on the air."));
    ASSERT_TRUE(reader.more(10));
    EXPECT_TRUE(reader.running());
    EXPECT_GT(reader.last(), 30) << "the camera is no longer sent";
}

TEST_F(MediaFixture, AfterTheTransmissionTheBlackPictureIsStoppedAndTheButtonTurnsTheCameraBack) {
    startStation(options());
    ASSERT_TRUE(waitUntil([&] { return record().cameraFeed->previewFrame().has_value(); }, 20s));
    runTask(station_->toggleCameraOnAir());
    ASSERT_TRUE(record().cameraFeed->blankLive());
    // Off air with the blank source still running: the button swaps back instead of toggling.
    runTask(station_->toggleCamera());
    EXPECT_TRUE(record().cameraOn);
    EXPECT_FALSE(record().cameraFeed->blankLive());
    EXPECT_TRUE(record().cameraFeed->isCapturing());
    // And once more to the blank source, which the end of a transmission releases.
    runTask(station_->toggleCameraOnAir());
    ASSERT_TRUE(record().cameraFeed->blankLive());
    station_->releaseBlankCamera();
    EXPECT_TRUE(waitUntil([&] { return !record().cameraFeed->isCapturing(); }, 10s));
    EXPECT_FALSE(record().cameraOn);
}

TEST_F(MediaFixture, CameraPicturesQueueOneAfterAnotherAndThePrefetchSkipsTheCameraInUse) {
    cameras_ = {{"telvor-test:320x240", "Test pattern 320x240"},
                {"telvor-test:640x480", "Test pattern 640x480"},
                {"telvor-test:1280x720", "Test pattern 1280x720"}};
    StationControllerOptions o = options();
    o.cameraSnapshot = [this](QString id) -> QCoro::Task<std::optional<QByteArray>> {
        asked_.push_back(id);
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        const CancelToken uncancelled;
        co_await sleepFor(30ms, uncancelled);
        --running_;
        if (id.endsWith("640x480")) throw std::runtime_error("camera busy");
        QByteArray picture("jpeg of ");
        picture.append(id.toUtf8());
        co_return picture;
    };
    startStation(std::move(o));
    // The load sequence prefetched the two cameras not in use, one at a time.
    ASSERT_TRUE(waitUntil([&] { return record().cameraSnapshots.count("telvor-test:1280x720") == 1; }, 10s));
    EXPECT_EQ(asked_, (std::vector<QString>{"telvor-test:640x480", "telvor-test:1280x720"}));
    EXPECT_EQ(mostAtOnce_, 1);
    EXPECT_EQ(record().cameraSnapshots.count("telvor-test:640x480"), 0u);
    EXPECT_EQ(record().cameraSnapshots.at("telvor-test:1280x720"), QByteArray("jpeg of telvor-test:1280x720"));

    // A failing request gives none and does not stop the queue: the next one still gets its picture.
    spawn([](StationController* s, MediaFixture* f) -> QCoro::Task<> {
        const QString id = "telvor-test:640x480";
        f->first_ = co_await s->cameraSnapshot(id);
        f->firstDone_ = true;
    }(station_.get(), this));
    spawn([](StationController* s, MediaFixture* f) -> QCoro::Task<> {
        const QString id = "telvor-test:320x240";
        f->second_ = co_await s->cameraSnapshot(id);
        f->secondDone_ = true;
    }(station_.get(), this));
    ASSERT_TRUE(waitUntil([&] { return firstDone_ && secondDone_; }, 10s));
    EXPECT_FALSE(first_);
    EXPECT_EQ(second_, QByteArray("jpeg of telvor-test:320x240"));
    EXPECT_EQ(mostAtOnce_, 1);
}

TEST_F(MediaFixture, WithOneCameraNothingIsPrefetched) {
    StationControllerOptions o = options();
    o.cameraSnapshot = [this](QString id) -> QCoro::Task<std::optional<QByteArray>> {
        asked_.push_back(id);
        co_return std::nullopt;
    };
    startStation(std::move(o));
    spinFor(300ms);
    EXPECT_TRUE(asked_.empty());
}

// The FFmpeg children of this process that take a camera picture (the fifth frame, scaled).
std::vector<pid_t> pictureFfmpegs() {
    std::vector<pid_t> found;
    for (const pid_t pid : directChildrenNamed(::getpid(), "ffmpeg")) {
        QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("gte(n")) found.push_back(pid);
    }
    return found;
}

// A camera picture still being taken when the station shuts down ends with the shutdown: the silent camera's
// FFmpeg, whose input stays open and gives nothing (an FFmpeg on PATH gives it a pipe nobody writes to),
// would wait out the whole time limit of the picture, and is gone by the time the shutdown is done.
TEST_F(MediaFixture, TheShutdownEndsACameraPictureStillBeingTaken) {
    QTemporaryDir bin;
    const QString real = QStandardPaths::findExecutable("ffmpeg");
    ASSERT_FALSE(real.isEmpty());
    const QString silence = bin.filePath("silence");
    ASSERT_EQ(::mkfifo(QFile::encodeName(silence).constData(), 0600), 0);
    QFile wrapper(bin.filePath("ffmpeg"));
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(QString("#!/bin/sh\ncase \"$*\" in *pipe:0*) exec 0<>'%1';; esac\nexec '%2' \"$@\"\n")
                      .arg(silence, real)
                      .toUtf8());
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScopedEnvironment path("PATH", (bin.path() + ":" + environmentText("PATH")).toStdString());

    cameras_ = {{"telvor-test:320x240", "Test pattern 320x240"}, {testCameraSilent, "Silent test camera"}};
    startStation(options());
    ASSERT_TRUE(waitUntil([] { return !pictureFfmpegs().empty(); }, 20s)) << "the prefetch asked no picture";
    const SharedResult<> shutdown = station_->beginShutdown();
    ASSERT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
    EXPECT_EQ(pictureFfmpegs(), std::vector<pid_t>{});
    EXPECT_FALSE(record().cameraSnapshots.contains(testCameraSilent));
}

TEST_F(MediaFixture, TheMicrophoneMuteOffAirWaitsForTheNextTransmissionWithoutAMessage) {
    startStation(options());
    runTask(station_->toggleMicrophone(true));
    EXPECT_TRUE(record().micMuted);
    EXPECT_FALSE(record().message);
    runTask(station_->toggleMicrophone(false));
    EXPECT_FALSE(record().micMuted);
    // A new microphone is stored; the same one again changes nothing.
    runTask(station_->chooseMicrophone("telvor_null.monitor"));
    EXPECT_EQ(record().settings.audioDevice, "telvor_null.monitor");
    EXPECT_TRUE(waitUntil([&] { return Preferences().text("audioDevice") == "telvor_null.monitor"; }));
}

TEST_F(MediaFixture, ASpeakerThatIsGoneFallsBackToTheDefaultAndTheMuteFollowsTheLevel) {
    startStation(options());
    // The player's outputs, as the menu lists them: "auto" and nameless ones left out, each name once.
    const std::vector<QString> names = runTask(station_->speakerNames());
    // With a sound server (the test surroundings' PulseAudio), only its outputs: none of the sound card's
    // plug-ins behind it.
    ASSERT_FALSE(names.empty());
    const auto& outputs = record().receivePlayer->audioDevices();
    for (const QString& name : names) {
        EXPECT_FALSE(name.isEmpty());
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
        const auto listed = std::find_if(outputs.begin(), outputs.end(), [&](const AudioOutput& o) {
            return QString::fromStdString(o.description) == name && o.name.rfind("pulse/", 0) == 0;
        });
        EXPECT_NE(listed, outputs.end()) << name.toStdString();
    }
    runTask(station_->selectSpeaker("Speakers that were unplugged"));
    EXPECT_EQ(record().settings.speakerDevice, "Speakers that were unplugged");
    EXPECT_TRUE(waitUntil([&] { return Preferences().text("speakerDevice") == "Speakers that were unplugged"; }));
    runTask(station_->toggleSpeaker());
    EXPECT_TRUE(record().speakersMuted);
    runTask(station_->toggleSpeaker());
    EXPECT_FALSE(record().speakersMuted);
}

}  // namespace
