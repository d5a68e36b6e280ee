// The station screen receiving the fake board's air, driven by the mouse: the latency pill shows the scan's
// reading, the capture button saves the received picture, the record button records the board's stream and
// stops it, and the receive-port switch moves the board's receiver to RX2; a repeater whose segments go
// missing shows on the badge and in the message toast.
#include "receive_fixtures.h"

#include "core/environment.h"
#include "dvb/broadcast_data_relay.h"
#include "media/capture_input.h"
#include "media/stream_recorder.h"
#include "station/media_viewport.h"
#include "station/station_screen.h"

#include "support/fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/widget_helpers.h"

#include <QFontMetrics>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

class ReceiveScreen : public ReceiveFixture {};

TEST_F(ReceiveScreen, ThePillTheCaptureTheRecordingAndThePortSwitchWorkFromTheScreen) {
    ASSERT_TRUE(startBoard());
    board_.rxStatus["rf_port_select"] = true;
    useBoard({{"latencyTools", QVariant(true)},
              {"callsign", QVariant("DL1ABC")},
              {"videoDevice", QVariant("telvor-test:320x240")}});
    const ScopedEnvironment testCamera(testCaptureVariable, "1");

    StationScreenOptions screenOptions;
    // The received picture is the player's; this test looks at the controls around it.
    screenOptions.makeVideoView = [](MediaPlayer&, QWidget* parent) { return new QWidget(parent); };
    auto o = options();
    o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
        co_return std::vector<CaptureDevice>{{"telvor-test:320x240", "Test pattern 320x240"}};
    };
    auto screen = std::make_unique<StationScreen>(std::move(o), std::move(screenOptions));
    screen->resize(1280, 720);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    StationController& station = screen->controller();
    const StationRecord& r = station.record();
    station.initState();
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));

    BroadcastDataRelay relay([](const DvbUdpRelayException&) {}, true);
    runTask(relay.start(board_.udpUrl()));
    Program ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), stampedTsToUdp(relay.encoderOutput(), 120));
    relay.encoderStarted(ffmpeg.process.processId());

    // The pill reads the stamp of the received picture.
    LatencyPill* pill = screen->viewport()->latencyPill();
    ASSERT_TRUE(waitUntil([&] { return pill->isVisibleTo(screen.get()) && !pill->text().isEmpty(); }, 40s))
        << r.message.value_or("");
    EXPECT_TRUE(r.rxLatencyMs.has_value());
    // The whole readout fits its pill, as the pill draws it (bold, 20 px, 12 px either side).
    QFont pillFont = pill->font();
    pillFont.setPixelSize(20);
    pillFont.setBold(true);
    EXPECT_TRUE(waitUntil([&] { return pill->text().contains("Buf "); }));
    EXPECT_EQ(QFontMetrics(pillFont).elidedText(pill->text(), Qt::ElideRight, pill->width() - 24).toStdString(),
              pill->text().toStdString());

    // Capture: a PNG of the received picture in Pictures.
    auto* capture = findNamed<QToolButton>(screen.get(), "capture-button");
    ASSERT_TRUE(capture->isEnabled());
    QTest::mouseClick(capture, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QDir(pictures()).entryList({"TELVOR *.png"}).size() == 1; }, 20s))
        << r.message.value_or("");

    // Record, then stop: one file in Videos and the message that names it.
    auto* record = findNamed<QToolButton>(screen.get(), "record-button");
    QTest::mouseClick(record, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return r.recordingTimer != nullptr; }, 20s)) << r.message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return record->toolTip().startsWith("Stop recording ("); }, 20s))
        << record->toolTip().toStdString();
    ASSERT_FALSE(r.recorder->partFiles().empty());
    const QString part = r.recorder->partFiles().front();
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(part).size() > 20000; }, 40s)) << QFileInfo(part).size();
    screen->grab().save(artefactPath("receive-screen-recording.png"));
    QTest::mouseClick(record, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return r.message && r.message->starts_with("Recording saved to "); }, 20s))
        << r.message.value_or("");
    EXPECT_EQ(QDir(videos()).entryList({"TELVOR *.mkv"}).size(), 1);
    // The screen is rebuilt after the recorder's message: the button follows on its next turn.
    EXPECT_TRUE(waitUntil([&] { return record->toolTip() == "Record the received stream to Videos"; }, 20s))
        << record->toolTip().toStdString();
    // The line only informs: it leaves the picture by itself.
    auto* toast = findNamed<QWidget>(screen.get(), "message-toast");
    EXPECT_TRUE(waitUntil([&] { return toast->isVisibleTo(screen.get()); }));
    saveScreenshot(screen.get(), "receive-screen-recording-saved");
    EXPECT_TRUE(waitUntil([&] { return !toast->isVisibleTo(screen.get()); }, 30s)) << r.message.value_or("");

    // The port switch over the video: RX1 current, RX2 offered; a click moves the board's receiver.
    auto* rx2 = findNamed<QToolButton>(screen.get(), "rx-port-2");
    ASSERT_TRUE(waitUntil([&] { return rx2->isVisibleTo(screen.get()) && rx2->isEnabled(); }));
    EXPECT_FALSE(findNamed<QToolButton>(screen.get(), "rx-port-1")->isEnabled());
    QTest::mouseClick(rx2, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return r.settings.dvbtRx.rfPort() == 2 && !r.pendingRxPort; }, 10s))
        << r.message.value_or("");
    ASSERT_FALSE(board_.rxConfigs.empty());
    EXPECT_EQ(board_.rxConfigs.back().value("rf_port", 0), 2);
    EXPECT_TRUE(
        waitUntil([&] { return !rx2->isEnabled() && findNamed<QToolButton>(screen.get(), "rx-port-1")->isEnabled(); }));
    screen->grab().save(artefactPath("receive-screen-rx2.png"));

    const SharedResult<> shutdown = station.beginShutdown();
    EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
    screen.reset();
}

// A repeater that serves its playlist but none of its segments, seen on the screen: the badge leaves the
// playing state and the toast says why; dismissed with the mouse it stays away through the reconnects, and
// the badge is the playing one again once the segments are back.
TEST_F(ReceiveScreen, AStalledRepeaterShowsOnTheBadgeAndInOneMessageUntilThePictureMoves) {
    NginxRtmp repeater;
    Program publisher;
    publisher.start(installedProgram("ffmpeg"), stampedToRtmp(repeater.url("telvor"), 300));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(repeater.playlist("telvor")); }, 30s));
    const ScopedRepeaterEndpoints endpoints(repeater.rtmpServer().toStdString(),
                                            repeater.playlistUrl("telvor").toStdString());
    writePreferences({{"callsign", QVariant("DL1ABC")}});

    StationScreenOptions screenOptions;
    screenOptions.makeVideoView = [](MediaPlayer&, QWidget* parent) { return new QWidget(parent); };
    auto screen = std::make_unique<StationScreen>(options(), std::move(screenOptions));
    screen->resize(1280, 720);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    StationController& station = screen->controller();
    const StationRecord& r = station.record();
    station.initState();
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));
    StationBadge* badge = screen->viewport()->receiveBadge();
    ASSERT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 1.0; }, 30s))
        << r.message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return badge->text() == "HLS DOWNLINK"; })) << badge->text().toStdString();
    auto* toast = findNamed<QWidget>(screen.get(), "message-toast");
    EXPECT_FALSE(toast->isVisibleTo(screen.get()));
    saveScreenshot(screen.get(), "receive-screen-repeater-playing");

    repeater.dropSegments(true);
    ASSERT_TRUE(waitUntil([&] { return toast->isVisibleTo(screen.get()); }, 60s)) << badge->text().toStdString();
    EXPECT_EQ(findNamed<QLabel>(toast, "message-text")->text(),
              "Video from the repeater stopped arriving. Reconnecting.");
    EXPECT_NE(badge->text(), "HLS DOWNLINK");
    EXPECT_EQ(badge->color(), stationAmber);
    saveScreenshot(screen.get(), "receive-screen-repeater-stalled");
    QTest::mouseClick(findNamed<QToolButton>(toast, "message-dismiss"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !toast->isVisibleTo(screen.get()); }));
    const int attempts = r.reconnectAttempts;
    ASSERT_TRUE(waitUntil([&] { return r.reconnectAttempts > attempts && !r.reconnecting; }, 90s));
    EXPECT_FALSE(toast->isVisibleTo(screen.get())) << r.message.value_or("");
    EXPECT_NE(badge->text(), "HLS DOWNLINK");
    saveScreenshot(screen.get(), "receive-screen-repeater-stalled-dismissed");

    repeater.dropSegments(false);
    EXPECT_TRUE(waitUntil([&] { return badge->text() == "HLS DOWNLINK" && badge->color() == stationAccent; }, 90s))
        << badge->text().toStdString();
    EXPECT_FALSE(toast->isVisibleTo(screen.get())) << r.message.value_or("");
    saveScreenshot(screen.get(), "receive-screen-repeater-playing-again");

    const SharedResult<> shutdown = station.beginShutdown();
    EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
    screen.reset();
}

}  // namespace
