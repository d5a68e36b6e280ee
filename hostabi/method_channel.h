// Named method channels between host and application.
//
// A channel is a name ("net.velmar.zaviredud/window_lifecycle") with at most one handler on each side.
// Messages are bytes of the method-call codec (hostabi/method_codec.h); every message and every reply is
// delivered queued, on the main thread, on a later turn of the event loop than the send. A side that has
// no handler for a channel answers with an empty reply, which a MethodChannel reads as not implemented.
//
// Typical use on the application side (the diagnostics client, for instance):
//
//     MethodChannel channel(messenger, "net.velmar.zaviredud/windows_diagnostics");
//     MethodResult result = co_await channel.call("version");   // waits for the host's answer
//     if (result.isSuccess()) { const MethodValue& v = result.value(); ... }
//
// where `messenger` is AppAbiBridge::messenger() in app.so, or InProcessMessenger::app() in tests, whose
// InProcessMessenger::host() side answers in-process:
//
//     InProcessMessenger link;
//     MethodChannel hostSide(link.host(), "net.velmar.zaviredud/windows_diagnostics");
//     hostSide.setMethodCallHandler([](const MethodCall& call, MethodReply reply) {
//         reply(MethodResult::success(MethodValue::map({{"major", std::int64_t{6}}})));
//     });
//
// call() never times out by itself (a side may answer late or never): bound it with withTimeout. A reply
// that is not valid codec bytes makes call() throw MethodCodecError; an incoming call that cannot be
// decoded is answered with the error code "malformed_call".
#pragma once

#include "hostabi/method_codec.h"

#include <QByteArray>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace telvor {

// Moves bytes on named channels. Implemented by MessengerEndpoint.
class BinaryMessenger {
public:
    // Receives the reply bytes (empty: no handler, not implemented). Runs once, on the main thread.
    using BinaryReply = std::function<void(QByteArray reply)>;
    // Answers one message through `reply`, at once or later, from any thread; exactly once.
    using BinaryHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

    virtual ~BinaryMessenger() = default;
    // Sends `message` on `channel`; `onReply` may be empty when no answer is wanted.
    virtual void send(const std::string& channel, QByteArray message, BinaryReply onReply = {}) = 0;
    // Installs the handler of a channel on this side; an empty handler removes it.
    virtual void setMessageHandler(const std::string& channel, BinaryHandler handler) = 0;
};

// One side of a connection. Outgoing messages go to the transport; incoming ones arrive through deliver().
// Both directions are queued to the main thread (the thread that created the endpoint). After the endpoint
// is destroyed nothing more is delivered to its handlers or reply callbacks.
class MessengerEndpoint final : public BinaryMessenger {
public:
    // Carries one outgoing message to the other side, which must call `reply` once (from any thread).
    using Transport = std::function<void(const std::string& channel, QByteArray message, BinaryReply reply)>;

    explicit MessengerEndpoint(Transport transport = {});
    ~MessengerEndpoint() override;
    MessengerEndpoint(const MessengerEndpoint&) = delete;
    MessengerEndpoint& operator=(const MessengerEndpoint&) = delete;

    // Without a transport every send is answered with an empty reply.
    void setTransport(Transport transport);

    void send(const std::string& channel, QByteArray message, BinaryReply onReply = {}) override;
    void setMessageHandler(const std::string& channel, BinaryHandler handler) override;
    bool hasMessageHandler(const std::string& channel) const;

    // Called by the transport for an incoming message (any thread): handed to the channel's handler on the
    // main thread, or answered empty when there is none. `reply` is called once, on the main thread.
    void deliver(std::string channel, QByteArray message, BinaryReply reply);

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
    Transport transport_;
    std::map<std::string, BinaryHandler> handlers_;
};

// Two endpoints wired to each other inside one process: what one side sends, the other side's handler gets.
// Tests answer a channel with it as the real host would, and the host's own tests play the application.
class InProcessMessenger {
public:
    InProcessMessenger();
    MessengerEndpoint& host() { return *host_; }
    MessengerEndpoint& app() { return *app_; }

private:
    std::unique_ptr<MessengerEndpoint> host_;
    std::unique_ptr<MessengerEndpoint> app_;
};

// Answers one method call: call exactly once, from any thread. Calls after the first are ignored.
using MethodReply = std::function<void(MethodResult result)>;
using MethodCallHandler = std::function<void(const MethodCall& call, MethodReply reply)>;

// Method calls on one named channel of a messenger. Cheap to create; several objects may name the same
// channel (the last handler installed wins). The messenger must outlive it.
class MethodChannel {
public:
    MethodChannel(BinaryMessenger& messenger, std::string name);

    const std::string& name() const { return name_; }

    // Sends a call; `onResult` (may be empty) runs once on the main thread with the decoded answer, or with
    // an error answer of code "malformed_reply" when the reply bytes do not decode.
    void invokeMethod(std::string method, MethodValue arguments = {}, std::function<void(MethodResult)> onResult = {});
    // The same as a coroutine: the decoded answer; throws MethodCodecError on a malformed reply.
    QCoro::Task<MethodResult> call(std::string method, MethodValue arguments = {});

    // Installs the handler of this channel on this side (replacing any); an empty handler removes it.
    void setMethodCallHandler(MethodCallHandler handler);

private:
    BinaryMessenger* messenger_;
    std::string name_;
};

}  // namespace telvor
