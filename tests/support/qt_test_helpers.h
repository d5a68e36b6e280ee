// Helpers for tests that run coroutines and wait on Qt's event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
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

// Runs the event loop for `duration`.
inline void spinFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    waitUntil([&] { return timer.elapsed() >= duration.count(); }, duration + std::chrono::seconds(1));
}

// Runs a task on the event loop to its end and returns its value (or rethrows its exception).
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool finished = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                value = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
    };
    auto running = runner();
    if (!waitUntil([&] { return finished; }, limit)) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace telvor::testing
