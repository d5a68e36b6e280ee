// The shapes of co_await that GCC 12 (Debian 12's compiler) gets wrong, each next to the form the station
// writes instead. Values count their constructions and destructions in plain integers, so a value destroyed
// twice shows up as a count, not as a crash, also under the sanitizers. When the compiler is mended the
// "GCC 12" expectations fail, and the rule in docs/ARCHITECTURE.md that the test stands for can go.
#include "support/closure_probe.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <functional>
#include <memory>
#include <string>

using telvor::testing::runTask;

namespace {

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool gcc12 = true;
#else
constexpr bool gcc12 = false;
#endif

struct Counts {
    int made = 0;
    int gone = 0;
};
Counts counts;

struct Counted {
    int value = 7;
    Counted() { ++counts.made; }
    Counted(const Counted& other) : value(other.value) { ++counts.made; }
    Counted(Counted&& other) noexcept : value(other.value) { ++counts.made; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { ++counts.gone; }
};

struct Aggregate {
    Counted counted;
};

// Extra destructions of what a step made, once every frame it touched has ended.
int extraDestructions(const std::function<QCoro::Task<>()>& step) {
    counts = {};
    runTask(step());
    telvor::testing::spinFor(std::chrono::milliseconds(5));
    return counts.gone - counts.made;
}

QCoro::Task<> later() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
}

QCoro::Task<int> suspendingRead(Counted value) {
    co_await later();
    co_return value.value;
}

struct AlreadyDone {
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) {}
    void await_resume() {}
};

QCoro::Task<int> readyRead(Aggregate value) {
    co_await AlreadyDone{};
    co_return value.counted.value;
}

QCoro::Task<Counted> counted() {
    co_await later();
    co_return Counted{};
}

// A coroutine of its own rather than a lambda: the fault shows in this shape.
QCoro::Task<> awaitInsideConditional(bool flag) {
    const Counted c = flag ? co_await counted() : co_await counted();
    (void)c;
}

struct CountedAwaiter {
    Counted counted;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        QTimer::singleShot(1, [h] { h.resume(); });
    }
    int await_resume() const { return counted.value; }
};

struct PointerAwaiter {
    const Counted* counted;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        QTimer::singleShot(1, [h] { h.resume(); });
    }
    int await_resume() const { return counted->value; }
};

struct Holder {
    std::string member = "kept";
    std::string* pointer = &member;
    QCoro::Task<std::string> giveMember() {
        co_await later();
        co_return member;
    }
    QCoro::Task<std::string> giveThroughPointer() {
        co_await later();
        co_return *pointer;
    }
    QCoro::Task<std::string> giveCopy() {
        co_await later();
        const std::string copy = member;
        co_return copy;
    }
};

// Holds a callback coroutine and awaits it, in place or from a copy of its own.
struct CallbackHolder {
    std::function<QCoro::Task<bool>()> callback;
    QCoro::Task<bool> callInPlace() { co_return co_await callback(); }
    QCoro::Task<bool> callFromCopy() {
        const std::function<QCoro::Task<bool>()> copy = callback;
        co_return co_await copy();
    }
};

}  // namespace

TEST(CoroutineShapes, ATaskCalledWithATemporaryAggregateIsNamedBeforeItIsAwaited) {
    // Awaited in the same expression, a task that finishes without suspending destroys its argument twice.
    EXPECT_EQ(extraDestructions([]() -> QCoro::Task<> { (void)co_await readyRead(Aggregate{}); }), gcc12 ? 1 : 0);
    EXPECT_EQ(extraDestructions([]() -> QCoro::Task<> {
                  auto task = readyRead(Aggregate{});
                  (void)co_await std::move(task);
              }),
              0);
    // A task that suspends first, or an argument with constructors of its own, is fine in place.
    EXPECT_EQ(extraDestructions([]() -> QCoro::Task<> { (void)co_await suspendingRead(Counted{}); }), 0);
}

TEST(CoroutineShapes, ABracedAwaiterHoldsPlainPointers) {
    EXPECT_EQ(extraDestructions([]() -> QCoro::Task<> { (void)co_await CountedAwaiter{Counted{}}; }), gcc12 ? 1 : 0);
    EXPECT_EQ(extraDestructions([]() -> QCoro::Task<> {
                  const Counted counted;
                  (void)co_await PointerAwaiter{&counted};
              }),
              0);
}

TEST(CoroutineShapes, NoAwaitInsideAConditionalAndNoConditionalInsideAnAwait) {
    const bool flag = true;
    EXPECT_EQ(extraDestructions([flag] { return awaitInsideConditional(flag); }), gcc12 ? 1 : 0);
    EXPECT_EQ(
        extraDestructions([flag]() -> QCoro::Task<> { (void)co_await suspendingRead(flag ? Counted{} : Counted{}); }),
        gcc12 ? 1 : 0);
    // One await per branch of an if, the argument named first.
    EXPECT_EQ(extraDestructions([flag]() -> QCoro::Task<> {
                  if (flag) {
                      const Counted c = co_await counted();
                      (void)c;
                  } else {
                      const Counted c = co_await counted();
                      (void)c;
                  }
                  const Counted argument = flag ? Counted{} : Counted{};
                  (void)co_await suspendingRead(argument);
              }),
              0);
}

TEST(CoroutineShapes, CoReturnOfWhatIsNoLocalCopiesItFirst) {
    Holder holder;
    EXPECT_EQ(runTask(holder.giveMember()), "kept");
    EXPECT_EQ(holder.member, gcc12 ? "" : "kept") << "GCC 12 moves from a member named in co_return";
    holder.member = "kept";
    EXPECT_EQ(runTask(holder.giveThroughPointer()), "kept");
    EXPECT_EQ(holder.member, gcc12 ? "" : "kept") << "and from what a pointer points to";
    holder.member = "kept";
    EXPECT_EQ(runTask(holder.giveCopy()), "kept");
    EXPECT_EQ(holder.member, "kept");
}

// Claimed once, not so: a future from a worker is awaited in place.
TEST(CoroutineShapes, AFutureIsAwaitedInPlace) {
    EXPECT_EQ(extraDestructions([]() -> QCoro::Task<> {
                  const Counted c = co_await QtConcurrent::run([] { return Counted{}; });
                  EXPECT_EQ(c.value, 7);
              }),
              0);
}

// Not a compiler fault but the language: a lambda's captures live in the lambda object, not in the frame.
TEST(CoroutineShapes, ALambdaCoroutineOutlivesItsTemporaryLambdaButNotItsCaptures) {
    auto shared = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = shared;
    auto task = [kept = std::move(shared)]() -> QCoro::Task<> { co_await later(); }();
    EXPECT_TRUE(watch.expired()) << "the capture went with the lambda while the coroutine still waits";
    runTask(std::move(task));

    auto parameter = std::make_shared<int>(1);
    const std::weak_ptr<int> kept = parameter;
    auto safe = [](std::shared_ptr<int> p) -> QCoro::Task<> {
        co_await later();
        (void)p;
    }(std::move(parameter));
    EXPECT_FALSE(kept.expired()) << "a parameter lives in the coroutine frame";
    runTask(std::move(safe));
}

// The same for a callback stored in an object: destroyed while the callback waits, the holder takes the captures
// with it, unless it called the callback from a copy in its own frame.
TEST(CoroutineShapes, AStoredCallbackKeepsItsCapturesOnlyWhenCalledFromACopy) {
    using telvor::testing::ClosureProbe;
    const auto make = [] {
        auto holder = std::make_unique<CallbackHolder>();
        holder->callback = [probe = ClosureProbe()]() -> QCoro::Task<bool> {
            co_await later();
            co_return probe.here();
        };
        return holder;
    };
    auto holder = make();
    auto inPlace = holder->callInPlace();
    holder.reset();
    EXPECT_FALSE(runTask(std::move(inPlace))) << "the captures went with the holder while the callback waited";

    holder = make();
    auto fromCopy = holder->callFromCopy();
    holder.reset();
    EXPECT_TRUE(runTask(std::move(fromCopy)));
}
