// The application lifecycle's release of a held DVB transmission against the fake board: which states end it
// (the board gets its stop), and which leave a latched one on the air.
#include "transmit_rig.h"

#include "core/app_log.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

struct ReleaseCase {
    const char* name;
    AppLifecycle state;
    bool latched;
    bool releases;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class LifecycleRelease : public ::testing::TestWithParam<ReleaseCase>, public TransmitRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(startBoard(false));
        writeSettings();
    }
    void TearDown() override { end(station); }

    std::unique_ptr<StationController> station;
};

TEST_P(LifecycleRelease, AwayStatesEndAHeldTransmissionOnTheBoardAndOnlyPausedEndsALatchedOne) {
    const ReleaseCase& c = GetParam();
    QTemporaryDir folder;
    AppLogOptions logOptions;
    logOptions.folder = folder.path();
    logOptions.pendingLimit = 100000;
    AppLogFile log(logOptions);
    const ScopedAppLog scoped(log);
    station = start();
    StationRecord& r = record(*station);
    // Keyed by the station's own arming, the control held (or latched by a short tap).
    r.pttPressed = true;
    r.pttLatched = c.latched;
    runTask(station->startDvbTransmission());
    ASSERT_TRUE(waitUntil([&] { return board.tx.onAir && board.tx.heartbeats >= 1; }, 10s));

    station->didChangeAppLifecycleState(c.state);
    EXPECT_EQ(r.lifecycleState, c.state);
    EXPECT_EQ(r.pttPressed, !c.releases);
    // Nobody let go of the control: the log says what ended the transmission.
    int released = 0;
    for (const std::string& line : log.pendingLines()) {
        if (line.find(c.state == AppLifecycle::paused
                          ? "[ptt] released: the station is suspended"
                          : "[ptt] released: the station is in the background") != std::string::npos) {
            ++released;
        }
    }
    EXPECT_EQ(released, c.releases ? 1 : 0);
    if (c.releases) {
        EXPECT_TRUE(waitUntil([&] { return stops() == 1 && !board.tx.onAir; }, 10s));
        EXPECT_FALSE(r.txHeartbeats.any());
        EXPECT_FALSE(r.dvbTxActive);
        EXPECT_FALSE(r.pttLatched);
    } else {
        // Still on the air and kept alive.
        const int beats = board.tx.heartbeats;
        EXPECT_TRUE(waitUntil([&] { return board.tx.heartbeats >= beats + 2; }, 10s));
        EXPECT_EQ(stops(), 0);
        EXPECT_TRUE(r.dvbTxActive);
    }
}

INSTANTIATE_TEST_SUITE_P(States, LifecycleRelease,
                         ::testing::Values(ReleaseCase{"FocusElsewhere", AppLifecycle::inactive, false, true},
                                           ReleaseCase{"Hidden", AppLifecycle::hidden, false, true},
                                           ReleaseCase{"PausedWhileLatched", AppLifecycle::paused, true, true},
                                           ReleaseCase{"FocusElsewhereWhileLatched", AppLifecycle::inactive, true,
                                                       false},
                                           ReleaseCase{"HiddenWhileLatched", AppLifecycle::hidden, true, false},
                                           ReleaseCase{"ResumedKeepsIt", AppLifecycle::resumed, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
