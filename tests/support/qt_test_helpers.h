// Helpers for tests that run coroutines and wait on Qt's event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "core/async.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace telvor::testing {

// Runs the event loop until `done` is true or `limit` passes; returns `done()`. The loop sleeps until an
// event comes: processEvents with a time limit would ignore WaitForMoreEvents and spin a whole core.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;  // wakes the sleeping loop so `done` and the limit are looked at again
    tick.start(5);
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for `duration`, and then once more for what was posted meanwhile: a thread that gets the
// processor back only after the duration has passed still delivers what was posted before the pause.
inline void spinFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    waitUntil([&] { return timer.elapsed() >= duration.count(); }, duration + std::chrono::seconds(1));
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Stands in for work that never ends: a peer that does not answer, a name lookup that hangs. Each wait()
// sleeps until release() (the destructor calls it), which wakes every sleeper and turns the loop until they
// have ended, so that a test leaves nothing of them running behind it.
class Stall {
public:
    Stall() = default;
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    ~Stall() { release(); }

    QCoro::Task<> wait() {
        const std::shared_ptr<int> sleeping = sleeping_;
        const CancelToken token = token_;
        ++*sleeping;
        co_await sleepFor(std::chrono::hours(1), token);
        --*sleeping;
    }
    void release() {
        token_.cancel();
        waitUntil([sleeping = sleeping_] { return *sleeping == 0; }, std::chrono::seconds(10));
    }

private:
    CancelToken token_;
    std::shared_ptr<int> sleeping_ = std::make_shared<int>(0);
};

// What runTask's runner leaves behind. Shared with the runner, which outlives runTask when the task does
// not finish in time and may still write here later.
template <typename T>
struct TaskOutcome {
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// Runs a task on the event loop to its end and returns its value (or rethrows its exception).
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    // The task and the outcome are parameters, so they live in the coroutine's frame, not on this stack.
    auto runner = [](QCoro::Task<T> pending, std::shared_ptr<TaskOutcome<T>> shared) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(pending);
            } else {
                shared->value = co_await std::move(pending);
            }
        } catch (...) {
            shared->error = std::current_exception();
        }
        shared->finished = true;
    };
    auto running = runner(std::move(task), outcome);
    if (!waitUntil([&] { return outcome->finished; }, limit)) throw std::runtime_error("task did not finish in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Runs `task` without waiting for it (it starts at once); `done` turns true when it has ended, however it ended.
// An error it raises goes to the uncaught handler of spawn().
inline void startTask(QCoro::Task<> task, bool& done) {
    spawn([](QCoro::Task<> pending, bool* flag) -> QCoro::Task<> {
        try {
            co_await std::move(pending);
        } catch (...) {
            *flag = true;
            throw;
        }
        *flag = true;
    }(std::move(task), &done));
}

}  // namespace telvor::testing
