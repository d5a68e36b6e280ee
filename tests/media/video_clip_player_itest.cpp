// File inserts with real FFmpeg: picture into the camera relay, sound into the PCM feed, looping, the
// refusals before anything runs, stopping at every stage, and no FFmpeg left behind.
#include "core/environment.h"
#include "media/video_clip_player.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "media/camera.h"
#include "media/camera_feed.h"
#include "platform/child_processes.h"
#include "support/clip_fixtures.h"

#include <QFile>
#include <QImage>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// Leaves every option but the folder at its default.
AppLogOptions logOptions(const QString& folder) {
    AppLogOptions options;
    options.folder = folder;
    return options;
}

// Each test gets a fresh fixture. Members are built from top to bottom and destroyed in reverse,
// so the order of the fields below matters: the log needs the folder, and the player is handed the
// feed and the camera and must go before them.
class VideoClipFixture : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running. The connection stores each program
    // frame with its time in order of arrival, and the picture and pacing checks read that record.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        QObject::connect(&camera, &CameraFeed::programFrame,
                         [this](const QByteArray& image, qint64 t) { program.emplace_back(image, t); });
    }
    // The player is destroyed first, since an FFmpeg it still owned would rightly be running. The
    // check looks at children of this test process, so an FFmpeg started elsewhere on the machine
    // does not disturb it.
    void TearDown() override {
        player.reset();
        EXPECT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 5s))
            << "an FFmpeg child outlived the player";
    }
    // Builds a path and creates nothing, so a name that no test writes stands for a missing file.
    QString file(const char* name) const { return folder.filePath(QString::fromLatin1(name)); }
    // A second call builds the new player while the old one still exists, then destroys the old
    // one. A reference returned earlier is dangling from then on, so tests that loop over cases
    // take a new one each round.
    VideoClipPlayer& make(const QString& source, VideoClipPlayer::Options options = {}) {
        // The callback counts its calls rather than setting a flag, so that a repeated first-frame
        // report would show up.
        player = std::make_unique<VideoClipPlayer>(
            pcm.feed, camera, [this] { ++firstFrameCalls; }, source, options);
        return *player;
    }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : log.pendingLines()) lines.push_back(line);
        return lines;
    }
    // Matches a part of a line, so a caller can leave out values that change from run to run, such
    // as a process id.
    bool logged(const std::string& text) const {
        for (const std::string& line : logLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    QTemporaryDir folder;
    // Takes its path from the folder, which therefore has to be declared above it.
    AppLogFile log{logOptions(folder.path())};
    ScopedAppLog scopedLog{log};
    ConnectedPcmFeed pcm;
    CameraFeed camera;
    // JPEG bytes and frame time of each picture that came out of the relay.
    std::vector<std::pair<QByteArray, qint64>> program;
    int firstFrameCalls = 0;
    // Declared last so that it is destroyed first even when TearDown has not reset it.
    std::unique_ptr<VideoClipPlayer> player;
};

}  // namespace

TEST_F(VideoClipFixture, AFileWithSoundPlaysItsPictureIntoTheRelayAndItsSoundIntoTheFeed) {
    const QString clip = file("tone and bars.mkv");
    makeClip(clip, 3, true);
    auto& p = make(clip);
    auto outcome = startPlaying(p);
    // Twenty pictures take about two thirds of a second at 30 a second; the rest of the 10 s is
    // for FFmpeg to start.
    ASSERT_TRUE(waitUntil([&] { return program.size() >= 20; }, 10s)) << p.framesSent() << " frames sent";
    EXPECT_EQ(firstFrameCalls, 1);
    ASSERT_TRUE(p.soundPort().has_value());
    // The sound server took FFmpeg's connection and listens no more.
    QTcpSocket intruder;
    intruder.connectToHost(QHostAddress::LocalHost, *p.soundPort());
    EXPECT_FALSE(intruder.waitForConnected(1000));

    spinFor(500ms);
    // Decoding the latest picture proves that a whole JPEG went through the relay, not a fragment,
    // and that it was brought to the program size.
    const QImage picture = QImage::fromData(program.back().first, "JPEG");
    EXPECT_EQ(picture.size(), QSize(1280, 720));
    // Frame times run from the anchor in steps of 1000/30 ms, rounded.
    for (size_t i = 1; i < program.size(); ++i) {
        // Rounded times from the anchor are 0, 33, 67, 100, so the steps are 33, 34, 33. Rounding
        // each step by itself would give 33 every time and drift by 10 ms a second.
        const qint64 step = program[i].second - program[i - 1].second;
        EXPECT_TRUE(step == 33 || step == 34) << "step " << step << " at " << i;
    }
    // The tone is on the clip channel of the feed.
    ASSERT_TRUE(waitUntil(
        [&] {
            // 4410 samples above the threshold are a tenth of a second of tone at 44100 Hz, too
            // much for a click or a stray value to pass as the sound.
            const std::vector<float> right = pcm.clipChannel();
            return std::count_if(right.begin(), right.end(), [](float s) { return std::abs(s) > 0.1f; }) > 4410;
        },
        5s));
    // The clip loops, so play has to be still running here; it ends through the stop below.
    EXPECT_FALSE(outcome->done);

    runTask(p.stop());
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 5s));
    EXPECT_EQ(outcome->failure, "");
    EXPECT_TRUE(p.isDone());
    EXPECT_TRUE(logged("file clip starting audio=true loop=true"));
    EXPECT_TRUE(logged("file helper started pid="));
    EXPECT_TRUE(logged("file first frame bytes="));
    EXPECT_TRUE(logged("file helper exited code="));
    EXPECT_TRUE(logged("stopped=true"));
    // The name of the chosen file must not reach the log, neither in the player's own lines nor in
    // what it passes on from FFmpeg.
    for (const std::string& line : logLines()) EXPECT_EQ(line.find("tone and bars"), std::string::npos) << line;
}

// Any local process can reach the sound port; only a request of the station's own account to the secret path
// FFmpeg was given carries the sound, whoever connected first.
TEST_F(VideoClipFixture, StrangersOnTheSoundPortDoNotTakeTheSound) {
    const QString clip = file("tone.mkv");
    makeClip(clip, 3, true);
    // FFmpeg starts only once the strangers are connected, so they are the first the server sees.
    const QString go = file("go");
    const QString wrapper = file("late-ffmpeg");
    {
        QFile script(wrapper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The shell waits for the go file and then turns into FFmpeg through exec. The process id
        // stays the same, so stopping the helper reaches FFmpeg itself and not a shell in front of
        // it. The quoted argument list keeps paths with spaces whole.
        script.write("#!/bin/sh\nwhile [ ! -e '" + go.toUtf8() + "' ]; do sleep 0.05; done\nexec '" +
                     ffmpegExecutable().toUtf8() + "' \"$@\"\n");
        // Closed before it is run, because Linux refuses to execute a file that is still open for
        // writing.
        script.close();
        ASSERT_TRUE(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    }
    VideoClipPlayer::Options options;
    // Replaces the program that plays the clip. The probe must not go through it: the go file does
    // not exist yet, so the probe would hang and the sound port would never appear.
    options.program = wrapper;
    auto& p = make(clip, options);
    auto outcome = startPlaying(p);
    // The port has to be open while the helper is still waiting, which gives the strangers their
    // head start.
    ASSERT_TRUE(waitUntil([&] { return p.soundPort().has_value(); }, 10s));
    const QUrl address(p.soundAddress());
    EXPECT_EQ(address.scheme(), "http");
    EXPECT_EQ(address.host(), "127.0.0.1");
    EXPECT_EQ(address.port(), *p.soundPort());
    EXPECT_GE(address.path().size(), 40) << address.path().toStdString();

    // With 43 characters between the slashes this path is 50 long and would pass the length check
    // above, so it is refused for its content and not for its shape.
    const QByteArray wrongSecret = "POST /" + QByteArray(43, 'A') + "/sound HTTP/1.1\r\n\r\n";
    // Four bytes of 0x7f read as one little-endian float are about 3.4e38. If any such sample got
    // into the feed, the bound of 2.0 further down would catch it.
    const struct {
        const char* what;
        QByteArray sends;
    } strangers[] = {
        {"connects and says nothing", {}},
        {"posts to the bare path", "POST /sound HTTP/1.1\r\nHost: x\r\n\r\n" + QByteArray(4096, '\x7f')},
        {"posts to a guessed secret", wrongSecret + QByteArray(4096, '\x7f')},
        {"sends no HTTP at all", QByteArray(4096, '\x7f')},
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const auto& stranger : strangers) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, *p.soundPort());
        // Waiting for each connection puts it ahead of FFmpeg's, and flushing hands over its bytes
        // before the go file appears.
        ASSERT_TRUE(socket->waitForConnected(2000)) << stranger.what;
        if (!stranger.sends.isEmpty()) socket->write(stranger.sends);
        socket->flush();
        // Keeps the sockets open on this side, so a disconnect seen later was made by the server.
        sockets.push_back(std::move(socket));
    }
    // Another account that read the whole address off FFmpeg's command line, and posts to it first.
    std::unique_ptr<OtherAccountProgram> otherAccount;
    // This part needs a second account and is left out on machines without one.
    if (!otherAccountMissing()) {
        // The path is the right one here, so the account behind the connection is the single
        // reason left to refuse it.
        otherAccount = std::make_unique<OtherAccountProgram>(
            "socat", QStringList{"-v", "STDIO", QString("TCP4:127.0.0.1:%1").arg(*p.soundPort())},
            "POST " + address.path().toUtf8() + " HTTP/1.1\r\nHost: x\r\n\r\n" + QByteArray(4096, '\x7f'), true);
        // With -v, socat reports each block it passes on to its error output, with its length.
        // Waiting for that, or for socat's end, makes sure the request went out before FFmpeg
        // starts.
        ASSERT_TRUE(waitUntil([&] { return !otherAccount->running() || otherAccount->errors().contains(" length="); }));
    }
    // An empty file is enough, as the wrapper tests for existence alone.
    QFile goFile(go);
    ASSERT_TRUE(goFile.open(QIODevice::WriteOnly));
    goFile.close();

    // The tone still reaches the clip channel, and nothing of the strangers' bytes does. FFmpeg's pictures
    // first: on a loaded machine its start alone can take seconds.
    ASSERT_TRUE(waitUntil([&] { return p.framesSent() >= 20; }, 20s)) << p.framesSent() << " frames sent";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<float> right = pcm.clipChannel();
            return std::count_if(right.begin(), right.end(), [](float s) { return std::abs(s) > 0.1f; }) > 4410;
        },
        10s));
    const std::vector<float> right = pcm.clipChannel();
    // A comparison with NaN is false, so NaN needs its own test or it would slip past the bound.
    EXPECT_TRUE(std::none_of(right.begin(), right.end(), [](float s) { return std::isnan(s) || std::abs(s) > 2.0f; }));
    // Refused connections must also be closed, including the one that never sent anything.
    for (size_t i = 0; i < sockets.size(); ++i) {
        EXPECT_TRUE(waitUntil([&] { return sockets[i]->state() == QAbstractSocket::UnconnectedState; }, 5s))
            << strangers[i].what;
    }
    if (otherAccount) {
        EXPECT_TRUE(otherAccount->waitForEnd(10s)) << "the other account's connection was kept";
    }
    runTask(p.stop());
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 5s));
    EXPECT_EQ(outcome->failure, "");
    // The path holds the secret, so no log line may contain it.
    for (const std::string& line : logLines()) {
        EXPECT_EQ(line.find(address.path().toStdString()), std::string::npos) << line;
    }
}

TEST_F(VideoClipFixture, AFileWithoutSoundLoopsWithoutASoundServer) {
    const QString clip = file("bars.mkv");
    // Half a second at 30 pictures a second is 15 pictures, so the 40 awaited below are reached in
    // the third pass (15, 30, 45).
    makeClip(clip, 0.5, false);
    auto& p = make(clip);
    auto outcome = startPlaying(p);
    // 15 frames in the file; the loop keeps them coming.
    ASSERT_TRUE(waitUntil([&] { return p.framesSent() >= 40; }, 10s)) << p.framesSent();
    EXPECT_EQ(p.soundPort(), std::nullopt);
    EXPECT_TRUE(logged("file clip starting audio=false loop=true"));
    EXPECT_FALSE(outcome->done);
    runTask(p.stop());
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 5s));
    EXPECT_EQ(outcome->failure, "");
}

TEST_F(VideoClipFixture, FilesThatCannotPlayAreRefusedBeforeAnythingRuns) {
    const QString song = file("song.mp3");
    // Makes a song with a cover: the tone comes from the first input, one red picture from the
    // second, marked as an attached picture. FFmpeg lists such a cover as a video stream, and it
    // must not count as a film.
    makeMediaFile(song, {"-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=500:duration=1",
                         "-f",
                         "lavfi",
                         "-i",
                         "color=red:size=64x64:duration=0.1",
                         "-frames:v",
                         "1",
                         "-map",
                         "0:a",
                         "-map",
                         "1:v",
                         "-c:v",
                         "mjpeg",
                         "-disposition:v:0",
                         "attached_pic",
                         "-id3v2_version",
                         "3"});
    struct Case {
        QString source;
        const char* failure;
    };
    const Case cases[] = {
        {song, "The chosen file has no video to play."},
        {file("missing.mkv"), "The chosen file has no video to play."},
    };
    for (const Case& c : cases) {
        auto& p = make(c.source);
        auto outcome = startPlaying(p);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 15s));
        EXPECT_EQ(outcome->failure, c.failure) << c.source.toStdString();
        EXPECT_TRUE(p.isDone());
        EXPECT_EQ(p.framesSent(), 0);
    }
    // The log covers both cases, so neither of them got as far as starting a helper.
    EXPECT_FALSE(logged("helper started"));
}

TEST_F(VideoClipFixture, WithoutFFmpegTheFileCannotBeOpened) {
    const QString clip = file("bars.mkv");
    makeClip(clip, 0.5, false);
    // Set after the clip is made. The folder holds no FFmpeg, so the probe itself fails, which has
    // its own message, different from that for a file without video.
    const ScopedEnvironment path("PATH", folder.path().toStdString());
    auto& p = make(clip);
    auto outcome = startPlaying(p);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 15s));
    EXPECT_EQ(outcome->failure, "Could not open the video file.");
}

TEST_F(VideoClipFixture, AHelperThatDoesNotStartOrFailsEndsTheInsertWithTheFileFailure) {
    const QString clip = file("bars.mkv");
    makeClip(clip, 0.5, true);
    // A helper that complains about the file at length and gives up.
    const QString helper = file("complaining-ffmpeg");
    {
        QFile script(helper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\ni=0\nwhile [ $i -lt 50 ]; do i=$((i+1)); echo \"line $i: $8: broken\" >&2; echo >&2; done\n"
            "exit 1\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    struct Case {
        QString program;
        const char* logLine;
    };
    // One program that cannot be launched and one that runs and fails. The operator's message is
    // the same, the log tells them apart.
    const Case cases[] = {
        {folder.filePath("no-such-ffmpeg"), "file helper failed to launch: "},
        {helper, "file helper: line 40: <file>: broken"},
    };
    for (const Case& c : cases) {
        VideoClipPlayer::Options options;
        options.program = c.program;
        auto& p = make(clip, options);
        auto outcome = startPlaying(p);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 15s));
        EXPECT_EQ(outcome->failure, "Could not play the video file.") << c.program.toStdString();
        // Checked as soon as play is over, so the helper's error lines must be in the log by then.
        EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    EXPECT_FALSE(logged("line 41:"));  // at most 40 error lines, blank ones not counted
    for (const std::string& line : logLines()) EXPECT_EQ(line.find("bars.mkv"), std::string::npos) << line;
}

TEST_F(VideoClipFixture, WithoutAnEncoderOnTheFeedTheClipCannotStart) {
    const QString clip = file("bars.mkv");
    makeClip(clip, 0.5, false);
    // Started, but with no encoder connected to it, unlike the fixture's feed, which make() would
    // pass. That is why the player is built by hand below.
    PcmFeed unconnected;
    unconnected.start();
    VideoClipPlayer::Options options;
    // Two rounds keep the wait for the feed short, so the refusal comes well within the limit.
    options.audioWaitRounds = 2;
    player = std::make_unique<VideoClipPlayer>(
        unconnected, camera, [] {}, clip, options);
    auto outcome = startPlaying(*player);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 10s));
    EXPECT_EQ(outcome->failure, "The encoder is not connected to the audio feed.");
    EXPECT_TRUE(player->isDone());
}

TEST_F(VideoClipFixture, StopDuringTheAudioFeedWaitEndsPlayWithoutFFmpeg) {
    const QString clip = file("bars.mkv");
    makeClip(clip, 0.5, false);
    // The encoder stays connected but its audio has no start time, which holds the player in its
    // wait for the feed.
    pcm.feed.encoderAudioStartMicros.reset();
    VideoClipPlayer::Options options;
    options.audioWaitRounds = 2000;  // the wait outlasts the test
    auto& p = make(clip, options);
    auto outcome = startPlaying(p);
    // Once the probe's FFmpeg has ended, the player waits for the feed.
    spinFor(300ms);
    ASSERT_TRUE(waitUntil([] { return directChildrenNamed(::getpid(), "ffmpeg").empty(); }, 20s));
    // Play must still be waiting after this pause, so the stop below meets the wait and not the
    // probe.
    spinFor(200ms);
    EXPECT_FALSE(outcome->done);
    runTask(p.stop());
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 2s));
    EXPECT_EQ(outcome->failure, "");
    EXPECT_FALSE(logged("helper started"));
}

TEST_F(VideoClipFixture, StoppingTwiceWaitsForTheSameEnd) {
    const QString clip = file("bars.mkv");
    makeClip(clip, 1, true);
    auto& p = make(clip);
    auto outcome = startPlaying(p);
    ASSERT_TRUE(waitUntil([&] { return p.framesSent() >= 5; }, 10s));
    bool first = false;
    bool second = false;
    // Starts both stops without waiting in between, so the second arrives while the first is under
    // way.
    startTask(p.stop(), first);
    startTask(p.stop(), second);
    ASSERT_TRUE(waitUntil([&] { return first && second && outcome->done; }, 8s));
    EXPECT_TRUE(p.isDone());
    EXPECT_EQ(outcome->failure, "");
    // The relay clip ended: camera frames may reach the program again, clip frames no more.
    const int sent = p.framesSent();
    // A player still running would send about nine more pictures in this time.
    spinFor(300ms);
    EXPECT_EQ(p.framesSent(), sent);
}

TEST_F(VideoClipFixture, AWindowsPicturesArePacedByTheInjectedClock) {
    // A stand-in for the window grab: one picture, then nothing more, as from a window that does not change.
    const QString still = file("still.jpg");
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(still, "JPG"));
    const QString helper = file("still-window");
    {
        QFile script(helper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Exec makes the sleep the helper's own process and keeps its output open, so the player
        // sees a quiet window and not the end of the stream. The arguments are ignored.
        script.write("#!/bin/sh\ncat '" + still.toUtf8() + "'\nexec sleep 30\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    auto clock = std::make_shared<ManualClock>();
    VideoClipPlayer::Options options;
    options.program = helper;
    options.clock = clock;
    // No window with this handle is needed, as the helper never looks for one.
    auto& p = make(CaptureWindow{4242, "Still", ""}.path(), options);
    auto outcome = startPlaying(p);
    ASSERT_TRUE(waitUntil([&] { return p.framesSent() >= 1; }, 10s));
    spinFor(300ms);
    EXPECT_EQ(p.framesSent(), 1) << "no time has passed on the player's clock";
    // One second adds 30 repeats of the same picture to the first, 31 in all.
    clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return p.framesSent() >= 31; }, 5s));
    spinFor(300ms);
    EXPECT_EQ(p.framesSent(), 31) << "30 pictures a second after the first";
    bool stopped = false;
    // The manual clock stands still from here on, so the stop has to finish without time passing
    // on it.
    startTask(p.stop(), stopped);
    ASSERT_TRUE(waitUntil([&] { return stopped && outcome->done; }, 8s));
    EXPECT_EQ(outcome->failure, "");
}
