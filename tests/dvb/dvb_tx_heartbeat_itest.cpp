// Heartbeats against the fake board, and the dead-man warnings on a shortened warning step.
#include "dvb/dvb_client.h"
#include "dvb/dvb_tx_heartbeat.h"
#include "fake_board.h"
#include "support/closure_probe.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

namespace {

Micros steadyNow() { return steadyClock()->now(); }

DvbTxSafety deadman(double remS, int periodS = 15) {
    DvbTxSafety s;
    s.deadmanActive = true;
    s.deadmanSec = periodS;
    s.deadmanRemS = remS;
    return s;
}

// Warnings counted on a real clock with a short step.
struct Warnings {
    int count = 0;
    std::unique_ptr<DvbDeadmanWarning> make(std::chrono::microseconds step) {
        return std::make_unique<DvbDeadmanWarning>(
            steadyClock(), [this] { ++count; }, step);
    }
};

}  // namespace

TEST(DvbDeadmanWarningTest, CountsDownToTheDeadmanDeadline) {
    // 3.2 steps before the deadline: one warning at once, then at 3, 2 and 1 steps before it.
    Warnings w;
    auto warning = w.make(200ms);
    warning->observe(deadman(0.64), steadyNow());
    EXPECT_EQ(w.count, 0) << "the warning sounded inside observe()";
    ASSERT_TRUE(waitUntil([&] { return w.count == 1; }, 5s));
    EXPECT_EQ(warning->warningsLeft(), 3);
    ASSERT_TRUE(waitUntil([&] { return w.count == 4; }, 5s));
    spinFor(400ms);
    EXPECT_EQ(w.count, 4);  // none at or after the deadline
    EXPECT_EQ(warning->warningsLeft(), 0);
}

TEST(DvbDeadmanWarningTest, FiveWarningsWhenTheDeadlineIsFarEnough) {
    Warnings w;
    auto warning = w.make(100ms);
    warning->observe(deadman(0.8), steadyNow());
    EXPECT_EQ(w.count, 0);
    ASSERT_TRUE(waitUntil([&] { return w.count == 5; }, 5s));
    spinFor(300ms);
    EXPECT_EQ(w.count, 5);
}

TEST(DvbDeadmanWarningTest, EarlierDeadlineWinsAndAbsentSafetyClears) {
    auto manual = std::make_shared<ManualClock>(Micros(100'000'000));
    ManualClock& clock = *manual;
    int warned = 0;
    DvbDeadmanWarning warning(manual, [&] { ++warned; });
    DvbTxSafety both = deadman(10.0);
    both.totRemS = 4.0;
    warning.observe(both, clock.now());
    EXPECT_EQ(warning.deadline(), std::optional<Micros>(clock.now() + 4s));  // the time-out timer's
    ASSERT_TRUE(waitUntil([&] { return warned == 1; }));                     // 4 s away: inside the window at once
    EXPECT_EQ(warning.warningsLeft(), 3);

    both.totRemS = 20.0;
    warning.observe(both, clock.now());
    EXPECT_EQ(warning.deadline(), std::optional<Micros>(clock.now() + 10s));  // now the dead-man one

    // Off air (no safety block) forgets everything at once.
    warning.observe(std::nullopt, clock.now());
    EXPECT_FALSE(warning.deadline().has_value());
    EXPECT_EQ(warning.warningsLeft(), 5);

    // Inactive dead-man timer, no time-out: nothing to warn about.
    DvbTxSafety idle;
    idle.deadmanRemS = 3.0;
    warning.observe(idle, clock.now());
    EXPECT_FALSE(warning.deadline().has_value());
    // Values that are not usable count as absent; huge ones do not overflow.
    DvbTxSafety odd = deadman(std::nan(""));
    odd.totRemS = 1e300;
    warning.observe(odd, clock.now());
    ASSERT_TRUE(warning.deadline().has_value());
    EXPECT_GT(*warning.deadline(), clock.now());
}

TEST(DvbDeadmanWarningTest, LaterHeartbeatsMoveTheDeadmanDeadline) {
    auto manual = std::make_shared<ManualClock>(Micros(50'000'000));
    ManualClock& clock = *manual;
    int warned = 0;
    DvbDeadmanWarning warning(manual, [&] { ++warned; });
    const Micros statusSent = clock.now();
    warning.observe(deadman(3.2), statusSent);
    ASSERT_TRUE(waitUntil([&] { return warned == 1; }));
    EXPECT_EQ(warning.warningsLeft(), 3);

    // A heartbeat sent after the status request and accepted 100 ms later: the deadline is its send + 15 s,
    // more than 1 s later than before, so the five warnings are available again.
    clock.advance(50ms);
    const Micros beatSent = clock.now();
    clock.advance(100ms);
    warning.heartbeatAccepted(beatSent);
    EXPECT_EQ(warning.deadline(), std::optional<Micros>(beatSent + 15s));
    EXPECT_EQ(warning.warningsLeft(), 5);

    // An older heartbeat answering late changes nothing.
    warning.heartbeatAccepted(statusSent);
    EXPECT_EQ(warning.deadline(), std::optional<Micros>(beatSent + 15s));

    // A status sent before that heartbeat was accepted keeps the heartbeat's deadline.
    warning.observe(deadman(2.0), beatSent + 10ms);
    EXPECT_EQ(warning.deadline(), std::optional<Micros>(beatSent + 15s));
    // A newer status takes its own remaining time; a deadline moved earlier keeps the count.
    clock.advance(1s);
    warning.observe(deadman(12.0), clock.now());
    EXPECT_EQ(warning.deadline(), std::optional<Micros>(clock.now() + 12s));
    EXPECT_EQ(warning.warningsLeft(), 5);
}

// ---- heartbeats against the board ------------------------------------------------------------------

namespace {

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.listen(fake::loopbackForTest()));
        device = runTask(client.connect(board.descriptionUrl()));
        board.requireToken = true;
        board.tokens.insert(std::string(64, 'c'));
        client.setToken(board.host().toStdString(), std::string(64, 'c'));
    }

    std::unique_ptr<DvbTxHeartbeat> make(std::chrono::milliseconds interval = 100ms) {
        DvbDevice d = *device;
        DvbClient* c = &client;
        return std::make_unique<DvbTxHeartbeat>(
            [c, d]() { return c->txHeartbeat(d); }, [this] { ++unauthorized; },
            [this](const std::exception& e, int n) { failures.emplace_back(e.what(), n); },
            std::make_unique<DvbDeadmanWarning>(steadyClock(), [this] { ++warnings; }), interval);
    }

    FakeBoard board;
    DvbClient client;
    std::optional<DvbDevice> device;
    int unauthorized = 0;
    int warnings = 0;
    std::vector<std::pair<std::string, int>> failures;
};

}  // namespace

TEST_F(HeartbeatTest, BeatsAtOnceAndEveryInterval) {
    DvbTxHeartbeats beats;
    int made = 0;
    beats.start(board.identity.uuid, [&] {
        ++made;
        return make();
    });
    ASSERT_TRUE(waitUntil([&] { return board.tx.heartbeats >= 1; }));
    beats.start(board.identity.uuid, [&] {
        ++made;
        return make();
    });
    EXPECT_EQ(made, 1);  // running: the factory is not called
    EXPECT_TRUE(beats.any());
    ASSERT_NE(beats.current(board.identity.uuid), nullptr);
    ASSERT_TRUE(waitUntil([&] { return board.tx.heartbeats >= 4; }));
    const auto request = board.requests("/api/tx/heartbeat").back();
    EXPECT_EQ(request.header("authorization").value_or(""),
              QByteArray::fromStdString("Bearer " + std::string(64, 'c')));
    EXPECT_EQ(request.body, "{}");
    beats.stopAll();
    EXPECT_FALSE(beats.any());
    EXPECT_EQ(beats.current(board.identity.uuid), nullptr);
    const int sent = board.tx.heartbeats;
    spinFor(300ms);
    EXPECT_LE(board.tx.heartbeats, sent + 1);  // at most one already on its way

    beats.start(board.identity.uuid, [&] {
        ++made;
        return make();
    });
    EXPECT_EQ(made, 2);  // after a stop, a new heartbeat
    beats.stopAll();
}

TEST_F(HeartbeatTest, FailuresAreCountedAndAnAcceptedBeatResetsTheCount) {
    Reply failing = Reply::json(500, {{"error", "busy"}});
    for (int i = 0; i < 3; ++i) board.scriptOnce("/api/tx/heartbeat", failing);
    board.scriptOnce("/api/tx/heartbeat", Reply::json(200, {{"ok", true}}));
    board.scriptOnce("/api/tx/heartbeat", Reply::json(200, {{"ok", false}}));
    auto beat = make();
    beat->start();
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 4; }));
    beat->stop();
    EXPECT_EQ(failures[0], std::make_pair(std::string("busy"), 1));
    EXPECT_EQ(failures[1].second, 2);
    EXPECT_EQ(failures[2].second, 3);
    EXPECT_EQ(failures[3], std::make_pair(std::string("The DVB board rejected the heartbeat."), 1));
    EXPECT_EQ(unauthorized, 0);
}

TEST_F(HeartbeatTest, UnauthorizedStopsTheHeartbeatBeforeTheCallback) {
    board.tokens.clear();  // the board forgot the pairing: 401 with auth_required
    std::unique_ptr<DvbTxHeartbeat> beat;
    bool runningInCallback = true;
    beat = std::make_unique<DvbTxHeartbeat>(
        [this]() { return client.txHeartbeat(*device); },
        [&] {
            ++unauthorized;
            runningInCallback = beat->isRunning();
        },
        [this](const std::exception& e, int n) { failures.emplace_back(e.what(), n); },
        std::make_unique<DvbDeadmanWarning>(steadyClock(), [this] { ++warnings; }), 100ms);
    beat->start();
    ASSERT_TRUE(waitUntil([&] { return unauthorized > 0; }));
    spinFor(300ms);
    EXPECT_EQ(unauthorized, 1);
    EXPECT_FALSE(runningInCallback);
    EXPECT_FALSE(beat->isRunning());
    EXPECT_EQ(board.tx.heartbeats, 0);
    EXPECT_EQ(board.requestCount("/api/tx/heartbeat"), 1);
    EXPECT_TRUE(failures.empty());
}

TEST_F(HeartbeatTest, AnswersAfterStopAllReachNoOne) {
    Reply late = Reply::json(401, {{"auth_required", true}});
    late.delay = 200ms;
    board.script("/api/tx/heartbeat", late);
    DvbTxHeartbeats beats;
    beats.start(board.identity.uuid, [&] { return make(5s); });
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/heartbeat") == 1; }));
    beats.stopAll();
    spinFor(500ms);
    EXPECT_EQ(unauthorized, 0);
    EXPECT_TRUE(failures.empty());
}

namespace {

// What the send closure saw after its wait; kept outside the closure, which may be gone when it is written.
std::vector<bool> closureAfterAnswer;

}  // namespace

// The registry drops a heartbeat, closures and all, while one of its beats waits for the board: the beat's send
// coroutine reads its captures when the board answers, so it must run from a closure the beat itself keeps.
TEST_F(HeartbeatTest, ASendStillWaitingWhenStopAllDropsItsHeartbeatKeepsItsClosure) {
    closureAfterAnswer.clear();
    bool answer = false;
    Reply refusal = Reply::json(401, {{"auth_required", true}});
    refusal.holdUntil = [&] { return answer; };
    board.script("/api/tx/heartbeat", refusal);
    DvbTxHeartbeats beats;
    beats.start(board.identity.uuid, [&] {
        DvbClient* c = &client;
        auto send = [c, d = *device, probe = ClosureProbe()]() -> QCoro::Task<> {
            try {
                co_await c->txHeartbeat(d);
            } catch (...) {
                closureAfterAnswer.push_back(probe.here());
                throw;
            }
        };
        return std::make_unique<DvbTxHeartbeat>(
            std::move(send), [this] { ++unauthorized; },
            [this](const std::exception& e, int n) { failures.emplace_back(e.what(), n); },
            std::make_unique<DvbDeadmanWarning>(steadyClock(), [] {}), 5s);
    });
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/heartbeat") == 1; }));
    beats.stopAll();
    answer = true;
    ASSERT_TRUE(waitUntil([&] { return !closureAfterAnswer.empty(); }));
    EXPECT_TRUE(closureAfterAnswer.front()) << "the send coroutine read the captures of a closure that was gone";
    spinFor(100ms);
    EXPECT_EQ(unauthorized, 0);
    EXPECT_TRUE(failures.empty());
}

TEST_F(HeartbeatTest, TimedOutHeartbeatIsAFailure) {
    DvbClientOptions options;
    options.heartbeatLimit = 100ms;
    DvbClient limited(options);
    limited.setToken(board.host().toStdString(), std::string(64, 'c'));
    board.script("/api/tx/heartbeat", Reply::never());
    DvbDevice d = *device;
    DvbTxHeartbeat beat([&limited, d]() { return limited.txHeartbeat(d); }, [this] { ++unauthorized; },
                        [this](const std::exception& e, int n) { failures.emplace_back(e.what(), n); },
                        std::make_unique<DvbDeadmanWarning>(steadyClock(), [] {}), 5s);
    beat.start();
    ASSERT_TRUE(waitUntil([&] { return !failures.empty(); }));
    beat.stop();
    EXPECT_EQ(failures[0].second, 1);
}

TEST_F(HeartbeatTest, WarningsFollowTheBoardsStatusWhileOnAir) {
    // A board on air whose dead-man timer has 0.7 s left and no heartbeat reaching it: the warnings count
    // down on a 100 ms step; once the status says off air they stop.
    runTask(client.startTx(*device, "PA3XYZ", DvbTxConfig(), true, -10, 0));
    Json status{{"on_air", true},
                {"safety", {{"deadman_sec", 15}, {"deadman_active", true}, {"deadman_rem_s", 0.7}, {"tot_rem_s", 60}}}};
    board.script("/api/tx/status", Reply::json(200, status));
    int warned = 0;
    DvbDeadmanWarning warning(
        steadyClock(), [&] { ++warned; }, 100ms);
    const Micros sent = steadyNow();
    const DvbTxStatus s = runTask(client.txStatus(*device));
    ASSERT_TRUE(s.onAir);
    warning.observe(s.onAir ? s.safety : std::nullopt, sent);
    ASSERT_TRUE(waitUntil([&] { return warned >= 2; }, 5s));
    warning.observe(std::nullopt, steadyNow());
    const int seen = warned;
    spinFor(700ms);
    EXPECT_EQ(warned, seen);
}
