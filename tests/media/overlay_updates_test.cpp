// OverlayUpdates against scripted render and publish steps that complete only when the test lets them.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async.h"
#include "media/overlay.h"
#include "support/closure_probe.h"
#include "support/qt_test_helpers.h"

namespace {

using namespace telvor;
using telvor::testing::runTask;
using telvor::testing::waitUntil;

// Renders "card1", "card2", ... each held until release(); publishes into a list, optionally failing.
struct ScriptedCard {
    // Counted when a render starts, not when it ends, so a card that is dropped or fails still
    // uses up its number and the next one is "card2".
    int renders = 0;
    // One gate for each render that has started and not been released, oldest first. The copy kept
    // here and the one in the coroutine share one result, which is how releaseOne() reaches a
    // render that waits.
    std::deque<SharedPromise<>> pendingRenders;
    std::vector<QByteArray> published;
    bool failRender = false;
    // At 0 no publish fails, because publishCalls is raised before the comparison and so starts at
    // 1.
    int failPublishNumber = 0;  // 1-based publish that fails
    int publishCalls = 0;
    bool active = true;
    int failures = 0;

    // The callbacks hold this object by pointer, so it must outlive the updates and stay in place;
    // the tests declare it before them for that reason.
    OverlayUpdates make() {
        return OverlayUpdates(
            [this]() -> QCoro::Task<QByteArray> {
                // Taken before the wait, so the card's name stays that of its own start whatever
                // renders begin later.
                const int n = ++renders;
                SharedPromise<> gate;
                pendingRenders.push_back(gate);
                co_await gate.result();
                // Read only after the gate opens, so a test can settle the outcome of a render
                // right up to its release.
                if (failRender) throw std::runtime_error("render failed");
                co_return QByteArray("card") + QByteArray::number(n);
            },
            [this](QByteArray card) -> QCoro::Task<> {
                if (++publishCalls == failPublishNumber) throw std::runtime_error("publish failed");
                published.push_back(card);
                co_return;
            },
            [this] { return active; },
            [this]() -> QCoro::Task<> {
                ++failures;
                co_return;
            });
    }

    // The gate is copied and popped before it is resolved: resolving can let the loop go on to its
    // next render, which pushes a new gate onto the same deque.
    void releaseOne() {
        ASSERT_FALSE(pendingRenders.empty());
        SharedPromise<> gate = pendingRenders.front();
        pendingRenders.pop_front();
        gate.resolve();
    }
};

TEST(OverlayUpdates, InactiveUpdateCompletesAtOnceWithoutRendering) {
    ScriptedCard s;
    s.active = false;
    OverlayUpdates updates = s.make();
    const SharedResult<> done = updates.update();
    EXPECT_TRUE(done.isDone());
    EXPECT_EQ(s.renders, 0);
}

TEST(OverlayUpdates, UpdatesDuringARenderCauseExactlyOneMoreRender) {
    ScriptedCard s;
    OverlayUpdates updates = s.make();
    const SharedResult<> first = updates.update();
    ASSERT_EQ(s.renders, 1);
    for (int i = 0; i < 10; ++i) updates.update();
    EXPECT_EQ(s.renders, 1);
    s.releaseOne();
    // The second render starts only once the first card has been handled, so without this wait
    // releaseOne() could find no gate.
    ASSERT_TRUE(waitUntil([&] { return s.renders == 2; }));
    s.releaseOne();
    // The first result covers the whole loop, including the render asked for later, so both cards
    // are out once it completes. It is passed as a parameter because the coroutine keeps its
    // parameters, while captures would go with the temporary lambda.
    runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(first));
    EXPECT_EQ(s.renders, 2);
    EXPECT_EQ(s.published, (std::vector<QByteArray>{"card1", "card2"}));
}

TEST(OverlayUpdates, InvalidateDuringARenderPublishesNothing) {
    ScriptedCard s;
    OverlayUpdates updates = s.make();
    const SharedResult<> running = updates.update();
    updates.update();  // pending as well; dropped by invalidate
    updates.invalidate();
    // Invalidating does not end the render that waits at its gate; it still has to be released
    // before the loop can finish.
    s.releaseOne();
    runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(running));
    EXPECT_EQ(s.renders, 1);
    EXPECT_TRUE(s.published.empty());
    EXPECT_EQ(s.failures, 0);
}

TEST(OverlayUpdates, TransmissionEndingDuringARenderDropsTheCard) {
    ScriptedCard s;
    OverlayUpdates updates = s.make();
    const SharedResult<> running = updates.update();
    // Changed after the render has begun, so an activity check made only at the start of update()
    // would let this card through.
    s.active = false;
    s.releaseOne();
    runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(running));
    EXPECT_TRUE(s.published.empty());
}

TEST(OverlayUpdates, CurrentFailureCallsOnFailureOnceAndALaterUpdateStartsAgain) {
    ScriptedCard s;
    s.failPublishNumber = 1;
    OverlayUpdates updates = s.make();
    const SharedResult<> running = updates.update();
    updates.update();  // would render again, but the failure invalidates it
    s.releaseOne();
    runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(running));
    EXPECT_EQ(s.failures, 1);
    EXPECT_EQ(s.renders, 1);

    // The render runs up to its gate within this call, so the count can be checked without
    // waiting.
    const SharedResult<> again = updates.update();
    EXPECT_EQ(s.renders, 2);
    s.releaseOne();
    runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(again));
    // The failed publish used up "card1" and number 1, so the second attempt no longer matches
    // failPublishNumber.
    EXPECT_EQ(s.published, (std::vector<QByteArray>{"card2"}));
    EXPECT_EQ(s.failures, 1);
}

TEST(OverlayUpdates, FailureOfAnOutdatedRenderIsIgnoredAndTheLoopGoesOn) {
    ScriptedCard s;
    s.failRender = true;
    OverlayUpdates updates = s.make();
    const SharedResult<> running = updates.update();
    // The order matters: an update made before invalidate() would be dropped with the render,
    // while one made after it still counts.
    updates.invalidate();
    updates.update();  // same loop: a render after the invalidated one
    s.releaseOne();
    ASSERT_TRUE(waitUntil([&] { return s.renders == 2; }));
    s.failRender = false;
    s.releaseOne();
    runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(running));
    EXPECT_EQ(s.failures, 0);
    EXPECT_EQ(s.published, (std::vector<QByteArray>{"card2"}));
}

TEST(OverlayUpdates, ErrorOfTheFailureCallbackReachesTheAwaiter) {
    int renders = 0;
    OverlayUpdates updates(
        [&]() -> QCoro::Task<QByteArray> {
            ++renders;
            throw std::runtime_error("render failed");
            // Not reached, but a co_return makes this lambda a coroutine, so the exception is kept
            // in the task instead of leaving the call itself.
            co_return QByteArray();
        },
        [](QByteArray) -> QCoro::Task<> { co_return; }, [] { return true; },
        []() -> QCoro::Task<> {
            throw std::runtime_error("release failed");
            co_return;
        });
    const SharedResult<> running = updates.update();
    EXPECT_THROW(runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(running)), std::runtime_error);
    updates.update();
    EXPECT_EQ(renders, 2);  // the failed loop counts as ended
}

// What a callback saw of its own closure after its wait, and how many wait now; kept outside the closures, which
// may be gone by then.
std::vector<bool> overlayClosureAfterWait;
int overlayCallbacksWaiting = 0;

enum class OverlayStep { render, publish, failure };

// The station drops its updates, closures and all, while a drain waits in one of them: the callback that waits
// reads its captures when it resumes, so the drain calls each from a copy it keeps.
TEST(OverlayUpdates, ADrainThatOutlivesItsUpdatesKeepsTheClosureOfTheCallbackThatWaits) {
    using telvor::testing::ClosureProbe;
    for (const OverlayStep waiting : {OverlayStep::render, OverlayStep::publish, OverlayStep::failure}) {
        SCOPED_TRACE(static_cast<int>(waiting));
        overlayClosureAfterWait.clear();
        overlayCallbacksWaiting = 0;
        SharedPromise<> gate;
        // Each callback decides before its wait whether it waits: nothing of its closure but the probe is read
        // after it.
        auto updates = std::make_unique<OverlayUpdates>(
            [waiting, gate, probe = ClosureProbe()]() -> QCoro::Task<QByteArray> {
                // The failure callback runs only after an error, so its case needs a render that
                // throws at once.
                if (waiting == OverlayStep::failure) throw std::runtime_error("render failed");
                if (waiting == OverlayStep::render) {
                    // Held in the coroutine's own frame, so the wait itself does not depend on the
                    // closure.
                    const SharedResult<> until = gate.result();
                    ++overlayCallbacksWaiting;
                    co_await until;
                    overlayClosureAfterWait.push_back(probe.here());
                }
                co_return QByteArray("card");
            },
            [waiting, gate, probe = ClosureProbe()](QByteArray) -> QCoro::Task<> {
                if (waiting != OverlayStep::publish) co_return;
                const SharedResult<> until = gate.result();
                ++overlayCallbacksWaiting;
                co_await until;
                overlayClosureAfterWait.push_back(probe.here());
            },
            [] { return true; },
            [waiting, gate, probe = ClosureProbe()]() -> QCoro::Task<> {
                if (waiting != OverlayStep::failure) co_return;
                const SharedResult<> until = gate.result();
                ++overlayCallbacksWaiting;
                co_await until;
                overlayClosureAfterWait.push_back(probe.here());
            });
        const SharedResult<> running = updates->update();
        // The callback must already be suspended when the updates go, or the case would not test a
        // closure dropped during a wait.
        ASSERT_TRUE(waitUntil([&] { return overlayCallbacksWaiting == 1; }));
        updates.reset();
        gate.resolve();
        ASSERT_TRUE(waitUntil([&] { return !overlayClosureAfterWait.empty(); }));
        EXPECT_TRUE(overlayClosureAfterWait.front()) << "a callback read the captures of a closure that was gone";
        // Lets the drain finish before the next case clears the shared records, so nothing from
        // this one can run into it.
        runTask([](SharedResult<> r) -> QCoro::Task<> { co_await r; }(running));
    }
}

}  // namespace
