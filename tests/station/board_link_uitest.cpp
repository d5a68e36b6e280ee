// The board connection while the settings are applied against the fake board: a slow read of an older round
// that comes back after a newer one, the board keyed meanwhile, the release that must reach the board that was
// keyed, and the settings button that waits for a round to end.
#include "transmit_rig.h"

#include "support/widget_helpers.h"

#include <QToolButton>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kOtherBoardUuid = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

class BoardLinkRounds : public ::testing::Test, public TransmitRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(startBoard(false));
        writeSettings();
        // A second board on 8087 at another address, with its own uuid and no pairing: its description is
        // held until the test lets it go.
        other.identity.uuid = kOtherBoardUuid;
        ASSERT_TRUE(other.listenOnTestLoopback(8087));
        other.handle("/device.json", [this](const fake::Request&) {
            fake::Reply reply = fake::Reply::json(200, other.description());
            reply.holdUntil = [this] { return letGo; };
            if (refuse) reply.status = 503;
            return reply;
        });
    }
    void TearDown() override {
        letGo = true;
        end(station);
    }

    // Keyed on the paired board by the station's own arming, with the control held.
    void keyUp() {
        record(*station).pttPressed = true;
        record(*station).pttHold = station->now();
        runTask(station->startDvbTransmission());
        ASSERT_TRUE(record(*station).txHeartbeats.any());
        ASSERT_TRUE(waitUntil([&] { return board.tx.onAir && board.tx.heartbeats >= 1; }, 10s));
    }

    // The release after a hold past the latch limit; true once the stop reached the paired board.
    bool releaseReachesThePairedBoard() {
        clock->advance(std::chrono::seconds(1));
        station->dvbPttUp();
        return waitUntil([&] { return stops() >= 1 && !board.tx.onAir; }, 10s);
    }

    fake::FakeBoard other;
    bool letGo = false;
    bool refuse = false;
    std::unique_ptr<StationController> station;
};

TEST_F(BoardLinkRounds, AnOlderRoundsReadThatFailsLateLeavesTheNewerBoardKeyedAliveAndStoppable) {
    station = start();
    StationRecord& r = record(*station);
    ASSERT_TRUE(r.dvbDevice && r.boardMonitor);

    // First round: a host that takes the request and does not answer yet.
    r.settings.dvbtHost = other.host().toStdString();
    bool firstDone = false;
    startTask(station->reloadDvbDevice(), firstDone);
    ASSERT_TRUE(waitUntil([&] { return other.requestCount("/device.json") == 1; }));
    // Second round: the paired board again, read and paired at once.
    r.settings.dvbtHost = board.host().toStdString();
    runTask(station->reloadDvbDevice());
    ASSERT_TRUE(r.dvbDevice && r.dvbDevice->uuid() == board.identity.uuid);
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));
    keyUp();

    // The first round's read ends in a failure, as its time-out would.
    refuse = true;
    letGo = true;
    ASSERT_TRUE(waitUntil([&] { return firstDone; }, 10s));
    ASSERT_TRUE(r.dvbDevice.has_value());
    EXPECT_EQ(r.dvbDevice->uuid(), board.identity.uuid);
    EXPECT_TRUE(r.boardPairing.has_value());
    EXPECT_TRUE(r.boardMonitor);
    EXPECT_EQ(r.message, std::nullopt);
    // The board is kept alive as before, and the release takes it off the air.
    const int beats = board.tx.heartbeats;
    EXPECT_TRUE(waitUntil([&] { return board.tx.heartbeats >= beats + 2; }, 10s));
    EXPECT_TRUE(releaseReachesThePairedBoard());
    EXPECT_EQ(other.requestCount("/api/tx/stop"), 0);
}

TEST_F(BoardLinkRounds, TheReleaseReachesTheKeyedBoardWhenTheConfiguredOneWasReplacedMeanwhile) {
    // The round's dialog names the other board; its read is slow, and the operator keys up on the paired board
    // (still the loaded one) before it comes back.
    auto o = options();
    o.showSettingsDialog = [this](StationController& s) -> QCoro::Task<> {
        record(s).settings.dvbtHost = other.host().toStdString();
        record(s).settings.dvbtUuid = kOtherBoardUuid;
        co_return;
    };
    station = start(std::move(o));
    StationRecord& r = record(*station);
    bool roundDone = false;
    startTask(station->editSettings(), roundDone);
    ASSERT_TRUE(waitUntil([&] { return other.requestCount("/device.json") == 1; }));
    keyUp();

    letGo = true;
    ASSERT_TRUE(waitUntil([&] { return r.dvbDevice && r.dvbDevice->uuid() == kOtherBoardUuid; }, 10s));
    // Another board: no keep-alive goes to the keyed one any more, so it leaves the air at its dead-man at the
    // latest; the release still stops it at once.
    EXPECT_FALSE(r.txHeartbeats.any());
    EXPECT_TRUE(releaseReachesThePairedBoard());
    EXPECT_EQ(other.requestCount("/api/tx/stop"), 0);
    EXPECT_TRUE(waitUntil([&] { return roundDone; }, 20s));
}

TEST_F(BoardLinkRounds, TheSettingsButtonWaitsUntilTheRoundHasRunAllItsSteps) {
    int opened = 0;
    auto o = options();
    o.showSettingsDialog = [this, &opened](StationController& s) -> QCoro::Task<> {
        ++opened;
        record(s).settings.dvbtHost = other.host().toStdString();
        record(s).settings.dvbtUuid = kOtherBoardUuid;
        co_return;
    };
    std::unique_ptr<StationScreen> screen = startScreen(std::move(o));
    const StationRecord& r = screen->controller().record();
    auto* button = findNamed<QToolButton>(screen.get(), "settings-button");
    ASSERT_TRUE(button->isEnabled());

    // The dialog closes at once; the round goes on reading the other board, and the button waits for it.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return other.requestCount("/device.json") == 1; }));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(waitUntil([&] { return !findNamed<QToolButton>(screen.get(), "settings-button")->isEnabled(); }));
    saveScreenshot(screen.get(), "station-settings-round-running");
    QTest::mouseClick(findNamed<QToolButton>(screen.get(), "settings-button"), Qt::LeftButton);
    // A round asked for by other means meanwhile does not open a second dialog either.
    runTask(screen->controller().editSettings());
    EXPECT_EQ(opened, 1);

    letGo = true;
    ASSERT_TRUE(waitUntil([&] { return !r.editingSettings; }, 20s));
    EXPECT_TRUE(r.dvbDevice && r.dvbDevice->uuid() == kOtherBoardUuid);
    EXPECT_TRUE(waitUntil([&] { return findNamed<QToolButton>(screen.get(), "settings-button")->isEnabled(); }));
    QTest::mouseClick(findNamed<QToolButton>(screen.get(), "settings-button"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return opened == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !r.editingSettings; }, 20s));
    end(screen);
}

}  // namespace
