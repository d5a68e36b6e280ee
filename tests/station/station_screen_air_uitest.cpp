// The station screen on the air, driven by the mouse: DVB over UDP into the fake board, whose received transport
// stream FFmpeg decodes back, with real FFmpeg encoding the test camera. The camera turned off and on again
// while on the air (a real FFmpeg reads the camera relay throughout, and the transmission never ends), a
// slideshow and a video insert on the air, and a text on video drawn on the card and carried as a broadcast-data
// message in the transport stream.
#include "transmit_rig.h"

#include "dvb/broadcast_data_decoder.h"
#include "media/broadcast_media.h"
#include "media/camera_feed.h"
#include "station/ptt_button.h"
#include "station/video_text_dialog.h"
#include "widgets/station_theme.h"

#include "support/picture_bytes.h"
#include "support/ffmpeg_sources.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// A colour is dark when its strongest channel is below 32, so all three have to be low: (31, 31,
// 31) passes, while (0, 0, 32) does not.
bool dark(const QColor& c) { return std::max({c.red(), c.green(), c.blue()}) < 32; }

// Lists sampled colours for a failure text, thinned by a step of a twelfth of the range: 30
// colours from 0 give step 2 and 15 names, the last colour (index 29) not among them. The lower
// bound of 1 keeps the loop from standing still when fewer than 12 are left.
std::string describe(const std::vector<QColor>& colours, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < colours.size(); i += std::max<std::size_t>(1, (colours.size() - from) / 12))
        text += colours[i].name().toStdString() + " ";
    return text;
}

// Joins the test case with the rig, which brings the fake board, the slide clock and the working
// directory. A test calls startOnBoard(), then keyUp(), then release(). The screen, a member of
// the derived class, is destroyed before the rig it works against.
class OnAirScreen : public ::testing::Test, public TransmitRig {
protected:
    void SetUp() override {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) applyStationTheme(*app);
    }
    // GoogleTest runs this after a fatal assertion in the body too, so a test that stops before
    // release() still has its screen ended.
    void TearDown() override { end(screen); }

    // The board runs and the settings are written before the screen is made, because its station
    // starts from both; `extra` adds a test's own preferences.
    void startOnBoard(std::vector<PreferenceWrite> extra = {}) {
        ASSERT_TRUE(startBoard());
        writeSettings(std::move(extra));
        screen = startScreen(options());
        // Counts the falls from streaming to another state as the `changed` signal shows them. The
        // states no, yes, yes, no add one; the start adds none, because wasStreaming_ begins
        // false. An intended release is counted as well.
        QObject::connect(&screen->controller(), &StationController::changed, [this] {
            const bool now = streaming();
            if (wasStreaming_ && !now) ++leftTheAir;
            wasStreaming_ = now;
        });
    }

    const StationRecord& r() const { return screen->controller().record(); }
    QToolButton* button(const QString& name) { return findNamed<QToolButton>(screen.get(), name); }
    bool streaming() const { return r().ptt && r().ptt->state() == Connection::streaming; }

    // A tap on the push-to-talk control latches the transmission (the operator's hands are then free for the
    // other controls); release() taps it again.
    void keyUp() {
        // Kept for release(), which taps the same control and so needs a keyUp() before it.
        hold_ = screen->pttControl()->holdControl();
        ASSERT_TRUE(waitUntil([&] { return hold_->controlEnabled(); }, 30s));
        QTest::mouseClick(hold_, Qt::LeftButton, {}, hold_->rect().center());
        // The latch is set within the click itself, so it is tested without a wait; reaching the
        // air takes longer.
        ASSERT_TRUE(r().pttLatched);
        ASSERT_TRUE(waitUntil([&] { return streaming(); }, 60s)) << r().message.value_or("");
        // The streaming state alone does not show that anything arrived, so the board's own
        // datagram count has to pass 200 too.
        ASSERT_TRUE(waitUntil([&] { return board.udpDatagrams() > 200; }, 30s));
    }
    void release() {
        QTest::mouseClick(hold_, Qt::LeftButton, {}, hold_->rect().center());
        // Idle alone is not the end: the encoder can still be draining then, so the publisher must
        // have stopped as well.
        ASSERT_TRUE(waitUntil([&] { return r().ptt->state() == Connection::idle && !r().publisher->running(); }, 60s))
            << "state " << r().ptt->state().name() << " pressed " << r().pttPressed << " latched " << r().pttLatched
            << " publisher running " << r().publisher->running() << " " << r().message.value_or("");
    }

    void shot(const QString& name) {
        QCoreApplication::processEvents();
        screen->grab().save(artefactPath(name + ".png"));
    }

    std::unique_ptr<StationScreen> screen;
    int leftTheAir = 0;

private:
    DvbPttControl* hold_ = nullptr;
    bool wasStreaming_ = false;
};

TEST_F(OnAirScreen, TheCameraTurnedOffAndOnAgainSendsBlackThenTheCameraWithoutBreakingTheRelayOrTheAir) {
    // With the camera off the card shows the callsign in the middle: the picture is looked at above it.
    const QPointF kAboveTheMiddle(0.5, 0.12);
    startOnBoard();
    // Opened before the key-up and kept to the end, so that one reader spans both camera swaps.
    RelayReader reader(*r().cameraFeed->relayUri());
    ASSERT_TRUE(reader.more(10)) << "the relay gives no frames";
    keyUp();
    const std::vector<QColor> camera = morePictures(10, kAboveTheMiddle);
    ASSERT_GE(camera.size(), 10u);
    EXPECT_FALSE(dark(camera.back())) << describe(camera, 0);

    QTest::mouseClick(button("camera-toggle"), Qt::LeftButton);
    // The switching flag has to fall as well: the button is disabled while it is set, and the
    // second click below would have no effect.
    ASSERT_TRUE(waitUntil([&] { return !r().cameraOn && r().cameraFeed->blankLive() && !r().cameraSwitching; }, 30s))
        << r().message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return reader.last() < 8; }, 10s)) << "the relay is not black: " << reader.last();
    const std::vector<QColor> off = morePictures(20, kAboveTheMiddle, 1.0 / 16, dark);
    ASSERT_GE(off.size(), 20u);
    // The last sample is the one judged, since the first ones may still show the camera from
    // before the swap.
    EXPECT_TRUE(dark(off.back())) << "the board does not receive black: " << describe(off, 0);
    EXPECT_EQ(button("camera-toggle")->toolTip(), "Enable camera");
    shot("station-on-air-camera-off");
    EXPECT_FALSE(lastReceivedPicture("station-on-air-camera-off-received").isNull());

    QTest::mouseClick(button("camera-toggle"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return r().cameraOn && !r().cameraFeed->blankLive() && !r().cameraSwitching; }, 30s))
        << r().message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return reader.last() > 30; }, 10s));
    const std::vector<QColor> on =
        morePictures(20, kAboveTheMiddle, 1.0 / 16, [](const QColor& c) { return !dark(c); });
    ASSERT_GE(on.size(), 20u);
    EXPECT_FALSE(dark(on.back())) << "the camera is not back on the air: " << describe(on, 0);
    shot("station-on-air-camera-on");

    // A process still running could be one that waits for data, so ten further frames are asked
    // for as well.
    EXPECT_TRUE(reader.running()) << "the relay broke";
    ASSERT_TRUE(reader.more(10));
    // Read before release(), which adds one to the count itself.
    EXPECT_EQ(leftTheAir, 0);
    EXPECT_TRUE(streaming());
    EXPECT_FALSE(r().message.has_value()) << *r().message;
    release();
}

TEST_F(OnAirScreen, ASlideshowIsWhatTheBoardReceivesSlideBySlide) {
    startOnBoard();
    QStringList paths;
    for (const QColor& colour : {QColor(220, 20, 20), QColor(20, 40, 220)}) {
        // The number is the count of paths so far: slide-0.png is red, slide-1.png blue. The file
        // is closed at the end of each round, so its bytes are written out before the dialog picks
        // it.
        QFile file(dir_.filePath(QStringLiteral("slide-%1.png").arg(paths.size())));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(telvor::testing::solidPng(colour));
        paths << file.fileName();
    }
    QTest::mouseClick(button("slides-button"), Qt::LeftButton);
    pickInFileDialog(paths);
    ASSERT_TRUE(waitUntil([&] { return r().media->slides().size() == 2; }, 20s)) << r().message.value_or("");

    keyUp();
    const std::vector<QColor> first =
        morePictures(20, {0.5, 0.5}, 1.0 / 16, [](const QColor& c) { return colourNear(c, QColor(220, 20, 20)); });
    ASSERT_GE(first.size(), 20u);
    EXPECT_TRUE(colourNear(first.back(), QColor(220, 20, 20))) << describe(first, 0);
    shot("station-on-air-slides");
    EXPECT_FALSE(lastReceivedPicture("station-on-air-slides-received").isNull());

    // The next slide after five seconds on the slide clock.
    clock->advance(5s);
    ASSERT_TRUE(waitUntil([&] { return r().media->currentSlide() == 1; }, 10s));
    const std::vector<QColor> second =
        morePictures(20, {0.5, 0.5}, 1.0 / 16, [](const QColor& c) { return colourNear(c, QColor(20, 40, 220)); });
    ASSERT_GE(second.size(), 20u);
    EXPECT_TRUE(colourNear(second.back(), QColor(20, 40, 220))) << describe(second, 0);
    release();
    // The one fall is the release; a slide change that interrupted the transmission would make it
    // two.
    EXPECT_EQ(leftTheAir, 1);
}

TEST_F(OnAirScreen, AVideoInsertWaitsForTheKeyUpAndIsThenWhatTheBoardReceives) {
    startOnBoard();
    const QString clip = dir_.filePath("net intro.mkv");
    // Four seconds at 25 pictures a second, so 100 pictures of one colour: 0x20a040 is the (0x20,
    // 0xa0, 0x40) looked for below.
    makeMediaFile(clip, {"-f", "lavfi", "-i", "color=c=0x20a040:size=320x240:rate=25", "-t", "4", "-c:v", "mjpeg"});
    QTest::mouseClick(button("video-button"), Qt::LeftButton);
    pickInFileDialog({clip});
    ASSERT_TRUE(waitUntil([&] { return r().media->videoPath() == std::optional<QString>(clip); }));
    EXPECT_FALSE(r().media->videoPlaying());

    keyUp();
    EXPECT_TRUE(waitUntil([&] { return r().media->videoPlaying(); }, 30s)) << r().message.value_or("");
    // However late the clip comes on a loaded machine, the board gets ten of its pictures at least.
    const std::vector<QColor> pictures = morePictures(
        30, {0.5, 0.5}, 1.0 / 16, [](const QColor& c) { return colourNear(c, QColor(0x20, 0xa0, 0x40)); }, 10);
    ASSERT_GE(pictures.size(), 30u);
    const auto clipPictures = std::count_if(pictures.begin(), pictures.end(),
                                            [](const QColor& c) { return colourNear(c, QColor(0x20, 0xa0, 0x40)); });
    // Samples taken before the clip began may show something else, so ten of the 30 or more have
    // to match, and the last one too.
    EXPECT_GE(clipPictures, 10) << describe(pictures, 0);
    EXPECT_TRUE(colourNear(pictures.back(), QColor(0x20, 0xa0, 0x40))) << describe(pictures, 0);
    shot("station-on-air-video");
    EXPECT_FALSE(lastReceivedPicture("station-on-air-video-received").isNull());
    release();
    // Chosen still: it plays again at the next key-up.
    EXPECT_EQ(r().media->videoPath(), std::optional<QString>(clip));
    EXPECT_TRUE(waitUntil([&] { return !r().media->videoPlaying(); }, 10s));
}

TEST_F(OnAirScreen, ATextOnVideoIsDrawnOnTheCardAndCarriedInTheTransportStream) {
    startOnBoard();
    ASSERT_TRUE(videoTextDataPossible(r().settings)) << "the rig's channel has no room for broadcast data";
    keyUp();
    const std::vector<QColor> before = morePictures(10, {0.5, 0.5}, 1.0 / 64);
    ASSERT_GE(before.size(), 10u);
    // Without this the white found later would not prove that the text was drawn.
    ASSERT_FALSE(colourNear(before.back(), Qt::white)) << "the camera's middle is white already";

    // Full blocks, so that the card's text fills the middle of the picture.
    const QString text = QString::fromUtf8("█████████");
    QTest::mouseClick(button("video-text-button"), Qt::LeftButton);
    auto* dialog = waitForModal<VideoTextDialog>();
    ASSERT_NE(dialog, nullptr);
    auto* field = findNamed<QLineEdit>(dialog, "video-text-field");
    // With the whole field selected, the first character typed replaces what the field held.
    field->selectAll();
    // The block character has no Qt key code, so each event carries it as text under Key_unknown.
    // It fits in one QChar, which is why going through the string by QChar sends whole characters.
    for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    QTest::mouseClick(findNamed<QPushButton>(dialog, "video-text-show"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return r().shownVideoText == text.toStdString(); }, 10s)) << r().message.value_or("");
    EXPECT_TRUE(r().broadcastMessage.has_value());

    const std::vector<QColor> during =
        morePictures(20, {0.5, 0.5}, 1.0 / 64, [](const QColor& c) { return colourNear(c, Qt::white, 60); });
    ASSERT_GE(during.size(), 20u);
    EXPECT_TRUE(colourNear(during.back(), Qt::white, 60)) << "no text on the video: " << describe(during, 0);
    shot("station-on-air-video-text");
    EXPECT_FALSE(lastReceivedPicture("station-on-air-video-text-received").isNull());

    std::vector<std::string> messages;
    BroadcastDataDecoder decoder([&](const BroadcastMessage& m) { messages.push_back(m.text()); }, [] {});
    // What the board received is decoded in one go; the messages are read right after add()
    // returns, without a wait.
    decoder.add(board.udpStream());
    ASSERT_FALSE(messages.empty()) << "no broadcast-data message in the transport stream";
    EXPECT_EQ(messages.front(), text.toStdString());
    release();
}

}  // namespace
