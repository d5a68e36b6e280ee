// Asynchronous building blocks shared by every subsystem: the callback rule and its one building block
// (postToLoop), the liveness check after a wait (Lifetime), the one way to detach a task (spawn), a result
// that several callers can await (SharedResult), a bounded wait (withTimeout) and a cancellable sleep.
// All of it runs on the one Qt event loop; nothing here is thread-safe, by design.
//
// The callback rule
// -----------------
// A promise settles, and an owner's callbacks (onFailure, onError, onChanged and their kin) run, from a
// later turn of the event loop: never inside the call that caused them. So whoever calls resolve(),
// close(), a setter or a destructor is never re-entered by an awaiter or a callback that frees the very
// object that call is working on, and a callback may destroy its owner, because the owner's code is no
// longer on the stack when it runs. The one thing that does not wait for a later turn is awaiting a
// result that has already settled: there is nothing to wait for, so it does not suspend.
//
// postToLoop() is how code keeps the rule: SharedPromise uses it to resume its awaiters, and an owner posts
// its callbacks through it instead of calling them in place. An object whose state a screen shows tells
// its listeners through its ChangeNotice, which posts once however often it is marked. What the rule cannot
// cover is an owner that is gone or closed by the time its own coroutine resumes after a co_await; for that
// the owner keeps a Lifetime and the coroutine checks its watch after every wait.
//
// Synchronous by design
// ---------------------
// A few calls run in place, because they are not notices but part of the work of the one calling them:
// - questions and steps an object asks of its owner and awaits or uses at once (DvbReceiver's readStatus,
//   openStream, stopStream, isTransmitting and log; BroadcastMedia's canPlay, refreshOverlay and
//   onNativeLayout; PttController's onTransmit; clocks, wall clocks and factories): a posted answer would
//   come too late to be of use;
// - the streaming hooks of one exchange (HttpClientRequest's onHead, onBodyPiece and onBodySent, a loopback
//   server's request handler, a child process's output lines): they run from the socket's or process's own
//   event, already a turn of their own, and must act before more data is read; their emitters check through
//   a QPointer that they still exist after each call;
// - CancelToken's callbacks, which only stop timers and sockets; the waits they end resume from a later turn;
// - the uncaught-error handler, which is the last stop of an error.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace telvor {

// ---- the callback rule ----------------------------------------------------------------------------

// Runs `work` from a later turn of the event loop, after whatever is on the stack now has returned. Work
// posted together runs in the order it was posted.
void postToLoop(std::function<void()> work);
// The same, but nothing runs when `context` has been destroyed by then: an owner posts its callbacks with
// itself as the context, so a callback never reaches an owner that is gone.
void postToLoop(QObject* context, std::function<void()> work);

// The one way an object whose state a screen shows tells its listeners that something changed. The owner
// marks every change; however many marks a turn of the loop holds, `deliver` (which emits the owner's
// changed() signal) runs once, from a later turn, so a listener reads a settled state and syncs at most once
// per turn, and may destroy the owner from its slot. Nothing is delivered after close() or once the owner
// is destroyed; a mark made while delivering is delivered from the turn after.
//
//     ChangeNotice notice_{this, [this] { Q_EMIT changed(); }};
//     ...
//     state_ = next;
//     notice_.mark();
class ChangeNotice {
public:
    ChangeNotice(QObject* owner, std::function<void()> deliver);
    ~ChangeNotice();
    ChangeNotice(const ChangeNotice&) = delete;
    ChangeNotice& operator=(const ChangeNotice&) = delete;

    void mark();
    // Final: a pending notice is dropped and later marks are ignored.
    void close();
    bool isPending() const { return state_->pending; }
    bool isClosed() const { return state_->closed; }

private:
    struct State {
        bool pending = false;
        bool closed = false;
        std::function<void()> deliver;
    };
    QObject* owner_;
    std::shared_ptr<State> state_;
};

// ---- liveness after a wait ------------------------------------------------------------------------

namespace detail {
struct LifetimeState {
    bool closed = false;
    bool destroyed = false;
};
}  // namespace detail

// What a coroutine holds across a co_await to learn afterwards whether its owner still exists and is
// still open. Copyable and cheap; it keeps nothing of the owner alive.
class LifetimeWatch {
public:
    LifetimeWatch() = default;
    // The owner still exists (closed or not).
    bool exists() const { return state_ && !state_->destroyed; }
    // The owner still exists and has not been closed.
    bool isOpen() const { return exists() && !state_->closed; }
    explicit operator bool() const { return isOpen(); }
    // Raises ClosedError with `message` unless the owner exists and is open.
    void check(std::string_view message) const;

private:
    friend class Lifetime;
    explicit LifetimeWatch(std::shared_ptr<const detail::LifetimeState> state) : state_(std::move(state)) {}
    std::shared_ptr<const detail::LifetimeState> state_;
};

// Kept by an owner whose coroutines wait. close() marks the owner closed for good; destroying the Lifetime
// (with its owner) marks it gone. Each coroutine takes watch() before its first wait and checks it after
// every wait:
//
//     const auto live = lifetime_.watch();
//     auto reply = co_await http_->send(request);
//     live.check("The DVB board client was closed.");   // ClosedError when closed or destroyed meanwhile
//
// Declare the Lifetime before the members the coroutines use, or call close() first in the destructor,
// so that nothing resumed while the owner is being torn down mistakes it for an open one.
class Lifetime {
public:
    Lifetime() : state_(std::make_shared<detail::LifetimeState>()) {}
    ~Lifetime() { state_->destroyed = true; }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    void close() { state_->closed = true; }
    bool isClosed() const { return state_->closed; }
    LifetimeWatch watch() const { return LifetimeWatch(state_); }

private:
    std::shared_ptr<detail::LifetimeState> state_;
};

// ---- uncaught errors of detached tasks ------------------------------------------------------------

// Receives every exception that escapes a spawned task. The application's error log installs one;
// until then the default writes a warning to the developer console.
using UncaughtHandler = std::function<void(const std::string& label, std::exception_ptr error)>;
// Installs a handler and returns the one it replaces (empty for the default).
UncaughtHandler setUncaughtHandler(UncaughtHandler handler);
void reportUncaught(const std::string& label, std::exception_ptr error);

// Runs a task to its end without anyone awaiting it. Whatever it throws goes to the uncaught handler;
// nothing reaches Qt's event loop.
void spawn(QCoro::Task<> task, std::string label = {});

// ---- cancellation ---------------------------------------------------------------------------------

// A copyable handle; all copies share one state. A default-constructed token can still be cancelled.
class CancelToken {
public:
    CancelToken();
    void cancel();
    bool isCancelled() const;
    // Calls `callback` once on cancel (at once when already cancelled). Returns an id for removeCallback.
    int onCancel(std::function<void()> callback);
    void removeCallback(int id);

private:
    struct State {
        bool cancelled = false;
        int nextId = 1;
        std::map<int, std::function<void()>> callbacks;
    };
    std::shared_ptr<State> state_;
};

// Sleeps for `duration`; true when the whole time passed, false when the token was cancelled first.
QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, CancelToken token = {});

// ---- shared results -------------------------------------------------------------------------------

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct SharedState {
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    int nextListener = 1;
    std::map<int, std::function<void()>> listeners;

    // Marks the outcome as known at once (a new awaiter takes it without suspending) and resumes those
    // already waiting from a later turn of the loop, as the callback rule says.
    void finish() {
        done = true;
        if (listeners.empty()) return;
        auto waiting = std::make_shared<std::map<int, std::function<void()>>>(std::move(listeners));
        listeners.clear();
        postToLoop([waiting] {
            for (auto& [id, listener] : *waiting) listener();
        });
    }
};

}  // namespace detail

// The outcome of one task, awaitable by any number of callers (each gets a copy of the value or the
// exception). Used for receive opens, the snapshot queue and shutdown, which several paths join.
template <typename T = void>
class SharedResult {
public:
    SharedResult() = default;

    bool isValid() const { return state_ != nullptr; }
    bool isDone() const { return state_ && state_->done; }

    auto operator co_await() const {
        struct Awaiter {
            std::shared_ptr<detail::SharedState<T>> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> h) {
                state->listeners.emplace(state->nextListener++, [h] { h.resume(); });
            }
            T await_resume() const {
                if (state->error) std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>) return *state->value;
            }
        };
        return Awaiter{state_};
    }

    // Internal: used by withTimeout.
    const std::shared_ptr<detail::SharedState<T>>& state() const { return state_; }

    template <typename U>
    friend SharedResult<U> share(QCoro::Task<U> task);
    template <typename U>
    friend class SharedPromise;

private:
    std::shared_ptr<detail::SharedState<T>> state_;
};

namespace detail {

template <typename T>
QCoro::Task<> runShared(QCoro::Task<T> task, std::shared_ptr<SharedState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace();
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

// Resumes the awaiting coroutine on whichever comes first: the shared result or the timer.
// Awaiters written as braced temporaries hold only trivially destructible members: GCC 12 can destroy the
// operand of a co_await twice, which would release a shared_ptr member one time too many. The awaited
// SharedResult keeps the state alive until one side resumes the caller.
template <typename T>
struct RaceAwaiter {
    SharedState<T>* state;
    std::chrono::milliseconds limit;
    bool timedOut = false;

    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) {
        // The timer frees itself once either side has resumed the caller.
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        auto fired = std::make_shared<bool>(false);
        const int id = state->nextListener++;
        bool* out = &timedOut;
        state->listeners.emplace(id, [timer, fired, h] {
            if (*fired) return;
            *fired = true;
            timer->stop();
            timer->deleteLater();
            h.resume();
        });
        SharedState<T>* s = state;
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fired, h, out, s, id] {
            if (*fired) return;
            *fired = true;
            // The outcome may have come in the same turn, its awaiters not yet resumed: that is no time-out.
            *out = !s->done;
            s->listeners.erase(id);
            timer->deleteLater();
            h.resume();
        });
        timer->start(limit);
    }
    bool await_resume() const noexcept { return timedOut; }
};

}  // namespace detail

// Starts `task` now and returns its shared outcome.
template <typename T>
SharedResult<T> share(QCoro::Task<T> task) {
    SharedResult<T> result;
    result.state_ = std::make_shared<detail::SharedState<T>>();
    spawn(detail::runShared<T>(std::move(task), result.state_), "shared result");
    return result;
}

// The producing side of a SharedResult for outcomes that come from events rather than from one task
// (a child process ending, a socket flushing). Settling twice is ignored, so racing events are harmless.
// Awaiters resume from a later turn of the loop, never inside resolve()/reject(): settling from a
// destructor, a callback or a close() is safe.
template <typename T = void>
class SharedPromise {
public:
    SharedPromise() { result_.state_ = std::make_shared<detail::SharedState<T>>(); }

    SharedResult<T> result() const { return result_; }
    bool isSettled() const { return result_.state_->done; }

    template <typename... V>
    void resolve(V&&... value) {
        if (isSettled()) return;
        if constexpr (std::is_void_v<T>) {
            static_assert(sizeof...(V) == 0);
            result_.state_->value.emplace();
        } else {
            result_.state_->value.emplace(std::forward<V>(value)...);
        }
        result_.state_->finish();
    }
    void reject(std::exception_ptr error) {
        if (isSettled()) return;
        result_.state_->error = std::move(error);
        result_.state_->finish();
    }

private:
    SharedResult<T> result_;
};

// Waits at most `limit` for `result`. The work goes on after a time-out unless `onTimeout` stops it.
// Gives the value (or, for void, true) when it completed in time, nullopt (false) after a time-out;
// an exception of the work is rethrown.
template <typename T>
auto withTimeout(SharedResult<T> result, std::chrono::milliseconds limit, std::function<void()> onTimeout = {})
    -> QCoro::Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
    // Read the outcome through a local handle: awaiting the parameter itself after an await that did
    // not suspend gives a wrong result with GCC 12 when the caller passed a temporary.
    const std::shared_ptr<detail::SharedState<T>> state = result.state();
    const bool timedOut = co_await detail::RaceAwaiter<T>{state.get(), limit};
    if (timedOut) {
        if (onTimeout) onTimeout();
        if constexpr (std::is_void_v<T>)
            co_return false;
        else
            co_return std::nullopt;
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (std::is_void_v<T>) {
        co_return true;
    } else {
        co_return std::optional<T>(*state->value);
    }
}

template <typename T>
auto withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, std::function<void()> onTimeout = {}) {
    return withTimeout<T>(share(std::move(task)), limit, std::move(onTimeout));
}

}  // namespace telvor
