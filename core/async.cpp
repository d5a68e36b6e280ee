/*
 * Moves resumptions and notices to later turns of the Qt event loop and leads errors of detached
 * tasks to one handler. ChangeNotice and the cancel path of SleepAwaiter both go through
 * postToLoop(), which queues even when called on the loop's own thread. Flags that a late closure
 * must consult are held by shared_ptr, so they outlive the object or call that created them and
 * can turn the closure into a no-op.
 */
#include "core/async.h"
#include "core/logging.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace telvor {
namespace {

// The local static is built on first use, so there is no initialisation order to mind. It is empty
// until a handler is set.
UncaughtHandler& currentHandler() {
    static UncaughtHandler handler;
    return handler;
}

// Both parameters are taken by value: they live in the coroutine frame and stay valid after
// spawn() has returned.
QCoro::Task<> runDetached(QCoro::Task<> task, std::string label) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUncaught(label, std::current_exception());
    }
}

// Holds the token by pointer: GCC 12 can destroy a braced co_await operand twice (see RaceAwaiter).
struct SleepAwaiter {
    std::chrono::milliseconds duration;
    CancelToken* token;
    bool cancelled = false;

    bool await_ready() const noexcept { return token->isCancelled(); }
    // The timer and the cancel callback race; the first to run sets `done` and the other then does
    // nothing. callbackId is shared because the timer's closure is made before the id exists.
    void await_suspend(std::coroutine_handle<> h) {
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        auto done = std::make_shared<bool>(false);
        auto callbackId = std::make_shared<int>(0);
        bool* out = &cancelled;
        CancelToken t = *token;
        QObject::connect(timer, &QTimer::timeout, timer, [timer, done, callbackId, h, t]() mutable {
            if (*done) return;
            *done = true;
            // Unregister before resuming: the cancel callback points into the waiting coroutine's
            // frame, which may be gone once h.resume() returns.
            t.removeCallback(*callbackId);
            timer->deleteLater();
            h.resume();
        });
        *callbackId = t.onCancel([timer, done, h, out] {
            if (*done) return;
            *done = true;
            *out = true;
            timer->stop();
            timer->deleteLater();
            // Not from inside whoever called cancel().
            postToLoop([h] { h.resume(); });
        });
        timer->start(duration);
    }
    // With a token cancelled beforehand await_suspend never runs and `cancelled` stays false, so
    // the token is asked as well.
    bool await_resume() const noexcept { return !cancelled && !token->isCancelled(); }
};

}  // namespace

void postToLoop(std::function<void()> work) { postToLoop(nullptr, std::move(work)); }

void postToLoop(QObject* context, std::function<void()> work) {
    // The application object receives context-free work: it outlives everything that posts.
    QObject* receiver = context ? context : QCoreApplication::instance();
    QMetaObject::invokeMethod(receiver, std::move(work), Qt::QueuedConnection);
}

ChangeNotice::ChangeNotice(QObject* owner, std::function<void()> deliver)
    : owner_(owner), state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

ChangeNotice::~ChangeNotice() { state_->closed = true; }

void ChangeNotice::mark() {
    if (state_->closed || state_->pending) return;
    state_->pending = true;
    postToLoop(owner_, [state = state_] {
        // Cleared before delivering, so that a mark() made by a listener queues a new delivery
        // instead of being ignored.
        state->pending = false;
        if (state->closed) return;
        // A copy: a listener may replace or close the notice while it runs.
        const auto deliver = state->deliver;
        deliver();
    });
}

void ChangeNotice::close() {
    state_->closed = true;
    state_->pending = false;
}

// A default-constructed watch has no state, counts as not open and throws too.
void LifetimeWatch::check(std::string_view message) const {
    if (!isOpen()) throw ClosedError(std::string(message));
}

UncaughtHandler setUncaughtHandler(UncaughtHandler handler) {
    auto previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

void reportUncaught(const std::string& label, std::exception_ptr error) {
    if (auto& handler = currentHandler()) {
        try {
            handler(label, error);
            return;
        } catch (...) {
            // A failing handler must not take the event loop down; fall through to the console.
        }
    }
    qCWarning(lcAsync).noquote() << "uncaught error in" << QString::fromStdString(label) << ":"
                                 << QString::fromStdString(describeError(error));
}

void spawn(QCoro::Task<> task, std::string label) {
    // The returned task is dropped at once: QCoro then lets the coroutine run on and free itself.
    runDetached(std::move(task), std::move(label));
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Moved out first, so callbacks may add or remove registrations without disturbing this loop.
    // Removing one that is still waiting here no longer stops it.
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& [id, callback] : callbacks) callback();
}

bool CancelToken::isCancelled() const { return state_->cancelled; }

int CancelToken::onCancel(std::function<void()> callback) {
    const int id = state_->nextId++;
    if (state_->cancelled) {
        callback();
        return id;
    }
    state_->callbacks.emplace(id, std::move(callback));
    return id;
}

void CancelToken::removeCallback(int id) { state_->callbacks.erase(id); }

// The token is a by-value parameter, so the frame keeps it alive for the pointer in the awaiter.
QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, CancelToken token) {
    co_return co_await SleepAwaiter{duration, &token};
}

}  // namespace telvor
