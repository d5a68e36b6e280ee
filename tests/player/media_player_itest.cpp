// The player against real media: files made by FFmpeg, streams from the fake board over HTTP.
#include "player/media_player.h"
#include "player_fixtures.h"
#include "support/error_helpers.h"

#include "fake_board.h"

#include <QImage>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace telvor {
namespace {

using testing::PlayerEvents;
using testing::quietPlayer;
using testing::runTask;
using testing::waitUntil;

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
    ASSERT_TRUE(waitUntil([&] { return events.lastPosition() > 300 || events.ended(); }));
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

    events.clear();
    runTask(player.open(QUrl::fromLocalFile(clip())));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);
    EXPECT_GT(events.lastPosition(), 1000);
}

}  // namespace
}  // namespace telvor
