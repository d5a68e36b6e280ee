// The asynchronous helpers on a real event loop.
#include "core/async.h"
#include "core/errors.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <qcoro/qcorotimer.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The delay runs on a Qt timer, so the value arrives only while an event loop turns on this
// thread; the tests get that from runTask or waitUntil.
QCoro::Task<int> valueAfter(std::chrono::milliseconds delay, int value) {
    co_await QCoro::sleepFor(delay);
    co_return value;
}

// Work that ends only once the test opens its gate, so no time-out in a test races it.
QCoro::Task<int> valueOnceOpened(SharedResult<> gate, int value) {
    // The gate is a by-value parameter, so the coroutine frame holds its own handle and the caller
    // may pass the temporary that gate.result() returns.
    co_await gate;
    co_return value;
}

// Sleeping first makes the exception rise from a later loop turn, after the caller already holds
// the task.
QCoro::Task<> throwAfter(std::chrono::milliseconds delay) {
    co_await QCoro::sleepFor(delay);
    throw FormatError("boom");
}

// Swaps in a recording handler for one test and puts the earlier one back on destruction, so tests
// don't hear each other's errors. The installed handler holds this, so the object has to stay
// where it was built while it is in place.
struct UncaughtCapture {
    std::vector<std::string> seen;
    UncaughtHandler previous;
    UncaughtCapture() {
        // An entry joins label and description with a bar: a FormatError "boom" spawned as
        // "receive open" becomes "receive open|FormatException: boom".
        previous = setUncaughtHandler(
            [this](const std::string& label, std::exception_ptr e) { seen.push_back(label + "|" + describeError(e)); });
    }
    ~UncaughtCapture() { setUncaughtHandler(std::move(previous)); }
};

}  // namespace

TEST(Spawn, ExceptionReachesTheUncaughtHandlerNotTheLoop) {
    UncaughtCapture capture;
    spawn(throwAfter(5ms), "receive open");
    // This has to be an ASSERT: front() on an empty vector is undefined, so the test must stop
    // here if nothing was reported.
    ASSERT_TRUE(waitUntil([&] { return !capture.seen.empty(); }));
    EXPECT_EQ(capture.seen.front(), "receive open|FormatException: boom");
}

TEST(Spawn, SynchronousThrowIsCaughtToo) {
    UncaughtCapture capture;
    spawn(
        []() -> QCoro::Task<> {
            throw StateError("at once");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would leave
            // the lambda call itself, before spawn ran, instead of being stored in the task.
            co_return;
        }(),
        "sync");
    ASSERT_TRUE(waitUntil([&] { return !capture.seen.empty(); }));
    EXPECT_EQ(capture.seen.front(), "sync|StateError: at once");
}

TEST(SharedResultTest, SeveralCallersGetTheOneOutcome) {
    auto shared = share(valueAfter(10ms, 7));
    int calls = 0;
    // The captures live in the closure, not in the coroutine frame. Keeping the lambda in a named
    // variable keeps them valid while both waiters are suspended.
    auto waiter = [&]() -> QCoro::Task<int> {
        ++calls;
        co_return co_await shared;
    };
    // Both waiters start before the 10 ms are over, so two awaiters hang on one pending outcome.
    auto a = share(waiter());
    auto b = share(waiter());
    EXPECT_EQ(runTask(withTimeout(a, 2s)), std::optional<int>(7));
    EXPECT_EQ(runTask(withTimeout(b, 2s)), std::optional<int>(7));
    // Awaiting after completion answers at once with the same value.
    EXPECT_EQ(runTask([&]() -> QCoro::Task<int> { co_return co_await shared; }()), 7);
    // Two, not three: the last await above goes straight to the shared result and not through the
    // waiter lambda.
    EXPECT_EQ(calls, 2);
}

TEST(SharedResultTest, ExceptionGoesToEveryCaller) {
    auto shared = share(throwAfter(5ms));
    EXPECT_THROW(runTask([&]() -> QCoro::Task<> { co_await shared; }()), FormatError);
    // The first await has already rethrown the error, so this one shows that the outcome is kept
    // and not used up by its first reader.
    EXPECT_THROW(runTask([&]() -> QCoro::Task<> { co_await shared; }()), FormatError);
}

TEST(WithTimeout, TimeOutFiresAndTheWorkGoesOnUnlessCancelled) {
    SharedPromise<> gate;
    auto work = share(valueOnceOpened(gate.result(), 3));
    bool cancelled = false;
    // A time-out gives nullopt and runs the callback. The callback here only sets a flag and does
    // nothing to the work, which is why the work can still finish below.
    EXPECT_EQ(runTask(withTimeout(work, 20ms, [&] { cancelled = true; })), std::nullopt);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(work.isDone());
    // The work was not stopped: once it can end, a longer wait sees its value.
    gate.resolve();
    EXPECT_EQ(runTask(withTimeout(work, 2s)), std::optional<int>(3));
}

TEST(WithTimeout, VoidWorkReportsCompletion) {
    // Work without a value has nothing to put in an optional, so the wait answers with a bool:
    // true for finished in time, false for timed out.
    EXPECT_TRUE(runTask(withTimeout(QCoro::sleepFor(5ms), 2s)));
    // The work goes on after the time-out; waiting for its end keeps it from outliving the test.
    SharedPromise<> gate;
    // The gate's result goes in as a parameter, because the lambda is a temporary that is gone
    // after this statement while its coroutine is still suspended.
    const auto slow = share([](SharedResult<> opened) -> QCoro::Task<> { co_await opened; }(gate.result()));
    EXPECT_FALSE(runTask(withTimeout(slow, 10ms)));
    gate.resolve();
    EXPECT_TRUE(waitUntil([&] { return slow.isDone(); }));
    // An error in the work comes out of the wait as itself and is not reported as a time-out.
    EXPECT_THROW(runTask(withTimeout(throwAfter(1ms), 2s)), FormatError);
}

// Work that has already finished when the wait starts, handed over as a temporary.
TEST(WithTimeout, WorkFinishedBeforeTheWaitGivesItsOutcome) {
    // A QCoro task runs at once up to its first suspension, so this one already holds its
    // exception when the caller receives it.
    auto failsAtOnce = []() -> QCoro::Task<int> {
        throw FormatError("at once");
        co_return 0;
    };
    auto valueAtOnce = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_THROW(runTask(withTimeout(failsAtOnce(), 2s)), FormatError);
    // The plain task and the shared handle are both tried, for the error and for the value, since
    // withTimeout accepts either.
    EXPECT_THROW(runTask(withTimeout(share(failsAtOnce()), 2s)), FormatError);
    EXPECT_EQ(runTask(withTimeout(valueAtOnce(), 2s)), std::optional<int>(7));
    EXPECT_EQ(runTask(withTimeout(share(valueAtOnce()), 2s)), std::optional<int>(7));
}

TEST(WithTimeout, ImmediateWorkKeepsANonTrivialValue) {
    // Work that finishes before the wait starts, with a value that owns heap memory.
    auto immediate = []() -> QCoro::Task<std::vector<QString>> {
        std::vector<QString> names{QStringLiteral("first"), QStringLiteral("second")};
        co_return names;
    };
    const auto result = runTask(withTimeout(immediate(), 1s));
    ASSERT_TRUE(result.has_value());
    // Comparing the contents, not just the presence of a value, would show a vector that was moved
    // from or destroyed on its way through the wait.
    EXPECT_EQ(*result, (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(CancellableSleep, CancelEndsTheSleepEarly) {
    CancelToken token;
    // The lambda cancels its own copy of the token, so this works only because copies share one
    // cancelled state. It is mutable because captured copies are otherwise const.
    QTimer::singleShot(10, [token]() mutable { token.cancel(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(runTask(sleepFor(10s, token)));
    // The bound sits far above the 10 ms cancel and far below the 10 s sleep, so a slow machine
    // passes and a sleep that ignored the token fails.
    EXPECT_LT(timer.elapsed(), 5000);
    // Already cancelled: returns at once.
    EXPECT_FALSE(runTask(sleepFor(10s, token)));
    EXPECT_TRUE(runTask(sleepFor(5ms)));
}

// ---- the callback rule ----------------------------------------------------------------------------

TEST(CallbackRule, AnAwaiterResumesOnALaterTurnNeverInsideResolve) {
    SharedPromise<int> promise;
    std::optional<int> seen;
    // Everything the coroutine needs is passed as a parameter and copied into its frame. Captures
    // would dangle, because the closure dies at the end of this statement.
    auto waiter = [](SharedResult<int> result, std::optional<int>* out) -> QCoro::Task<> { *out = co_await result; }(
                                                                            promise.result(), &seen);
    promise.resolve(5);
    EXPECT_TRUE(promise.isSettled());
    // No loop turn has happened since resolve(), so a value here could only have come from a
    // resume inside that call.
    EXPECT_FALSE(seen.has_value()) << "the awaiter ran inside resolve()";
    ASSERT_TRUE(waitUntil([&] { return seen.has_value(); }));
    EXPECT_EQ(*seen, 5);
}

TEST(CallbackRule, AnOwnerSettlingInItsDestructorIsGoneBeforeItsAwaiterResumes) {
    struct Owner {
        SharedPromise<> closed;
        bool* alive = nullptr;
        // The flag falls only after resolve() returns. An awaiter resumed inside resolve() would
        // still read alive as true, which is what the test looks for.
        ~Owner() {
            closed.resolve();
            *alive = false;
        }
    };
    bool alive = true;
    // Starts as the failing value, so the final check passes only if the awaiter really ran and
    // saw the owner gone.
    bool ownerAliveOnResume = true;
    bool resumed = false;
    auto owner = std::make_unique<Owner>();
    owner->alive = &alive;
    auto waiter = [](SharedResult<> result, bool* aliveFlag, bool* seenAlive, bool* done) -> QCoro::Task<> {
        co_await result;
        *seenAlive = *aliveFlag;
        *done = true;
    }(owner->closed.result(), &alive, &ownerAliveOnResume, &resumed);
    owner.reset();
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    EXPECT_FALSE(ownerAliveOnResume);
}

// The event loop goes on serving other work while a task waits on each kind of wait there is.
TEST(CallbackRule, TheEventLoopKeepsTurningWhileATaskWaits) {
    // The wait is a factory and not a ready task, because tasks start at once: built with the
    // table, the 60 ms waits would all run during the first case.
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> wait;
    };
    const std::vector<Case> cases{
        {"promise",
         [] {
             SharedPromise<> promise;
             QTimer::singleShot(60, [promise]() mutable { promise.resolve(); });
             return [](SharedResult<> result) -> QCoro::Task<> { co_await result; }(promise.result());
         }},
        {"shared task",
         [] { return [](SharedResult<int> result) -> QCoro::Task<> { co_await result; }(share(valueAfter(60ms, 1))); }},
        {"bounded wait", [] { return []() -> QCoro::Task<> { co_await withTimeout(valueAfter(60ms, 1), 10s); }(); }},
        {"sleep", [] { return []() -> QCoro::Task<> { co_await sleepFor(60ms); }(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ticks = 0;
        // A 5 ms ticker could fire about twelve times in a 60 ms wait. The check asks for just one
        // tick, so a busy machine doesn't fail it.
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(5);
        bool done = false;
        // The function object is taken by value so that it lives in the frame for as long as the
        // wait it started.
        auto runner = [](std::function<QCoro::Task<>()> wait, bool* finished) -> QCoro::Task<> {
            co_await wait();
            *finished = true;
        }(c.wait, &done);
        // The runner has returned at its first suspension and no loop turn has followed, so a true
        // value would mean the wait didn't wait.
        EXPECT_FALSE(done);
        ASSERT_TRUE(waitUntil([&] { return done; }));
        EXPECT_GT(ticks, 0);
    }
}

// Awaiting an outcome that is already there finishes the awaiting task within the call that started it.
TEST(CallbackRule, AwaitingWhatHasAlreadySettledDoesNotSuspend) {
    SharedPromise<int> resolved;
    resolved.resolve(3);
    SharedPromise<int> rejected;
    rejected.reject(std::make_exception_ptr(FormatError("no")));
    auto finishedTask = share([]() -> QCoro::Task<int> { co_return 4; }());
    CancelToken cancelled;
    cancelled.cancel();
    struct Case {
        const char* name;
        SharedResult<int> result;
    };
    for (const Case& c : {Case{"resolved", resolved.result()}, Case{"rejected", rejected.result()},
                          Case{"finished task", finishedTask}}) {
        SCOPED_TRACE(c.name);
        // The rejected case is turned into -1, so all three tasks end normally and readiness can
        // be checked the same way for each.
        auto task = [](SharedResult<int> result) -> QCoro::Task<int> {
            try {
                co_return co_await result;
            } catch (const FormatError&) {
                co_return -1;
            }
        }(c.result);
        // Checked with no loop turn in between: the await found the outcome there and went
        // straight on. This doesn't break the later-turn rule, which concerns awaiters already
        // suspended when the promise settles.
        EXPECT_TRUE(task.isReady());
        auto bounded = withTimeout(c.result, 1s);
        EXPECT_TRUE(bounded.isReady());
    }
    auto sleep = sleepFor(10s, cancelled);
    EXPECT_TRUE(sleep.isReady());
}

TEST(CallbackRule, PostedWorkRunsInOrderAndNotForADestroyedContext) {
    std::vector<int> order;
    auto context = std::make_unique<QObject>();
    // Posts with and without a context are mixed on purpose, to show that they share one order.
    postToLoop([&] { order.push_back(1); });
    postToLoop(context.get(), [&] { order.push_back(2); });
    postToLoop(context.get(), [&] { order.push_back(3); });
    postToLoop([&] { order.push_back(4); });
    auto gone = std::make_unique<QObject>();
    postToLoop(gone.get(), [&] { order.push_back(99); });
    // Destroyed before the loop turns, so 99 is still queued when its context goes and has to be
    // dropped.
    gone.reset();
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(waitUntil([&] { return order.size() == 4; }));
    // The wait above ends at four entries; this pause gives a wrongly kept 99 time to show up.
    spinFor(20ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(CallbackRule, ACallbackMayDestroyTheContextItRunsFor) {
    auto* owner = new QObject();
    QPointer<QObject> watch(owner);
    bool ran = false;
    // The callback deletes its own context and then still writes to ran, so the posted callable
    // must not be stored in a way that dies with the context.
    postToLoop(owner, [&] {
        delete owner;
        ran = true;
    });
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    spinFor(10ms);
    EXPECT_TRUE(watch.isNull());
}

// ---- the change notice ----------------------------------------------------------------------------

namespace {

// An owner in the shape of the station's change-notifying objects.
class Notifier : public QObject {
public:
    explicit Notifier(std::function<void()> onDeliver) : onDeliver_(std::move(onDeliver)) {}
    // Each step changes the value and marks the notice, so change(30) makes thirty marks within
    // one turn.
    void change(int times = 1) {
        for (int i = 0; i < times; ++i) {
            ++value;
            notice.mark();
        }
    }
    int value = 0;
    std::function<void()> onDeliver_;
    // Declared last, so it is destroyed first, while the function it calls still exists. The
    // lambda looks up onDeliver_ at delivery time, which lets a test swap the listener after
    // construction.
    ChangeNotice notice{this, [this] { onDeliver_(); }};
};

}  // namespace

TEST(ChangeNoticeTest, ManyMarksInATurnReachTheListenerOnceFromALaterTurnWithTheLastState) {
    std::vector<int> seen;
    // The listener names owner inside owner's own initializer. That works because it captures by
    // reference and runs only from a later turn, when construction is over.
    Notifier owner([&] { seen.push_back(owner.value); });
    owner.change(30);
    EXPECT_TRUE(owner.notice.isPending());
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
    spinFor(20ms);
    EXPECT_EQ(seen, std::vector<int>{30});
    EXPECT_FALSE(owner.notice.isPending());

    // A change made by the listener itself comes once more, from the turn after.
    seen.clear();
    owner.onDeliver_ = [&] {
        seen.push_back(owner.value);
        // Traced: change() makes 31 and the first delivery records it; the listener then adds 2,
        // and the second delivery records 33. The size check stops it there, or it would go on
        // forever.
        if (seen.size() == 1) owner.change(2);
    };
    owner.change();
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    spinFor(20ms);
    EXPECT_EQ(seen, (std::vector<int>{31, 33}));
}

TEST(ChangeNoticeTest, NothingArrivesAfterCloseOrOnceTheOwnerIsGone) {
    int delivered = 0;
    Notifier closedOwner([&] { ++delivered; });
    closedOwner.change();
    closedOwner.notice.close();
    // Covers the other side of close(): the first change was pending and is dropped, this one
    // comes afterwards and must not become pending.
    closedOwner.change();
    EXPECT_TRUE(closedOwner.notice.isClosed());
    EXPECT_FALSE(closedOwner.notice.isPending());

    auto gone = std::make_unique<Notifier>([&] { ++delivered; });
    gone->change();
    gone.reset();
    spinFor(30ms);
    EXPECT_EQ(delivered, 0);
}

TEST(ChangeNoticeTest, AListenerMayDestroyTheOwnerFromItsNotice) {
    // Starts with an empty function because the real listener needs the owner pointer, which
    // exists only after construction. It must be set before the first delivery.
    auto* owner = new Notifier({});
    QPointer<QObject> watch(owner);
    bool heard = false;
    owner->onDeliver_ = [&] {
        // Set before the delete, because this closure is stored in owner->onDeliver_ and is
        // destroyed with the owner. Nothing captured may be used after that.
        heard = true;
        owner->change();  // pending again when it goes
        delete owner;
    };
    owner->change();
    ASSERT_TRUE(waitUntil([&] { return heard; }));
    spinFor(20ms);
    EXPECT_TRUE(watch.isNull());
}

// ---- liveness after a wait ------------------------------------------------------------------------

namespace {

// A small owner in the shape the station's clients have: a coroutine that waits and then touches the owner.
class Waiter {
public:
    QCoro::Task<int> fetch(SharedResult<int> reply) {
        // Taken before the wait and kept in the frame, so the check afterwards doesn't have to
        // touch an owner that may be gone.
        const auto live = lifetime_.watch();
        const int value = co_await reply;
        // Has to stand between the wait and the first use of a member: after a destroyed owner,
        // reading offset_ would be a read of freed memory.
        live.check("The waiter was closed.");
        co_return value + offset_;
    }
    void close() { lifetime_.close(); }

private:
    Lifetime lifetime_;
    int offset_ = 100;
};

}  // namespace

TEST(LifetimeTest, AWaitGivesClosedErrorWhenTheOwnerClosedOrWentAwayMeanwhile) {
    enum class Then { nothing, close, destroy };
    for (Then then : {Then::nothing, Then::close, Then::destroy}) {
        SCOPED_TRACE(static_cast<int>(then));
        auto owner = std::make_unique<Waiter>();
        SharedPromise<int> reply;
        // The call runs fetch up to its wait, so closing or destroying the owner below happens
        // while it is suspended.
        auto fetched = share(owner->fetch(reply.result()));
        if (then == Then::close) owner->close();
        if (then == Then::destroy) owner.reset();
        reply.resolve(1);
        if (then == Then::nothing) {
            // The reply 1 plus the offset 100 gives 101.
            EXPECT_EQ(runTask(withTimeout(fetched, 2s)), std::optional<int>(101));
            continue;
        }
        try {
            runTask(withTimeout(fetched, 2s));
            ADD_FAILURE() << "no error";
        } catch (const ClosedError& e) {
            EXPECT_EQ(e.message(), "The waiter was closed.");
        }
    }
}

TEST(LifetimeTest, AWatchTellsClosedFromGone) {
    // A watch that was never tied to an owner counts as gone, so its check throws rather than
    // passing.
    LifetimeWatch watch;
    EXPECT_FALSE(watch.exists());
    EXPECT_THROW(watch.check("never had an owner"), ClosedError);
    {
        Lifetime lifetime;
        watch = lifetime.watch();
        EXPECT_TRUE(watch.isOpen());
        EXPECT_TRUE(static_cast<bool>(watch));
        EXPECT_NO_THROW(watch.check("open"));
        lifetime.close();
        EXPECT_TRUE(lifetime.isClosed());
        // Closed but still in scope: the owner exists and is not open. After the block both
        // answers are false.
        EXPECT_TRUE(watch.exists());
        EXPECT_FALSE(watch.isOpen());
    }
    EXPECT_FALSE(watch.exists());
    EXPECT_FALSE(watch.isOpen());
}

// A test's pause to let things settle delivers what was posted before it, even when the test's thread gets the
// processor back only after the pause is over (a busy machine): a pause of no time at all is that case.
TEST(TestPause, DeliversWhatWasPostedBeforeItHoweverLateTheThreadRuns) {
    for (const auto pause : {0ms, 10ms}) {
        bool delivered = false;
        // Queued, so the call can't run here and needs the loop turn that spinFor gives, even for
        // 0 ms.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&delivered] { delivered = true; }, Qt::QueuedConnection);
        spinFor(pause);
        EXPECT_TRUE(delivered) << pause.count() << " ms";
    }
}
