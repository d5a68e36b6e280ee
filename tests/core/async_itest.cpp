// The asynchronous helpers on a real event loop.
#include "core/async.h"
#include "core/errors.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> valueAfter(std::chrono::milliseconds delay, int value) {
    co_await QCoro::sleepFor(delay);
    co_return value;
}

QCoro::Task<> throwAfter(std::chrono::milliseconds delay) {
    co_await QCoro::sleepFor(delay);
    throw FormatError("boom");
}

struct UncaughtCapture {
    std::vector<std::string> seen;
    UncaughtHandler previous;
    UncaughtCapture() {
        previous = setUncaughtHandler([this](const std::string& label, std::exception_ptr e) {
            seen.push_back(label + "|" + describeError(e));
        });
    }
    ~UncaughtCapture() { setUncaughtHandler(std::move(previous)); }
};

}  // namespace

TEST(Spawn, ExceptionReachesTheUncaughtHandlerNotTheLoop) {
    UncaughtCapture capture;
    spawn(throwAfter(5ms), "receive open");
    ASSERT_TRUE(waitUntil([&] { return !capture.seen.empty(); }));
    EXPECT_EQ(capture.seen.front(), "receive open|FormatException: boom");
}

TEST(Spawn, SynchronousThrowIsCaughtToo) {
    UncaughtCapture capture;
    spawn([]() -> QCoro::Task<> {
        throw StateError("at once");
        co_return;
    }(), "sync");
    ASSERT_TRUE(waitUntil([&] { return !capture.seen.empty(); }));
    EXPECT_EQ(capture.seen.front(), "sync|StateError: at once");
}

TEST(SharedResultTest, SeveralCallersGetTheOneOutcome) {
    auto shared = share(valueAfter(10ms, 7));
    int calls = 0;
    auto waiter = [&]() -> QCoro::Task<int> {
        ++calls;
        co_return co_await shared;
    };
    auto a = share(waiter());
    auto b = share(waiter());
    EXPECT_EQ(runTask(withTimeout(a, 2s)), std::optional<int>(7));
    EXPECT_EQ(runTask(withTimeout(b, 2s)), std::optional<int>(7));
    // Awaiting after completion answers at once with the same value.
    EXPECT_EQ(runTask([&]() -> QCoro::Task<int> { co_return co_await shared; }()), 7);
    EXPECT_EQ(calls, 2);
}

TEST(SharedResultTest, ExceptionGoesToEveryCaller) {
    auto shared = share(throwAfter(5ms));
    EXPECT_THROW(runTask([&]() -> QCoro::Task<> { co_await shared; }()), FormatError);
    EXPECT_THROW(runTask([&]() -> QCoro::Task<> { co_await shared; }()), FormatError);
}

TEST(WithTimeout, TimeOutFiresAndTheWorkGoesOnUnlessCancelled) {
    auto work = share(valueAfter(200ms, 3));
    bool cancelled = false;
    EXPECT_EQ(runTask(withTimeout(work, 20ms, [&] { cancelled = true; })), std::nullopt);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(work.isDone());
    // The work was not stopped: a longer wait still sees its value.
    EXPECT_EQ(runTask(withTimeout(work, 2s)), std::optional<int>(3));
}

TEST(WithTimeout, VoidWorkReportsCompletion) {
    EXPECT_TRUE(runTask(withTimeout(QCoro::sleepFor(5ms), 2s)));
    EXPECT_FALSE(runTask(withTimeout(QCoro::sleepFor(500ms), 10ms)));
    EXPECT_THROW(runTask(withTimeout(throwAfter(1ms), 2s)), FormatError);
}

// Work that has already finished when the wait starts, handed over as a temporary.
TEST(WithTimeout, WorkFinishedBeforeTheWaitGivesItsOutcome) {
    auto failsAtOnce = []() -> QCoro::Task<int> {
        throw FormatError("at once");
        co_return 0;
    };
    auto valueAtOnce = []() -> QCoro::Task<int> { co_return 7; };
    EXPECT_THROW(runTask(withTimeout(failsAtOnce(), 2s)), FormatError);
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
    EXPECT_EQ(*result, (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(CancellableSleep, CancelEndsTheSleepEarly) {
    CancelToken token;
    QTimer::singleShot(10, [token]() mutable { token.cancel(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(runTask(sleepFor(10s, token)));
    EXPECT_LT(timer.elapsed(), 5000);
    // Already cancelled: returns at once.
    EXPECT_FALSE(runTask(sleepFor(10s, token)));
    EXPECT_TRUE(runTask(sleepFor(5ms)));
}
