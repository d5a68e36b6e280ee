// The player against real media: files made by FFmpeg, streams from the fake board over HTTP.
#include "player/media_player.h"
#include "player_fixtures.h"
#include "support/error_helpers.h"

#include "fake_board.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;

namespace telvor {
namespace {

using testing::PlayerEvents;
using testing::quietPlayer;
using testing::runTask;
using testing::waitUntil;

// Drives the player with real media and checks the events it reports, the pictures it returns and
// the errors it raises. One clip of 1.5 seconds is made for the whole suite; the tests only read
// it and put files of their own beside it. Each test has its own player, runs a request to its end
// with runTask and then waits for events, since an opened file has not yet played. PlayerEvents
// gathers events until clear(), which therefore comes before the next open.
class PlayerFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        testing::makeTransportStream(clip(), 1.5);
    }
    static void TearDownTestSuite() { delete dir_; }
    static QString clip() { return dir_->filePath("clip.ts"); }
    static QString file(const QString& name) { return dir_->filePath(name); }
    static inline QTemporaryDir* dir_ = nullptr;
};

TEST_F(PlayerFileTest, PlaysAFileToItsEndAndThenTheNextOne) {
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    int stateChanges = 0;
    QObject::connect(&player, &MediaPlayer::stateChanged, [&] { ++stateChanges; });
    EXPECT_FALSE(player.playing());

    runTask(player.open(QUrl::fromLocalFile(clip())));
    // Stops waiting at the end of the file as well, so a clip that fails to play is noticed early.
    // Event positions are in milliseconds, while position() and duration() are in seconds.
    ASSERT_TRUE(waitUntil([&] { return events.lastPosition() > 300 || events.ended(); }));
    // The clip is still running here. These checks must come before the wait for its end, after
    // which playing() is false and position() is empty.
    EXPECT_TRUE(player.playing());
    EXPECT_FALSE(player.buffering());
    EXPECT_EQ(player.videoSize(), QSize(320, 240));
    ASSERT_TRUE(player.duration());
    EXPECT_NEAR(*player.duration(), 1.5, 0.2);
    EXPECT_GT(stateChanges, 0);

    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
    EXPECT_FALSE(player.playing());
    EXPECT_FALSE(player.position());
    // Positions only go forward within one file.
    EXPECT_TRUE(std::is_sorted(events.positions.begin(), events.positions.end()));
    // Loading counted as buffering, and it ended.
    ASSERT_FALSE(events.buffering.empty());
    EXPECT_TRUE(events.buffering.front());
    EXPECT_FALSE(events.buffering.back());

    // Without this the events of the first run would remain: ended() would hold at once, and the
    // completion count would reach 2.
    events.clear();
    runTask(player.open(QUrl::fromLocalFile(clip())));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);
    EXPECT_GT(events.lastPosition(), 1000);
}

TEST_F(PlayerFileTest, OperationsOnAPausedFile) {
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    // The third argument holds options for this file. It loads paused, so its position stays put
    // while the test seeks and takes pictures.
    runTask(player.open(QUrl::fromLocalFile(clip()), {}, {{"pause", "yes"}}));
    // Waits for a position, a picture size and the end of buffering together, so the seek below
    // meets a file that is fully loaded.
    ASSERT_TRUE(waitUntil([&] { return player.position() && player.videoSize().isValid() && !player.buffering(); }));
    EXPECT_FALSE(player.playing());

    runTask(player.seek(1.0, MediaPlayer::SeekMode::absolute));
    ASSERT_TRUE(waitUntil([&] { return player.position() && *player.position() > 0.9; }));
    EXPECT_EQ(runTask(player.propertyText("time-pos")).substr(0, 2), "1.");

    // The picture as raw pixels and as PNG: the same 320x240 picture, not one flat colour. A paused player
    // still finishes the seek's picture, so both are taken between two raw ones that agree.
    RawFrame frame;
    QImage decoded;
    ASSERT_TRUE(waitUntil([&] {
        const RawFrame before = runTask(player.screenshotRaw());
        const QByteArray png = runTask(player.screenshotPng());
        frame = runTask(player.screenshotRaw());
        return !frame.isNull() && before.pixels == frame.pixels && png.startsWith("\x89PNG") &&
               decoded.loadFromData(png, "PNG");
    }));
    EXPECT_EQ(frame.format, "bgr0");
    EXPECT_EQ(QSize(frame.width, frame.height), QSize(320, 240));
    // A row takes at least 320 * 4 = 1280 bytes but may be padded. packedPixels() leaves the
    // padding out, which gives exactly 307200 bytes for 240 rows.
    EXPECT_GE(frame.stride, 320 * 4);
    EXPECT_EQ(frame.packedPixels().size(), 320 * 240 * 4);
    const QImage image = frame.toImage();
    // Two distant points with different colours rule out a blank picture, which would also pass
    // the comparison with the PNG.
    EXPECT_NE(image.pixel(10, 10), image.pixel(300, 120));
    EXPECT_EQ(decoded.size(), image.size());
    EXPECT_EQ(decoded.pixel(10, 10), image.pixel(10, 10));
    EXPECT_EQ(decoded.pixel(300, 120), image.pixel(300, 120));

    // Receive-profile options, the volume and the live start index as the station sets them.
    runTask(player.setProperty("cache-pause-wait", "0.25"));
    EXPECT_EQ(runTask(player.property("cache-pause-wait")), 0.25);
    // Volumes are held between 0 and 100: 150 is read back as 100, and -3 as 0, without an error.
    runTask(player.setVolume(150));
    EXPECT_EQ(runTask(player.property("volume")), 100.0);
    runTask(player.setVolume(-3));
    EXPECT_EQ(runTask(player.property("volume")), 0.0);
    runTask(player.command({"change-list", "demuxer-lavf-o", "add", "live_start_index=-1"}));
    // The option reads back as an object, and its value stays the text "-1", not a number.
    EXPECT_EQ(runTask(player.property("demuxer-lavf-o")), (nlohmann::ordered_json{{"live_start_index", "-1"}}));
    runTask(player.command({"seek", "-0.500", "relative"}));
    // From about 1.0 second, half a second back lands near 0.5. The limit of 0.7 leaves room for
    // an inexact seek while still showing that the position moved.
    ASSERT_TRUE(waitUntil([&] { return player.position() && *player.position() < 0.7; }));

    runTask(player.play());
    // About a second of the clip is left, so it may be over before playing() is looked at. The end
    // is accepted as well.
    ASSERT_TRUE(waitUntil([&] { return player.playing() || events.ended(); }));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);

    // Refusals are errors of their own kind; the player goes on.
    EXPECT_THROW(runTask(player.command({"no-such-command"})), PlayerError);
    EXPECT_THROW(runTask(player.property("no-such-property")), PlayerError);
    EXPECT_THROW(runTask(player.setProperty("volume", "loud")), PlayerError);
    // These two names give an ArgumentError, like the seek to NaN below, whereas an unknown
    // property or an unusable volume gives a PlayerError.
    EXPECT_THROW(runTask(player.setProperty("log-file", "/tmp/mpv.log")), ArgumentError);
    EXPECT_THROW(runTask(player.setProperty("msg-level", "all=v")), ArgumentError);
    EXPECT_THROW(runTask(player.seek(std::nan(""))), ArgumentError);
    // Nothing playing: no position and no picture.
    EXPECT_EQ(runTask(player.property("time-pos")), nullptr);
    EXPECT_EQ(runTask(player.propertyText("time-pos")), "");
    EXPECT_TRUE(runTask(player.screenshotRaw()).isNull());
    EXPECT_TRUE(runTask(player.screenshotPng()).isEmpty());
}

TEST_F(PlayerFileTest, WhatIsNotVideoEndsInAnErrorAndTheNextFilePlays) {
    struct Case {
        const char* name;
        QByteArray content;
    };
    QByteArray noise(200000, Qt::Uninitialized);
    // Fills the array with bytes that look random but are the same in every run, so a failure can
    // be repeated. The second term shifts the pattern every 32 bytes.
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + (i >> 5) * 104729) & 0xff);
    QFile real(clip());
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    // Three whole transport stream packets of 188 bytes, 564 in all: the file starts as a real
    // stream does and then breaks off.
    const QByteArray head = real.read(188 * 3);
    const std::vector<Case> cases = {
        {"text.ts", "This is not a transport stream.\n"},
        {"noise.ts", noise},
        {"empty.ts", {}},
        {"headonly.ts", head},
    };
    // One player goes through all the cases, so each file also shows that the failure before it
    // left the player usable.
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile out(file(c.name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.content);
        out.close();
        events.clear();
        runTask(player.open(QUrl::fromLocalFile(file(c.name))));
        ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
        // This must stop the test when it fails, because front() on the next line needs a
        // non-empty list.
        ASSERT_EQ(events.errors.size(), 1);
        EXPECT_TRUE(events.errors.front().startsWith("Playback failed: ")) << events.errors.front().toStdString();
        EXPECT_EQ(events.completed, 0);
        EXPECT_FALSE(player.playing());
    }
    events.clear();
    runTask(player.open(QUrl::fromLocalFile(file("missing.ts"))));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.errors, QStringList{"Playback failed: loading failed."});

    events.clear();
    runTask(player.open(QUrl::fromLocalFile(clip())));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);
    EXPECT_TRUE(events.errors.isEmpty());
}

TEST_F(PlayerFileTest, DisposedPlayerRefusesEverythingAndFailsWhatWaited) {
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    int disposals = 0;
    QObject::connect(&player, &MediaPlayer::aboutToDispose, [&] { ++disposals; });
    runTask(player.open(QUrl::fromLocalFile(clip())));
    // A request still waiting for libmpv when the player goes fails with ClosedError.
    bool failedClosed = false;
    // A QCoro task starts at once, so the request is under way before dispose() is called. The
    // lambda captures nothing and takes references to locals of this test, so the coroutine does
    // not depend on the lambda object after the call.
    auto waiting = [](MediaPlayer& p, bool& closed) -> QCoro::Task<> {
        try {
            co_await p.property("time-pos");
        } catch (const ClosedError&) {
            closed = true;
        }
    }(player, failedClosed);
    runTask(player.dispose());
    // Awaited only after the disposal. The request must end with an error by then, or this would
    // wait for an answer that cannot come.
    runTask(std::move(waiting));
    EXPECT_TRUE(failedClosed);
    EXPECT_TRUE(player.isDisposed());
    EXPECT_EQ(disposals, 1);
    EXPECT_FALSE(player.playing());
    EXPECT_THROW(runTask(player.open(QUrl::fromLocalFile(clip()))), ClosedError);
    EXPECT_THROW(runTask(player.setVolume(50)), ClosedError);
    EXPECT_THROW(player.handle(), ClosedError);
    // A second disposal is accepted and does nothing: the signal is not sent again.
    runTask(player.dispose());
    EXPECT_EQ(disposals, 1);
    // Leaves time for events still under way. The clip was cut short, so its end must not be
    // reported as a completion.
    testing::spinFor(200ms);
    EXPECT_EQ(events.completed, 0);
}

TEST(PlayerOptionsTest, RefusesBadInputBeforeLibmpvSeesIt) {
    MediaPlayer player(quietPlayer());
    // A well-formed address, so in the calls that use it only the header or the option can be the
    // reason for the refusal.
    const QUrl url("http://127.0.0.1:9/stream.ts");
    EXPECT_THROW(runTask(player.open(QUrl())), ArgumentError);
    EXPECT_THROW(runTask(player.open(QUrl("no scheme"))), ArgumentError);
    EXPECT_THROW(runTask(player.open(url, {{"bad name", "x"}})), ArgumentError);
    // A line break in a value would start a second header in the request.
    EXPECT_THROW(runTask(player.open(url, {{"x-ok", "a\r\nInjected: yes"}})), ArgumentError);
    EXPECT_THROW(runTask(player.open(url, {}, {{"log-file", "/tmp/x.log"}})), ArgumentError);

    // The constructor takes the options without complaint, and the error comes from handle(). A
    // refused name gives an ArgumentError, and one that libmpv does not know gives a PlayerError.
    MediaPlayer logging(quietPlayer({{"msg-level", "all=v"}}));
    EXPECT_THROW(logging.handle(), ArgumentError);
    MediaPlayer unknown(quietPlayer({{"no-such-option", "1"}}));
    EXPECT_THROW(unknown.handle(), PlayerError);
}

}  // namespace
}  // namespace telvor
