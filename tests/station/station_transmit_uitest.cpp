// The station's board side of a DVB transmission against the fake board: arming and its refusals, heartbeats and
// the pairing they can lose, the transmitter-status poll with the board leaving the air by itself, disarming,
// stops that fail and are sent again, stop checks that run out, the last-transmission record, and a release while
// the board is still being armed. Over UDP the publisher starts beside the arming; these cases look only at what
// reaches the board, and whole transmissions with FFmpeg are in station_air_uitest.cpp.
#include "transmit_rig.h"

#include "core/app_log.h"
#include "core/operator_texts.h"
#include "dvb/dvb_tx_heartbeat.h"
#include "media/desktop_publisher.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

class BoardSide : public ::testing::Test, public TransmitRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(startBoard(false));
        writeSettings({{"dvbtShowTxSummary", QVariant(true)}});
    }
    void TearDown() override { end(station); }

    // Armed by the station's own arming with the control held, and seen on air by one poll.
    void armAndSeeOnAir() {
        station = start();
        record(*station).pttPressed = true;
        runTask(station->startDvbTransmission());
        ASSERT_TRUE(record(*station).dvbTxActive);
        ASSERT_TRUE(record(*station).txHeartbeats.any());
        ASSERT_TRUE(waitUntil([&] { return record(*station).boardOnAir; }, 10s));
    }

    // A press whose start request the board holds with `outcome` until `answer` (a stalled one never comes),
    // released once the request is in; returns when the release's stop, sent before the outcome, has come.
    void releaseDuringTheStart(fake::Reply outcome, const bool& answer) {
        if (!outcome.stall) outcome.holdUntil = [&answer] { return answer; };
        board.scriptOnce("/api/tx/start", outcome);
        station->pressDvbPtt();
        ASSERT_TRUE(waitUntil([&] { return starts() == 1; }, 30s));
        clock->advance(1s);
        station->dvbPttUp();
        ASSERT_TRUE(waitUntil([&] { return stops() == 1; }, 10s));
    }

    std::unique_ptr<StationController> station;
};

TEST_F(BoardSide, ArmingPostsTheChannelAndKeepsTheBoardAliveUntilTheStopWhichIsThenConfirmed) {
    armAndSeeOnAir();
    const fake::Json start = board.requests("/api/tx/start").back().json().value();
    EXPECT_EQ(start["callsign"], "TE5T");
    EXPECT_EQ(start["source"], "udp");
    EXPECT_EQ(start["freq_mhz"], 435.25);
    EXPECT_TRUE(waitUntil([&] { return board.tx.heartbeats >= 3; }, 10s));
    // The station's own stop: posted once, no message, and confirmed by the next poll.
    runTask(station->stopDvbTransmission());
    EXPECT_EQ(stops(), 1);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_FALSE(record(*station).dvbTxActive);
    EXPECT_EQ(record(*station).message, std::nullopt);
    const int beats = board.tx.heartbeats;
    EXPECT_TRUE(waitUntil([&] { return !record(*station).txStopCheck.has_value(); }, 10s));
    spinFor(600ms);
    EXPECT_EQ(board.tx.heartbeats, beats);
}

struct LeftAirCase {
    const char* name;
    std::string unkeyReason;
    int tripped;
    int maxTxSec;
    std::optional<std::string> message;
    // Over UDP the board also unkeys, without a reason, when the stream pauses: only a lasting reason ends a
    // transmission there at once (the pause is in station_air_uitest.cpp, with the stream).
    bool udp = true;
};

class LeavingTheAir : public BoardSide, public ::testing::WithParamInterface<LeftAirCase> {};

// The board stays armed: the transmission still ends, since nothing the station sends reaches the air any more.
TEST_P(LeavingTheAir, WhileTheControlIsHeldTellsWhyAndEndsTheTransmission) {
    const LeftAirCase& c = GetParam();
    if (!c.udp) writeSettings({{"dvbtUdp", QVariant(false)}});
    armAndSeeOnAir();
    ASSERT_TRUE(waitUntil([&] { return record(*station).txSafety.has_value(); }, 10s));
    board.tx.maxTxSec = c.maxTxSec;
    board.tx.tripped = c.tripped;
    board.tx.unkeyReason = c.unkeyReason;
    board.tx.onAir = false;
    ASSERT_TRUE(waitUntil([&] { return !record(*station).boardOnAir; }, 10s));
    EXPECT_EQ(record(*station).message, c.message);
    EXPECT_FALSE(record(*station).txSafety.has_value());
    ASSERT_TRUE(waitUntil([&] { return stops() >= 1; }, 10s));
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_FALSE(record(*station).dvbTxActive);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    // The board was off the air already: no stop check waits for it to leave.
    EXPECT_FALSE(record(*station).txStopCheck.has_value());
    EXPECT_EQ(record(*station).message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LeavingTheAir,
    ::testing::Values(
        LeftAirCase{"TimeOut", "tot", 2, 300, "Transmit stopped: the time-out timer was reached (5 min)"},
        LeftAirCase{"TimeOutOfSeconds", "tot", 2, 90, "Transmit stopped: the time-out timer was reached (90 s)"},
        LeftAirCase{"DeadMan", "deadman", 1, 0, "Transmit stopped: link to the board was lost for more than 15 s"},
        LeftAirCase{"Inhibit", "inhibit", 0, 0, "Transmit inhibited on the board"},
        LeftAirCase{"TrippedTimerWithoutReason", "", 2, 0, "Transmit stopped: the time-out timer was reached"},
        LeftAirCase{"Disarm", "disarm", 0, 0, "Transmit stopped: the board disarmed its transmitter"},
        LeftAirCase{"OrdinaryStop", "stop", 0, 0, "Transmit stopped: the board left the air"},
        LeftAirCase{"Restart", "restart", 0, 0, "Transmit stopped: the board restarted its transmitter"},
        LeftAirCase{"DmaError", "dma_error", 0, 0, "Transmit stopped: the board reported a DMA error"},
        LeftAirCase{"RestartWithoutReasonOverRtmp", "", 0, 0, "Transmit stopped: the board left the air", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentReplyCase {
    const char* name;
    fake::Json body;
};

// The application log's lines, kept in memory for the test to count.
class LoggedBoardSide : public BoardSide {
protected:
    AppLogOptions logOptions() {
        AppLogOptions o;
        o.pendingLimit = 100000;
        return o;
    }
    int logged(const std::string& text) const {
        int count = 0;
        for (const std::string& line : log.pendingLines()) count += line.find(text) != std::string::npos;
        return count;
    }
    AppLogFile log{logOptions()};
    ScopedAppLog scopedLog{log};
};

class SilentReply : public LoggedBoardSide, public ::testing::WithParamInterface<std::tuple<SilentReplyCase, bool>> {};

// A status that does not say "on_air" as true or false is no word about the air: a held or latched transmission
// goes on, a disarm in it releases nothing, and a stop that failed is not taken as confirmed by it.
TEST_P(SilentReply, EndsNothingConfirmsNothingAndIsLoggedOnce) {
    const auto& [c, latched] = GetParam();
    armAndSeeOnAir();
    if (latched) record(*station).pttLatched = true;
    board.script("/api/tx/status", fake::Reply::json(200, c.body));
    const int polls = board.requestCount("/api/tx/status");
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") >= polls + 5; }, 10s));
    EXPECT_EQ(stops(), 0);
    EXPECT_TRUE(record(*station).pttPressed);
    EXPECT_EQ(record(*station).pttLatched, latched);
    EXPECT_TRUE(record(*station).dvbTxActive);
    EXPECT_TRUE(record(*station).boardOnAir);
    EXPECT_TRUE(record(*station).txHeartbeats.any());
    EXPECT_EQ(record(*station).message, std::nullopt);
    EXPECT_EQ(logged("[dvb] board status without an on_air flag; ignored"), 1);
    // A board that says so again after a good answer is not logged again for it.
    board.script("/api/tx/status", fake::Reply::json(200, {{"ok", true}, {"on_air", true}}));
    const int good = board.requestCount("/api/tx/status");
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") >= good + 2; }, 10s));
    board.script("/api/tx/status", fake::Reply::json(200, c.body));
    const int again = board.requestCount("/api/tx/status");
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") >= again + 2; }, 10s));
    EXPECT_EQ(logged("[dvb] board status without an on_air flag; ignored"), 1);
    EXPECT_TRUE(record(*station).dvbTxActive);

    // The board refuses the stop: only a plain word that it is off the air takes the failure line away.
    board.script("/api/tx/stop", fake::Reply::json(500, {{"ok", false}, {"error", "stop queue full"}}));
    runTask(station->stopDvbTransmission());
    ASSERT_TRUE(record(*station).txStopCheck.has_value());
    const int checked = board.requestCount("/api/tx/status");
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") >= checked + 5; }, 10s));
    EXPECT_TRUE(record(*station).txStopCheck.has_value());
    EXPECT_EQ(record(*station).message, "Could not stop DVB transmission: stop queue full");
    EXPECT_EQ(stops(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SilentReply,
    ::testing::Combine(
        ::testing::Values(SilentReplyCase{"Empty", fake::Json::object()}, SilentReplyCase{"OkOnly", {{"ok", true}}},
                          SilentReplyCase{"Null", {{"on_air", nullptr}}}, SilentReplyCase{"Number", {{"on_air", 1}}},
                          SilentReplyCase{"Text", {{"on_air", "true"}}},
                          SilentReplyCase{"DisarmedWithoutAWord", {{"armed", false}}},
                          SilentReplyCase{"ReasonWithoutAWord",
                                          {{"on_air", nullptr}, {"armed", false}, {"unkey_reason", "deadman"}}}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Latched" : "Held");
    });

TEST_F(BoardSide, AStatusWithoutArmedNeverReleases) {
    armAndSeeOnAir();
    board.tx.armed = std::nullopt;
    const int polls = board.requestCount("/api/tx/status");
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") >= polls + 3; }, 10s));
    EXPECT_TRUE(record(*station).pttPressed);
    EXPECT_TRUE(record(*station).boardOnAir);
    EXPECT_EQ(stops(), 0);
}

// The board's own dead-man timer ends a transmission whose heartbeats do not get through, and the station follows.
TEST_F(BoardSide, ABoardWhoseDeadManTimerRanOutEndsTheTransmissionWithItsReason) {
    board.tx.deadmanTimer = true;
    board.tx.deadmanSec = 1;
    armAndSeeOnAir();
    board.script("/api/tx/heartbeat", fake::Reply::json(500, {{"ok", false}, {"error", "queue full"}}));
    ASSERT_TRUE(waitUntil([&] { return stops() >= 1; }, 20s));
    EXPECT_FALSE(board.tx.onAir);
    EXPECT_EQ(board.tx.unkeyReason, "stop");  // the station's own stop came after the board had unkeyed
    EXPECT_EQ(record(*station).message, "Transmit stopped: link to the board was lost for more than 1 s");
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
}

TEST_F(BoardSide, ADisarmedBoardWithNothingHeldIsStoppedWithForce) {
    armAndSeeOnAir();
    record(*station).pttPressed = false;
    board.tx.armed = false;
    board.tx.onAir = false;
    ASSERT_TRUE(waitUntil([&] { return stops() >= 1; }, 10s));
    EXPECT_FALSE(record(*station).dvbTxActive);
}

struct FailedStopCase {
    const char* name;
    bool refusedAgain;  // every stop sent again is refused too, and the board leaves the air by itself
    std::string logLine;
};

class AFailedStop : public LoggedBoardSide, public ::testing::WithParamInterface<FailedStopCase> {};

// The failure line says the board may still be on the air; it goes once the board is known to have stopped.
TEST_P(AFailedStop, IsSentAgainEveryPollAndItsLineGoesOnceTheBoardStopped) {
    const FailedStopCase& c = GetParam();
    armAndSeeOnAir();
    const fake::Reply refusal = fake::Reply::json(500, {{"ok", false}, {"error", "stop queue full"}});
    if (c.refusedAgain) {
        board.script("/api/tx/stop", refusal);
    } else {
        board.scriptOnce("/api/tx/stop", refusal);
    }
    runTask(station->stopDvbTransmission());
    EXPECT_EQ(record(*station).message, "Could not stop DVB transmission: stop queue full");
    ASSERT_TRUE(record(*station).txStopCheck.has_value());
    EXPECT_TRUE(record(*station).txStopCheck->stopFailed);
    EXPECT_EQ(record(*station).txStopCheck->deadline, station->now() + 600s);
    // The poll sees the board still on air and sends the stop again.
    ASSERT_TRUE(waitUntil([&] { return stops() >= 2; }, 10s));
    if (c.refusedAgain) {
        ASSERT_TRUE(waitUntil([&] { return stops() >= 3; }, 10s));
        EXPECT_EQ(record(*station).message, "Could not stop DVB transmission: stop queue full");
        board.tx.unkeyReason = "stop";  // stopped from elsewhere
        board.tx.onAir = false;
    }
    EXPECT_TRUE(waitUntil([&] { return !record(*station).txStopCheck.has_value(); }, 10s));
    EXPECT_FALSE(board.tx.onAir);
    EXPECT_TRUE(waitUntil([&] { return !record(*station).message.has_value(); }, 10s)) << *record(*station).message;
    EXPECT_EQ(logged("[dvb] " + c.logLine), 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, AFailedStop,
                         ::testing::Values(FailedStopCase{"AcceptedWhenSentAgain", false,
                                                          "board accepted the stop sent again; transmitter stopped"},
                                           FailedStopCase{"RefusedUntilTheBoardLeftTheAir", true,
                                                          "board left the air after a failed stop"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardSide, AStopCheckOfABoardThatStaysOnAirRunsOutAtItsDeadline) {
    armAndSeeOnAir();
    // The board answers the stop but stays on the air.
    board.script("/api/tx/stop", fake::Reply::json(200, {{"ok", true}}));
    runTask(station->stopDvbTransmission());
    ASSERT_TRUE(record(*station).txStopCheck.has_value());
    EXPECT_FALSE(record(*station).txStopCheck->stopFailed);
    spinFor(500ms);
    ASSERT_TRUE(record(*station).txStopCheck.has_value());
    EXPECT_EQ(stops(), 1);  // a stop that succeeded is not sent again
    clock->advance(31s);
    ASSERT_TRUE(waitUntil([&] { return !record(*station).txStopCheck.has_value(); }, 10s));
    // The 100 ms main loop polls no more; the board readout's one read in 2 s may still come.
    spinFor(300ms);
    const int polls = board.requestCount("/api/tx/status");
    spinFor(1000ms);
    EXPECT_LE(board.requestCount("/api/tx/status"), polls + 1);
}

TEST_F(BoardSide, AStopToABoardNeverSeenOnAirLeavesNoCheck) {
    station = start();
    board.scriptOnce("/api/tx/status", fake::Reply::never());  // the first poll never answers
    runTask(station->startDvbTransmission());
    runTask(station->stopDvbTransmission());
    EXPECT_EQ(stops(), 1);
    EXPECT_FALSE(record(*station).txStopCheck.has_value());
}

TEST_F(BoardSide, AHeartbeatTheBoardRefusesStopsTheKeepAliveAndForgetsThePairing) {
    armAndSeeOnAir();
    board.script("/api/tx/heartbeat", fake::Reply::json(401, {{"ok", false}, {"auth_required", true}}));
    ASSERT_TRUE(waitUntil([&] { return record(*station).message.has_value(); }, 10s));
    EXPECT_TRUE(record(*station).boardNotPaired);
    EXPECT_EQ(record(*station).message,
              "The DVB board no longer accepts this app's pairing, so it will stop transmitting. Pair the board "
              "again in Settings.");
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_FALSE(record(*station).boardPairing.has_value());
    EXPECT_TRUE(
        waitUntil([&] { return !runTask(StationSettings::loadBoardPairing(board.identity.uuid)).has_value(); }, 5s));
}

// The board forgets this station's pairing while it is on the air: every request is refused with "auth_required"
// at once, but the heartbeats' refusals come late, so that heartbeats are still on their way when the first
// refusal (a status poll) makes the station forget the pairing and stop the keep-alive. Those late refusals reach
// a heartbeat that is gone and must change nothing.
TEST_F(BoardSide, ABoardThatForgetsThePairingOnTheAirRefusesHeartbeatsStillOnTheirWayAfterTheKeepAliveStopped) {
    armAndSeeOnAir();
    int held = 0;
    int refused = 0;
    fake::Reply late = fake::Reply::json(401, {{"ok", false}, {"auth_required", true}});
    late.holdUntil = [&] {
        if (station && record(*station).txHeartbeats.any()) return false;
        ++refused;
        return true;
    };
    board.handle("/api/tx/heartbeat", [&](const fake::Request&) {
        ++held;
        return late;
    });
    // Forgotten only once a heartbeat waits for its answer.
    ASSERT_TRUE(waitUntil([&] { return held >= 1; }, 10s));
    board.tokens.clear();
    ASSERT_TRUE(waitUntil([&] { return record(*station).boardNotPaired; }, 10s));
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_FALSE(record(*station).boardPairing.has_value());
    ASSERT_TRUE(waitUntil([&] { return refused == held; }, 10s));
    const int heartbeats = held;
    // The operator's stop comes after those refusals; the board refuses it too, and the station says so.
    runTask(station->stopDvbTransmission());
    EXPECT_EQ(stops(), 1);
    EXPECT_FALSE(record(*station).dvbTxActive);
    ASSERT_TRUE(record(*station).message.has_value());
    EXPECT_EQ(record(*station).message->rfind("Could not stop DVB transmission: ", 0), 0u) << *record(*station).message;
    EXPECT_EQ(held, heartbeats);  // no heartbeat after the refusal
    EXPECT_TRUE(
        waitUntil([&] { return !runTask(StationSettings::loadBoardPairing(board.identity.uuid)).has_value(); }, 5s));
}

struct ArmingCase {
    const char* name;
    fake::Reply reply;
    std::string message;
    bool pairingLost;
};

class Arming : public BoardSide, public ::testing::WithParamInterface<ArmingCase> {};

// FFmpeg starts beside the board's start request: a refusal ends it, and the board never gets its stream.
TEST_P(Arming, ARefusalEndsTheKeyUpWithItsTextAndStopsTheBoardAndThePublisherThatGotNothingToIt) {
    const ArmingCase& c = GetParam();
    ASSERT_TRUE(board.startUdpInput(5000));
    station = start();
    board.script("/api/tx/start", c.reply);
    station->pressDvbPtt();
    ASSERT_TRUE(waitUntil([&] { return starts() == 1 && !record(*station).preparingTx; }, 30s));
    EXPECT_EQ(record(*station).message, c.message);
    EXPECT_EQ(stops(), 1);
    EXPECT_FALSE(record(*station).dvbTxActive);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_EQ(record(*station).boardNotPaired, c.pairingLost);
    // The refusal ends the press: the control is neither held nor latched.
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 30s));
    EXPECT_EQ(board.udpDatagrams(), 0);
}

// A tap latches the transmission; a refused one must not stay latched, or every other tap would only end the latch.
TEST_F(BoardSide, EveryTapOnARefusingBoardAsksItAgain) {
    ASSERT_TRUE(board.startUdpInput(5000));
    station = start();
    board.script("/api/tx/start", fake::Reply::json(409, {{"ok", false}, {"error", "Transmitter busy"}}));
    for (int tap = 1; tap <= 3; ++tap) {
        hold(*station, 100ms);
        ASSERT_TRUE(waitUntil([&] { return starts() == tap && !record(*station).preparingTx; }, 30s)) << tap;
        EXPECT_EQ(record(*station).message, "DVB board: Transmitter busy");
        EXPECT_FALSE(record(*station).pttLatched);
        EXPECT_FALSE(record(*station).pttPressed);
        ASSERT_TRUE(waitUntil([&] { return idleAndDrained(*station) && station->dvbPttControlEnabled(); }, 30s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Arming,
    ::testing::Values(
        ArmingCase{"Busy", fake::Reply::json(409, {{"ok", false}, {"error", "Transmitter busy"}}),
                   "DVB board: Transmitter busy", false},
        ArmingCase{"RefusedInsideA200", fake::Reply::json(200, {{"ok", false}, {"error", "Transmitter busy"}}),
                   "DVB board: Transmitter busy", false},
        // A board that echoes this station's token: the screen never shows it.
        ArmingCase{"EchoesTheTokenInsideA200", fake::Reply::json(200, {{"ok", false}, {"error", "busy " + kRigToken}}),
                   "DVB board: busy [redacted]", false},
        ArmingCase{"Forbidden", fake::Reply::json(403, {{"ok", false}}), "DVB board: Not allowed by the DVB board.",
                   false},
        ArmingCase{"PairingLost", fake::Reply::json(401, {{"ok", false}, {"auth_required", true}}),
                   "This DVB board requires authentication. Configure token-free LAN control on the board to use it "
                   "with this app.",
                   true},
        ArmingCase{"NotJson", fake::Reply::text(200, "<html>"), "The DVB board returned invalid JSON.", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardSide, AReleaseWhileTheBoardIsArmedStopsItAgainOnceTheStartIsDoneAndSendsItNothing) {
    ASSERT_TRUE(board.startUdpInput(5000));
    station = start();
    bool answer = false;
    // The release's stop goes out at once, while the start is still unanswered.
    ASSERT_NO_FATAL_FAILURE(releaseDuringTheStart(fake::Reply::json(200, {{"ok", true}}), answer));
    answer = true;
    ASSERT_TRUE(waitUntil([&] { return !record(*station).preparingTx; }, 10s));
    // Once armed, the board is stopped again: the first stop may have reached it before the start did.
    EXPECT_TRUE(waitUntil([&] { return stops() == 2; }, 10s));
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_EQ(board.tx.heartbeats, 0);
    // FFmpeg started beside the request, ended by the release, and sent the board nothing.
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 30s));
    EXPECT_EQ(board.udpDatagrams(), 0);
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_EQ(record(*station).message, std::nullopt);
}

// How the board's start request ends after the operator has let go: answered once the release's stop is in, or
// never (the client's time-out).
struct LateStartCase {
    const char* name;
    bool udp;
    fake::Reply outcome;
    bool refused;
};

fake::Reply resetReply() {
    fake::Reply reply;
    reply.reset = true;
    return reply;
}

class ReleasedDuringTheStart : public BoardSide, public ::testing::WithParamInterface<LateStartCase> {};

// The release's stop may reach the board before the start does: unless the board refused, it gets one more stop
// after the start's outcome, and the operator who let go reads no failure.
TEST_P(ReleasedDuringTheStart, TheBoardGetsAStopAfterTheOutcomeUnlessItRefusedAndNoFailureIsShown) {
    const LateStartCase& c = GetParam();
    if (c.udp) {
        ASSERT_TRUE(board.startUdpInput(5000));
    } else {
        writeSettings({{"dvbtUdp", QVariant(false)}});
    }
    StationControllerOptions o = options();
    o.dvbClient.headLimit = 3s;
    station = start(std::move(o));
    bool answer = false;
    ASSERT_NO_FATAL_FAILURE(releaseDuringTheStart(c.outcome, answer));
    answer = true;
    ASSERT_TRUE(waitUntil([&] { return !record(*station).preparingTx; }, 30s));
    if (!c.refused) {
        EXPECT_TRUE(waitUntil([&] { return stops() == 2; }, 10s));
    }
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 30s));
    EXPECT_EQ(stops(), c.refused ? 1 : 2);
    EXPECT_FALSE(record(*station).dvbTxActive);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_EQ(board.tx.heartbeats, 0);
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_EQ(record(*station).message, std::nullopt);
    if (c.udp) {
        EXPECT_EQ(board.udpDatagrams(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReleasedDuringTheStart,
    ::testing::Values(LateStartCase{"UdpTimedOut", true, fake::Reply::never(), false},
                      LateStartCase{"UdpReset", true, resetReply(), false},
                      LateStartCase{"UdpInvalidReply", true, fake::Reply::text(200, "<html>"), false},
                      LateStartCase{"UdpRefused", true,
                                    fake::Reply::json(409, {{"ok", false}, {"error", "Transmitter busy"}}), true},
                      LateStartCase{"RtmpTimedOut", false, fake::Reply::never(), false},
                      LateStartCase{"RtmpReset", false, resetReply(), false},
                      LateStartCase{"RtmpInvalidReply", false, fake::Reply::text(200, "<html>"), false},
                      LateStartCase{"RtmpAccepted", false, fake::Reply::json(200, {{"ok", true}}), false},
                      LateStartCase{"RtmpRefused", false,
                                    fake::Reply::json(409, {{"ok", false}, {"error", "Transmitter busy"}}), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnansweredStartCase {
    const char* name;
    bool udp;
    fake::Reply outcome;
    std::string message;
};

class UnansweredStart : public BoardSide, public ::testing::WithParamInterface<UnansweredStartCase> {};

// A start that got no answer may still key the board, after the stop that ends the key-up (a start that retunes
// the transmitter): the board has no heartbeat and here no dead-man timer, so only the station can take it off.
TEST_P(UnansweredStart, LeavesTheBoardWatchedAndStopsItWhenItKeysAfterTheStop) {
    const UnansweredStartCase& c = GetParam();
    if (c.udp) {
        ASSERT_TRUE(board.startUdpInput(5000));
    } else {
        writeSettings({{"dvbtUdp", QVariant(false)}});
    }
    StationControllerOptions o = options();
    o.dvbClient.headLimit = 2s;
    station = start(std::move(o));
    board.scriptOnce("/api/tx/start", c.outcome);
    // The board keys one second after the station's first stop. The handler outlives this body (the shutdown
    // stops the board too), so it keeps its flag itself.
    board.handle("/api/tx/stop", [this, keyed = std::make_shared<bool>(false)](const fake::Request& request) {
        fake::Reply reply = board.boardReply(request);
        if (!*keyed) {
            *keyed = true;
            QTimer::singleShot(1s, &board, [this] {
                board.tx.onAir = true;
                board.tx.unkeyReason.clear();
            });
        }
        return reply;
    });
    station->pressDvbPtt();
    ASSERT_TRUE(waitUntil([&] { return starts() == 1 && stops() == 1 && !record(*station).preparingTx; }, 30s));
    EXPECT_EQ(record(*station).message, c.message);
    ASSERT_TRUE(waitUntil([&] { return board.tx.onAir; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return stops() >= 2 && !board.tx.onAir; }, 10s)) << stops();
    EXPECT_EQ(board.tx.heartbeats, 0);
    EXPECT_FALSE(record(*station).dvbTxActive);
    // Seen off the air after that stop, the board is no longer watched.
    EXPECT_TRUE(waitUntil([&] { return !record(*station).txStopCheck.has_value(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UnansweredStart,
    ::testing::Values(UnansweredStartCase{"UdpTimedOut", true, fake::Reply::never(), operator_text::boardUnreachable},
                      UnansweredStartCase{"UdpReset", true, resetReply(), operator_text::boardUnreachable},
                      UnansweredStartCase{"RtmpTimedOut", false, fake::Reply::never(), operator_text::boardUnreachable},
                      UnansweredStartCase{"RtmpReset", false, resetReply(), operator_text::boardUnreachable},
                      UnansweredStartCase{"RtmpNotJson", false, fake::Reply::text(200, "<html>"),
                                          "The DVB board returned invalid JSON."}),
    [](const auto& info) { return std::string(info.param.name); });

class EncoderFailsDuringTheStart : public BoardSide, public ::testing::WithParamInterface<LateStartCase> {};

// Over UDP the encoder fails while the board has not answered: the station stops the board at once, and once more
// after the start's outcome, which may have keyed the board after that first stop.
TEST_P(EncoderFailsDuringTheStart, TheBoardGetsAStopAfterTheStartsOutcome) {
    const LateStartCase& c = GetParam();
    ASSERT_TRUE(board.startUdpInput(5000));
    StationControllerOptions o = options();
    o.dvbClient.headLimit = 3s;
    o.publisher.program = [] { return QStringLiteral("/nonexistent/ffmpeg"); };
    station = start(std::move(o));
    bool answer = false;
    fake::Reply held = c.outcome;
    if (!held.stall) held.holdUntil = [&] { return answer; };
    board.scriptOnce("/api/tx/start", held);
    station->pressDvbPtt();
    ASSERT_TRUE(waitUntil([&] { return starts() == 1 && stops() == 1; }, 30s));
    EXPECT_EQ(record(*station).ptt->state(), Connection::failed);
    answer = true;
    ASSERT_TRUE(waitUntil([&] { return !record(*station).preparingTx; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return stops() == 2; }, 10s));
    EXPECT_FALSE(record(*station).dvbTxActive);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_EQ(board.tx.heartbeats, 0);
    EXPECT_EQ(board.udpDatagrams(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, EncoderFailsDuringTheStart,
                         ::testing::Values(LateStartCase{"TimedOut", true, fake::Reply::never(), false},
                                           LateStartCase{"Accepted", true, fake::Reply::json(200, {{"ok", true}}),
                                                         false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardSide, ATapLatchesThePressThatEndsItIsSwallowedAndTheBoundaryIs400Ms) {
    station = start();
    bool answer = false;
    fake::Reply held = fake::Reply::json(503, {{"ok", false}, {"error", "warming"}});
    held.holdUntil = [&] { return answer; };
    board.script("/api/tx/start", held);

    hold(*station, 399ms);
    EXPECT_TRUE(record(*station).pttLatched);
    EXPECT_TRUE(record(*station).pttPressed);
    ASSERT_TRUE(waitUntil([&] { return starts() == 1; }, 30s));
    EXPECT_EQ(stops(), 0);
    // The next press ends the latched transmission; its own release does nothing.
    station->pressDvbPtt();
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_TRUE(record(*station).swallowPttUp);
    station->dvbPttUp();
    EXPECT_FALSE(record(*station).swallowPttUp);
    EXPECT_FALSE(record(*station).pttLatched);
    answer = true;
    ASSERT_TRUE(waitUntil([&] { return !record(*station).preparingTx && stops() >= 1; }, 10s));

    // Exactly 400 ms ends the transmission at the release.
    answer = false;
    record(*station).message.reset();
    hold(*station, 400ms);
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_FALSE(record(*station).pttPressed);
    answer = true;
    EXPECT_TRUE(waitUntil([&] { return !record(*station).preparingTx; }, 10s));
}

TEST_F(BoardSide, AMissingCallsignOpensTheSettingsInsteadOfTransmittingAtEveryTap) {
    writeSettings({{"callsign", QVariant("   ")}});
    station = start();
    station->pressDvbPtt();
    ASSERT_TRUE(waitUntil([&] { return settingsOpened == 1; }, 10s));
    EXPECT_EQ(starts(), 0);
    // A tap leaves nothing latched: the next one opens the settings again.
    clock->advance(100ms);
    station->dvbPttUp();
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_FALSE(record(*station).pttPressed);
    // Once that round has run its steps after the dialog (a tap meanwhile opens no second one).
    ASSERT_TRUE(waitUntil([&] { return !record(*station).editingSettings; }, 30s));
    hold(*station, 100ms);
    ASSERT_TRUE(waitUntil([&] { return settingsOpened == 2; }, 10s));
    EXPECT_EQ(starts(), 0);
}

struct FreshMicrophoneCase {
    const char* name;
    DshowDevices listed;
    std::string stored;                  // the profile's microphone
    std::string expectedDevice;          // what the station transmits with
    std::optional<std::string> refusal;  // what a press says instead of transmitting
};

class FreshMicrophone : public BoardSide, public ::testing::WithParamInterface<FreshMicrophoneCase> {};

// A profile that never chose a microphone takes the sound server's default input by its own name; a chosen one
// stays; with none listed at all the press says that there is none, not that one is to be chosen.
TEST_P(FreshMicrophone, TheLoadTakesTheServersDefaultAndAPressWithoutAnySaysSo) {
    const FreshMicrophoneCase& c = GetParam();
    writeSettings({{"audioDevice", QVariant(QString::fromStdString(c.stored))}});
    StationControllerOptions o = options();
    int listings = 0;
    o.listMicrophones = [&]() -> QCoro::Task<DshowDevices> {
        ++listings;
        co_return c.listed;
    };
    station = start(std::move(o));
    ASSERT_TRUE(waitUntil([&] { return listings == 1; }, 10s));
    EXPECT_EQ(record(*station).settings.audioDevice, c.expectedDevice);
    if (!c.refusal) return;
    record(*station).message.reset();
    hold(*station, 100ms);
    ASSERT_TRUE(waitUntil([&] { return record(*station).message.has_value(); }, 30s));
    EXPECT_EQ(record(*station).message, c.refusal);
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_EQ(starts(), 0);
    EXPECT_EQ(settingsOpened, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, FreshMicrophone,
    ::testing::Values(
        FreshMicrophoneCase{
            "ServersDefault",
            {{}, {{"usb_mic", "USB Microphone"}, {"telvor_null_source", "Null Input"}}, "telvor_null_source"},
            "",
            "telvor_null_source",
            std::nullopt},
        FreshMicrophoneCase{
            "ChosenStays",
            {{}, {{"usb_mic", "USB Microphone"}, {"telvor_null_source", "Null Input"}}, "telvor_null_source"},
            "usb_mic",
            "usb_mic",
            std::nullopt},
        FreshMicrophoneCase{"NoneListed", {}, "", "", operator_text::noMicrophoneFound}),
    [](const auto& info) { return std::string(info.param.name); });

struct LackingEncoderCase {
    const char* name;
    const char* profile;
    std::string message;
};

class LackingEncoder : public BoardSide, public ::testing::WithParamInterface<LackingEncoderCase> {};

// Neither NVENC nor AMF can encode here (no such card), and no Intel device is ever found.
TEST_P(LackingEncoder, EndsEveryTapWithItsTextAndLeavesTheControlUnpressedAndUnlatched) {
    const LackingEncoderCase& c = GetParam();
    writeSettings({{"dvbtProfile", QVariant(c.profile)}});
    station = start();
    for (int tap = 0; tap < 2; ++tap) {
        record(*station).message.reset();
        hold(*station, 100ms);  // a tap: latched while the key-up asks for the encoder
        ASSERT_TRUE(waitUntil([&] { return record(*station).message.has_value(); }, 30s)) << tap;
        EXPECT_EQ(record(*station).message, c.message);
        EXPECT_FALSE(record(*station).pttPressed);
        EXPECT_FALSE(record(*station).pttLatched);
    }
    EXPECT_EQ(starts(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, LackingEncoder,
    ::testing::Values(LackingEncoderCase{"Intel", "intelVaapi720",
                                         "Intel hardware encoding is unavailable for this DVB profile. Choose another "
                                         "transmission profile in Settings."},
                      LackingEncoderCase{"Nvenc", "nvidia480",
                                         "NVIDIA NVENC is unavailable on this computer. Choose another DVB "
                                         "transmission profile in Settings."},
                      LackingEncoderCase{"Amf", "amd480",
                                         "AMD AMF is unavailable on this computer. Choose another DVB transmission "
                                         "profile in Settings."}),
    [](const auto& info) { return std::string(info.param.name); });

struct SessionCase {
    const char* name;
    fake::Json session;  // merged into the board's last session; null removes a key
    bool shown;
};

class LastSession : public BoardSide, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(LastSession, IsShownOnlyWhenTheBoardHasFinishedItAndItEndedRecently) {
    const SessionCase& c = GetParam();
    armAndSeeOnAir();
    board.tx.sessionExtra = c.session;
    station->releaseDvbPtt();
    ASSERT_TRUE(waitUntil([&] { return stops() == 1; }, 10s));
    if (c.shown) {
        ASSERT_TRUE(waitUntil([&] { return record(*station).txSummary.has_value(); }, 10s));
        EXPECT_EQ(record(*station).txSummary->freqMhz, 435.25);
    } else {
        spinFor(2500ms);  // past the reads' 1.2 s limit of this rig
        EXPECT_FALSE(record(*station).txSummary.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, LastSession,
                         ::testing::Values(SessionCase{"EndedJustNow", fake::Json::object(), true},
                                           SessionCase{"WithoutEndedAgo", {{"ended_ago_s", nullptr}}, true},
                                           SessionCase{"EndedTenSecondsAgo", {{"ended_ago_s", 10}}, true},
                                           SessionCase{"EndedElevenSecondsAgo", {{"ended_ago_s", 11}}, false},
                                           SessionCase{"StaysActive", {{"active", true}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardSide, APressWhileTheRecordIsFetchedDropsItAndWithTheSettingOffNothingIsAsked) {
    station = start();
    // The handler and the replies it holds outlive this body (the teardown's shutdown still polls the board).
    const auto answer = std::make_shared<bool>(false);
    board.handle("/api/tx/status", [answer](const fake::Request&) {
        fake::Reply r = fake::Reply::json(
            200, {{"on_air", false}, {"armed", true}, {"session", {{"valid", true}, {"active", false}}}});
        r.holdUntil = [answer] { return *answer; };
        return r;
    });
    const int reads = board.requestCount("/api/tx/status");
    record(*station).dvbTxActive = true;  // as at the end of a transmission
    spawn(station->stopDvbAfterPttRelease());
    ASSERT_TRUE(waitUntil([&] { return stops() == 1 && board.requestCount("/api/tx/status") > reads; }, 10s));
    station->closeTxSummary();  // what every press does first
    *answer = true;
    spinFor(1500ms);
    EXPECT_FALSE(record(*station).txSummary.has_value());

    record(*station).settings.dvbtShowTxSummary = false;
    const int before = board.requestCount("/api/tx/status");
    runTask(station->showTxSummary());
    EXPECT_EQ(board.requestCount("/api/tx/status"), before);
}

}  // namespace
