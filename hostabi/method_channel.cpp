/*
 * Carries bytes between two endpoints and builds typed method calls on top. send() wraps the
 * caller's callback and gives the message to the transport; in InProcessMessenger that leads to
 * the peer's deliver(), which queues the handler lookup. The answer then returns through the
 * peer's queue and the sender's, so a round trip there takes three queued events: message, answer
 * and reply. Callbacks share an endpoint's Queue by shared_ptr, so one that comes after the
 * endpoint is gone finds no context and is dropped. MethodChannel adds the encoding and turns
 * handler exceptions into error answers.
 */
#include "hostabi/method_channel.h"

#include <QMetaObject>

#include <atomic>

namespace telvor {

// Posts work to the endpoint's thread while the endpoint lives. Shared with reply callbacks, which may
// outlive the endpoint and run on other threads.
struct MessengerEndpoint::Queue {
    std::mutex mutex;
    QObject* context = nullptr;

    void post(std::function<void()> work) {
        // Held through invokeMethod, so the destructor cannot delete the context between the check
        // and the post. The connection is queued even on the endpoint's own thread: work does not
        // run inside post(), where it would meet the locked mutex.
        std::lock_guard lock(mutex);
        if (!context) return;
        QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
    }

    // A reply that may be called from any thread: the first call posts `target` to the endpoint's thread,
    // later calls are ignored.
    static BinaryMessenger::BinaryReply postingOnce(std::shared_ptr<Queue> queue, BinaryMessenger::BinaryReply target) {
        // Copying a std::function copies its captures, so the flag sits behind a shared_ptr and
        // all copies of one reply count as one.
        auto done = std::make_shared<std::atomic<bool>>(false);
        return [queue = std::move(queue), done, target = std::move(target)](QByteArray bytes) {
            if (done->exchange(true)) return;
            if (!target) return;
            queue->post([target, bytes = std::move(bytes)]() mutable { target(std::move(bytes)); });
        };
    }
};

MessengerEndpoint::MessengerEndpoint(Transport transport)
    : queue_(std::make_shared<Queue>()), transport_(std::move(transport)) {
    // The context belongs to the thread that constructs the endpoint, and that thread's event loop
    // runs whatever is posted.
    queue_->context = new QObject();
}

MessengerEndpoint::~MessengerEndpoint() {
    // Taken out under the lock but deleted after it is released: dropping events destroys their
    // captures, and a capture whose destructor posts again would deadlock on a held mutex.
    QObject* context;
    {
        std::lock_guard lock(queue_->mutex);
        context = queue_->context;
        queue_->context = nullptr;
    }
    // Deleting the context drops every event still posted to it.
    delete context;
}

void MessengerEndpoint::setTransport(Transport transport) { transport_ = std::move(transport); }

void MessengerEndpoint::send(const std::string& channel, QByteArray message, BinaryReply onReply) {
    BinaryReply reply = Queue::postingOnce(queue_, std::move(onReply));
    if (!transport_) {
        // Goes through the queue too, so the caller gets its empty answer after send() has
        // returned.
        reply(QByteArray());
        return;
    }
    transport_(channel, std::move(message), std::move(reply));
}

void MessengerEndpoint::setMessageHandler(const std::string& channel, BinaryHandler handler) {
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

bool MessengerEndpoint::hasMessageHandler(const std::string& channel) const { return handlers_.contains(channel); }

void MessengerEndpoint::deliver(std::string channel, QByteArray message, BinaryReply reply) {
    // The handler may answer from a worker thread; the answer goes back from the main thread.
    BinaryReply answer = Queue::postingOnce(queue_, std::move(reply));
    // The handler is looked up when the event runs, so one installed after deliver() but before
    // that turn still gets the message.
    queue_->post([this, channel = std::move(channel), message = std::move(message), answer]() {
        // Runs only while the endpoint lives: its context object is deleted with it.
        auto it = handlers_.find(channel);
        if (it == handlers_.end()) {
            answer(QByteArray());
            return;
        }
        // A copy: the handler may replace itself.
        BinaryHandler handler = it->second;
        handler(message, answer);
    });
}

InProcessMessenger::InProcessMessenger()
    : host_(std::make_unique<MessengerEndpoint>()), app_(std::make_unique<MessengerEndpoint>()) {
    // The transports capture raw pointers. They stay valid if the InProcessMessenger is moved,
    // because the endpoints live on the heap.
    MessengerEndpoint* host = host_.get();
    MessengerEndpoint* app = app_.get();
    host_->setTransport([app](const std::string& channel, QByteArray message, BinaryMessenger::BinaryReply reply) {
        app->deliver(channel, std::move(message), std::move(reply));
    });
    app_->setTransport([host](const std::string& channel, QByteArray message, BinaryMessenger::BinaryReply reply) {
        host->deliver(channel, std::move(message), std::move(reply));
    });
}

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(&messenger), name_(std::move(name)) {}

void MethodChannel::invokeMethod(std::string method, MethodValue arguments,
                                 std::function<void(MethodResult)> onResult) {
    QByteArray message = encodeMethodCall(MethodCall{std::move(method), std::move(arguments)});
    BinaryMessenger::BinaryReply reply;
    if (onResult) {
        reply = [onResult = std::move(onResult)](QByteArray bytes) {
            MethodResult result;
            try {
                result = decodeMethodResult(bytes);
            } catch (const MethodCodecError& e) {
                result = MethodResult::error("malformed_reply", std::string(e.what()));
            }
            // Outside the try, so an exception from the callback itself is not mistaken for a
            // malformed reply.
            onResult(std::move(result));
        };
    }
    messenger_->send(name_, std::move(message), std::move(reply));
}

namespace {

struct ReplyAwaiter {
    struct State {
        std::optional<QByteArray> reply;
        std::coroutine_handle<> waiting;
    };

    ReplyAwaiter(BinaryMessenger* messenger, std::string channel, QByteArray message)
        : messenger(messenger), channel(std::move(channel)), message(std::move(message)) {}

    BinaryMessenger* messenger;
    std::string channel;
    QByteArray message;
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // Stored before the send, so the reply callback finds a coroutine to resume however early
        // it runs.
        state->waiting = handle;
        messenger->send(channel, std::move(message), [state = state](QByteArray bytes) {
            state->reply = std::move(bytes);
            // The handle is cleared before resuming, so a second reply cannot resume the coroutine
            // again. Resuming may also destroy the awaiter, which is why the callback holds the
            // state and not the awaiter.
            if (auto waiting = std::exchange(state->waiting, {})) waiting.resume();
        });
    }
    QByteArray await_resume() { return std::move(*state->reply); }
};

}  // namespace

QCoro::Task<MethodResult> MethodChannel::call(std::string method, MethodValue arguments) {
    QByteArray message = encodeMethodCall(MethodCall{std::move(method), std::move(arguments)});
    // A named awaiter: GCC 12 destroys temporaries inside a co_await expression twice.
    ReplyAwaiter awaiter(messenger_, name_, std::move(message));
    const QByteArray reply = co_await awaiter;
    // An empty reply decodes to not implemented; a malformed one throws to the awaiting caller,
    // where invokeMethod() would deliver an error answer.
    co_return decodeMethodResult(reply);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    messenger_->setMessageHandler(
        name_, [handler = std::move(handler)](const QByteArray& message, BinaryMessenger::BinaryReply reply) {
            MethodCall call;
            try {
                call = decodeMethodCall(message);
            } catch (const MethodCodecError& e) {
                reply(encodeMethodResult(MethodResult::error("malformed_call", std::string(e.what()))));
                return;
            }
            // Makes the first answer win: a handler that has answered and then throws keeps its
            // answer, and the error from the catch blocks below is ignored.
            auto done = std::make_shared<std::atomic<bool>>(false);
            MethodReply answer = [reply, done](MethodResult result) {
                if (done->exchange(true)) return;
                reply(encodeMethodResult(result));
            };
            // Nothing may escape into the event loop; a failing handler answers with an error instead.
            try {
                // `call` is a local of this lambda, so a handler that answers later must keep
                // copies of what it needs.
                handler(call, answer);
            } catch (const std::exception& e) {
                answer(MethodResult::error("handler_failed", std::string(e.what())));
            } catch (...) {
                answer(MethodResult::error("handler_failed"));
            }
        });
}

}  // namespace telvor
