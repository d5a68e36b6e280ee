// Work that runs on a worker thread while a coroutine on the event loop awaits its result. QFuture carries only
// QException subclasses, so whatever the work throws travels as an exception_ptr and is raised again here, as
// the type it was thrown as.
#pragma once

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace telvor {

// Runs `work` (a callable without arguments that returns a value) on `pool`, Qt's global pool by default.
template <typename Work, typename Result = std::invoke_result_t<Work>>
QCoro::Task<Result> onWorker(Work work, QThreadPool* pool = nullptr) {
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
    };
    // Named future: GCC 12 mishandles temporaries inside a co_await expression.
    QFuture<Outcome> job =
        QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), [work = std::move(work)]() mutable -> Outcome {
            try {
                return Outcome{work(), nullptr};
            } catch (...) {
                return Outcome{std::nullopt, std::current_exception()};
            }
        });
    Outcome outcome = co_await job;
    if (outcome.error) std::rethrow_exception(outcome.error);
    Result result = std::move(*outcome.value);
    co_return result;
}

}  // namespace telvor
