// The video view under X11 with Mesa's software OpenGL: a real picture of a real file, letterboxed on black.
#include "player/video_view.h"
#include "player/media_player.h"
#include "player_fixtures.h"
#include "support/fixtures.h"

#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace telvor {
namespace {

using testing::PlayerEvents;
using testing::runTask;
using testing::waitUntil;

bool isBlack(QRgb pixel) { return qRed(pixel) < 16 && qGreen(pixel) < 16 && qBlue(pixel) < 16; }

TEST(VideoViewTest, ShowsThePlayersPictureFittedOnBlack) {
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.ts");
    testing::makeTransportStream(clip, 3.0);

    MediaPlayerOptions options;
    options.mpvOptions = {{"ao", "null"}};
    MediaPlayer player(options);
    PlayerEvents events(player);
    QWidget window;
    window.resize(640, 360);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new VideoView(player, &window);
    layout->addWidget(view);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(waitUntil([&] { return view->isRendering(); }));

    // Paused on its first picture, so what is drawn is known.
    runTask(player.open(QUrl::fromLocalFile(clip), {}, {{"pause", "yes"}}));
    ASSERT_TRUE(
        waitUntil([&] { return player.position() && player.videoSize().isValid() && !player.buffering(); }, 20s));
    runTask(player.seek(1.0, MediaPlayer::SeekMode::absolute));
    QImage frame;
    // 320x240 in 640x360: the picture is 480 wide in the middle, black bars of 80 on either side.
    ASSERT_TRUE(waitUntil(
        [&] {
            frame = view->frame();
            return !frame.isNull() && !isBlack(frame.pixel(frame.width() / 2, frame.height() / 2));
        },
        20s));
    frame.save(testing::artefactPath("player_video_view.png"));
    const double sx = frame.width() / 640.0;
    for (const QPoint at : {QPoint(20, 180), QPoint(620, 180), QPoint(75, 20)}) {
        EXPECT_TRUE(isBlack(frame.pixel(int(at.x() * sx), int(at.y() * sx)))) << at.x() << "," << at.y();
    }
    int coloured = 0;
    for (int x = 90; x < 550; x += 40) coloured += isBlack(frame.pixel(int(x * sx), int(180 * sx))) ? 0 : 1;
    EXPECT_GE(coloured, 10);
    // libmpv's own screenshot is the picture at its own size.
    const QImage shot = runTask(player.screenshotRaw()).toImage();
    ASSERT_EQ(shot.size(), QSize(320, 240));

    // Disposing the player frees the view's render context first; the view stays and draws black.
    runTask(player.dispose());
    EXPECT_FALSE(view->isRendering());
    view->update();
    QTest::qWait(50);
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
}

}  // namespace
}  // namespace telvor
