#include "hostabi/abi_bridge.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <utility>

namespace telvor {

namespace {

// A reply callback that crosses the ABI as a context pointer; freed by the one reply call.
struct ReplyBox {
    BinaryMessenger::BinaryReply reply;
};

void replyTrampoline(void* context, const uint8_t* data, size_t size) {
    std::unique_ptr<ReplyBox> box(static_cast<ReplyBox*>(context));
    if (!box) return;
    QByteArray bytes(reinterpret_cast<const char*>(data), data ? static_cast<qsizetype>(size) : 0);
    if (box->reply) box->reply(std::move(bytes));
}

void sendAcross(TelvorSendFn send, void* context, const std::string& channel, const QByteArray& message,
                BinaryMessenger::BinaryReply reply) {
    auto* box = new ReplyBox{std::move(reply)};
    send(context, channel.c_str(), reinterpret_cast<const uint8_t*>(message.constData()),
         static_cast<size_t>(message.size()), &replyTrampoline, box);
}

// The duty to answer one message that came through the ABI. The sender frees its reply context only in the
// reply call, so an answer that is dropped without being given (the endpoint destroyed with the message or the
// answer still queued, a handler that lets go of it) answers empty when its last copy goes: no handler, as
// far as the sender can tell.
class AbiAnswer {
public:
    AbiAnswer(TelvorReplyFn reply, void* context) : reply_(reply), context_(context) {}
    AbiAnswer(const AbiAnswer&) = delete;
    AbiAnswer& operator=(const AbiAnswer&) = delete;
    ~AbiAnswer() {
        const TelvorReplyFn reply = std::exchange(reply_, nullptr);
        if (!reply) return;
        void* context = context_;
        // Replies cross the ABI on the main thread; the last copy may go on a worker.
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() != app->thread()) {
            QMetaObject::invokeMethod(
                app, [reply, context] { reply(context, nullptr, 0); }, Qt::QueuedConnection);
            return;
        }
        reply(context, nullptr, 0);
    }

    void give(const QByteArray& bytes) {
        const TelvorReplyFn reply = std::exchange(reply_, nullptr);
        if (reply)
            reply(context_, reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
    }

private:
    TelvorReplyFn reply_;
    void* context_;
};

// Hands a message that arrived through the ABI to an endpoint; the answer goes back through `reply`.
void deliverFromAbi(MessengerEndpoint& endpoint, const char* channel, const uint8_t* data, size_t size,
                    TelvorReplyFn reply, void* replyContext) {
    QByteArray message(reinterpret_cast<const char*>(data), data ? static_cast<qsizetype>(size) : 0);
    BinaryMessenger::BinaryReply answer;
    if (reply) {
        auto owed = std::make_shared<AbiAnswer>(reply, replyContext);
        answer = [owed](QByteArray bytes) { owed->give(bytes); };
    }
    endpoint.deliver(channel ? std::string(channel) : std::string(), std::move(message), std::move(answer));
}

[[noreturn]] void exitNow(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

HostAbiBridge::HostAbiBridge(std::vector<std::string> arguments, bool boardTaskManager, QWidget* mainWindow,
                             Services services)
    : arguments_(std::move(arguments)), services_(std::move(services)) {
    argv_.reserve(arguments_.size() + 1);
    for (const auto& a : arguments_) argv_.push_back(a.c_str());
    argv_.push_back(nullptr);
    host_.abi_version = TELVOR_HOST_ABI_VERSION;
    host_.struct_size = sizeof(TelvorHostApi);
    host_.argc = static_cast<int>(arguments_.size());
    host_.argv = argv_.data();
    host_.board_task_manager = boardTaskManager ? 1 : 0;
    host_.host_context = this;
    host_.main_window = mainWindow;
    host_.set_content = [](void* context, void* widget) {
        auto* self = static_cast<HostAbiBridge*>(context);
        if (self->services_.setContent) self->services_.setContent(static_cast<QWidget*>(widget));
    };
    host_.send_message = [](void* context, const char* channel, const uint8_t* data, size_t size, TelvorReplyFn reply,
                            void* replyContext) {
        deliverFromAbi(static_cast<HostAbiBridge*>(context)->messenger_, channel, data, size, reply, replyContext);
    };
    host_.request_exit = [](void* context, int exitCode) {
        auto* self = static_cast<HostAbiBridge*>(context);
        if (self->services_.requestExit) self->services_.requestExit(exitCode);
        exitNow(exitCode);
    };
}

HostAbiBridge::~HostAbiBridge() = default;

bool HostAbiBridge::attach() {
    if (app_.abi_version != TELVOR_HOST_ABI_VERSION || app_.struct_size < sizeof(TelvorAppApi) ||
        !app_.receive_message || !app_.shutdown)
        return false;
    attached_ = true;
    messenger_.setTransport([this](const std::string& channel, QByteArray message, BinaryMessenger::BinaryReply reply) {
        sendAcross(app_.receive_message, app_.app_context, channel, message, std::move(reply));
    });
    return true;
}

void HostAbiBridge::shutdownApplication() {
    if (shutDown_) return;
    shutDown_ = true;
    messenger_.setTransport({});
    if (attached_) app_.shutdown(app_.app_context);
}

AppAbiBridge::AppAbiBridge(const TelvorHostApi* host, TelvorAppApi* app) {
    if (!host || !app || host->abi_version != TELVOR_HOST_ABI_VERSION || host->struct_size < sizeof(TelvorHostApi) ||
        !host->send_message || !host->request_exit || !host->set_content)
        return;
    host_ = host;
    app->abi_version = TELVOR_HOST_ABI_VERSION;
    app->struct_size = sizeof(TelvorAppApi);
    app->app_context = this;
    app->receive_message = &AppAbiBridge::receiveMessage;
    app->shutdown = &AppAbiBridge::shutdown;
    messenger_.setTransport([host](const std::string& channel, QByteArray message, BinaryMessenger::BinaryReply reply) {
        sendAcross(host->send_message, host->host_context, channel, message, std::move(reply));
    });
}

AppAbiBridge::~AppAbiBridge() = default;

std::vector<std::string> AppAbiBridge::arguments() const {
    std::vector<std::string> out;
    if (!host_) return out;
    for (int i = 0; i < host_->argc; ++i) out.emplace_back(host_->argv[i] ? host_->argv[i] : "");
    return out;
}

bool AppAbiBridge::boardTaskManager() const { return host_ && host_->board_task_manager != 0; }

QWidget* AppAbiBridge::mainWindow() const { return host_ ? static_cast<QWidget*>(host_->main_window) : nullptr; }

void AppAbiBridge::setContent(QWidget* widget) const {
    if (host_) host_->set_content(host_->host_context, widget);
}

void AppAbiBridge::requestExit(int exitCode) const {
    if (host_) host_->request_exit(host_->host_context, exitCode);
    exitNow(exitCode);
}

void AppAbiBridge::receiveMessage(void* context, const char* channel, const uint8_t* data, size_t size,
                                  TelvorReplyFn reply, void* replyContext) {
    deliverFromAbi(static_cast<AppAbiBridge*>(context)->messenger_, channel, data, size, reply, replyContext);
}

void AppAbiBridge::shutdown(void* context) {
    auto* self = static_cast<AppAbiBridge*>(context);
    self->messenger_.setTransport({});
    // Taken out first: the handler may delete the bridge, and with it the member it came from.
    if (auto handler = std::move(self->shutdownHandler_)) handler();
}

}  // namespace telvor
