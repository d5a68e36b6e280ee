// The video view under X11: a real picture of a real file, letterboxed on black, with a widget over it that the
// display shows and whose repaint reaches the display as its own rectangle.
#include "player/video_view.h"
#include "player/media_player.h"
#include "player_fixtures.h"
#include "support/fixtures.h"
#include "support/private_display.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace std::chrono_literals;

namespace telvor {
namespace {

using testing::PlayerEvents;
using testing::runTask;
using testing::waitUntil;

bool isBlack(QRgb pixel) { return qRed(pixel) < 16 && qGreen(pixel) < 16 && qBlue(pixel) < 16; }

// Every rectangle drawn into one X window from the watch's start on, as the display's Damage extension reports
// them, read on a connection of its own.
class DamageWatch {
public:
    explicit DamageWatch(WId window) : c_(xcb_connect(nullptr, nullptr)) {
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
        if (!damage || !damage->present) return;
        firstEvent_ = damage->first_event;
        std::free(xcb_damage_query_version_reply(
            c_, xcb_damage_query_version(c_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
        watch_ = xcb_generate_id(c_);
        xcb_damage_create(c_, watch_, static_cast<xcb_drawable_t>(window), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        roundTrip();
        rectangles();
    }
    ~DamageWatch() { xcb_disconnect(c_); }
    bool ok() const { return watch_ != 0; }

    // What was drawn since the last call, up to everything Qt has sent the display by now: Qt's own connection
    // makes a round trip first, so its drawing is done before this connection's round trip is answered.
    std::vector<QRect> rectangles() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11)
            std::free(xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr));
        roundTrip();
        std::vector<QRect> drawn;
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_)) {
            if ((event->response_type & 0x7f) == firstEvent_ + XCB_DAMAGE_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                drawn.emplace_back(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
            }
            std::free(event);
        }
        return drawn;
    }

private:
    void roundTrip() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    std::uint8_t firstEvent_ = 0;
    xcb_damage_damage_t watch_ = 0;
};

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
    QImage first;
    ASSERT_TRUE(waitUntil(
        [&] {
            first = view->frame();
            return !first.isNull() && !isBlack(first.pixel(first.width() / 2, first.height() / 2));
        },
        20s));
    // The seek's picture replaces the first one (the test picture moves and counts its frames).
    runTask(player.seek(1.0, MediaPlayer::SeekMode::absolute));
    ASSERT_TRUE(waitUntil([&] { return player.position() && *player.position() > 0.9 && !player.buffering(); }, 20s));
    QImage frame;
    // 320x240 in 640x360: the picture is 480 wide in the middle, black bars of 80 on either side.
    ASSERT_TRUE(waitUntil(
        [&] {
            frame = view->frame();
            return !frame.isNull() && frame.size() == first.size() && frame != first &&
                   !isBlack(frame.pixel(frame.width() / 2, frame.height() / 2));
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

// A badge over the picture, as the station puts its badges, pill and toast over the received picture: the
// display shows it over a playing picture, and its repaint redraws its own rectangle of the window, not the
// whole window again (which, with the picture composed into the window, the display's software rasteriser
// would pay for with every change of a badge or the camera monitor).
TEST(VideoViewTest, AWidgetOverThePictureIsOnTheDisplayAndItsRepaintDrawsOnlyItsRectangle) {
    // What the display shows and draws, with no window of a test beside it over this one.
    RUN_ON_PRIVATE_DISPLAY();
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.ts");
    testing::makeTransportStream(clip, 3.0);

    MediaPlayerOptions options;
    options.mpvOptions = {{"ao", "null"}, {"osd-level", "0"}, {"loop-file", "inf"}};
    MediaPlayer player(options);
    PlayerEvents events(player);
    QWidget window;
    window.resize(640, 360);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new VideoView(player, &window);
    layout->addWidget(view);
    auto* badge = new QWidget(&window);
    badge->setAutoFillBackground(true);
    QPalette orange = badge->palette();
    orange.setColor(QPalette::Window, QColor(0xff, 0x8c, 0x00));
    badge->setPalette(orange);
    badge->setGeometry(16, 16, 120, 28);
    window.show();
    badge->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(waitUntil([&] { return view->isRendering(); }));

    runTask(player.open(QUrl::fromLocalFile(clip), {}, {{"pause", "yes"}}));
    ASSERT_TRUE(waitUntil(
        [&] {
            const QImage frame = view->frame();
            return !frame.isNull() && !isBlack(frame.pixel(frame.width() / 2, frame.height() / 2));
        },
        20s));

    DamageWatch damage(window.winId());
    ASSERT_TRUE(damage.ok());
    const QRect badgeArea(badge->geometry().topLeft() * window.devicePixelRatio(),
                          badge->size() * window.devicePixelRatio());
    // A picture libmpv sends meanwhile draws the whole view; of three repaints, one without a picture is enough.
    std::vector<QRect> drawn;
    bool onlyTheBadge = false;
    for (int attempt = 0; attempt < 3 && !onlyTheBadge; ++attempt) {
        badge->repaint();
        // What the repaint drew reaches the display now or, where Qt composes the window through OpenGL, with
        // the next swap of its buffers.
        drawn.clear();
        waitUntil([&] {
            const std::vector<QRect> more = damage.rectangles();
            drawn.insert(drawn.end(), more.begin(), more.end());
            return !drawn.empty();
        });
        onlyTheBadge = !drawn.empty() && std::all_of(drawn.begin(), drawn.end(),
                                                     [&](const QRect& rect) { return badgeArea.contains(rect); });
    }
    EXPECT_TRUE(onlyTheBadge) << "drawn: " << (drawn.empty() ? 0 : drawn.front().width()) << "x"
                              << (drawn.empty() ? 0 : drawn.front().height()) << " in " << drawn.size()
                              << " rectangles";

    // Playing: the display shows the badge over a moving picture.
    runTask(player.play());
    const double from = player.position().value_or(0);
    ASSERT_TRUE(waitUntil([&] { return player.position().value_or(0) > from + 0.5; }, 20s));
    const QImage shown = window.screen()->grabWindow(window.winId()).toImage();
    shown.save(testing::artefactPath("player_video_view_badge.png"));
    const double sx = shown.width() / 640.0;
    const QRgb onBadge = shown.pixel(int(76 * sx), int(30 * sx));
    EXPECT_EQ(QColor(onBadge), QColor(0xff, 0x8c, 0x00));
    EXPECT_FALSE(isBlack(shown.pixel(int(320 * sx), int(180 * sx))));
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
}

}  // namespace
}  // namespace telvor
