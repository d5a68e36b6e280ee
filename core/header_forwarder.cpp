#include "core/header_forwarder.h"

#include "core/errors.h"

#include <utility>

namespace telvor {

HttpLimits headerForwarderLimits() {
    HttpLimits limits;
    limits.connect = std::chrono::seconds(5);
    limits.head = std::chrono::seconds(10);
    limits.body = std::nullopt;
    limits.idle = std::chrono::seconds(15);
    limits.maxBodyBytes = std::nullopt;
    return limits;
}

HeaderForwarder::HeaderForwarder(QUrl target, QList<HttpHeader> headers, HeaderForwarderOptions options,
                                 QObject* parent)
    : QObject(parent),
      target_(std::move(target)),
      headers_(std::move(headers)),
      options_(std::move(options)),
      client_(std::make_unique<HttpClient>(options_.upstream)) {
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const HttpRequest& request, HttpResponse* response) { handle(request, response); }, options_.server);
    server_->requireSecretPath();
    server_->setChannel(QStringLiteral("stream forwarder"));
}

HeaderForwarder::~HeaderForwarder() {
    lifetime_.close();
    close();
}

void HeaderForwarder::listen() {
    if (lifetime_.isClosed()) throw StateError("The forwarder was closed.");
    server_->listen();
}

QUrl HeaderForwarder::url() const {
    const QString name = target_.fileName();
    return server_->url(QStringLiteral("/") + (name.isEmpty() ? QStringLiteral("stream") : name));
}

void HeaderForwarder::close() {
    lifetime_.close();
    server_->close();
    client_->close();
}

void HeaderForwarder::endStreams() {
    ended_ = true;
    // The requests to the target fail, and each ends its child's stream (forward).
    client_->close();
}

void HeaderForwarder::handle(const HttpRequest& request, HttpResponse* response) {
    if (request.method != "GET") {
        response->setHeader("Allow", "GET");
        response->respond(405);
        return;
    }
    if (ended_) {
        response->respond(200);
        return;
    }
    spawn(forward(QPointer<HttpResponse>(response)), "header forwarder");
}

QCoro::Task<> HeaderForwarder::forward(QPointer<HttpResponse> response) {
    const auto live = lifetime_.watch();
    // The child going away ends the request to the target with it.
    CancelToken cancel;
    connect(response, &HttpResponse::ended, this, [cancel]() mutable { cancel.cancel(); });

    bool streaming = false;
    HttpClientRequest request;
    request.url = target_;
    request.headers = headers_;
    request.freshConnection = true;
    request.cancel = cancel;
    request.onHead = [&streaming, response](int status, const QList<HttpHeader>& headers) {
        if (!response || status < 200 || status > 299) return;
        for (const auto& header : headers) {
            if (header.name.compare("content-type", Qt::CaseInsensitive) == 0) {
                response->setHeader("Content-Type", header.value);
            }
        }
        response->beginStream(status);
        streaming = true;
    };
    // A refusal's body is not passed on: the status is what the child acts on.
    request.onBodyPiece = [&streaming, response](const QByteArray& piece) {
        return streaming && response && response->write(piece);
    };

    ++inFlight_;
    std::optional<int> refusal;
    bool failed = false;
    try {
        auto* client = client_.get();
        const HttpClientResponse answer = co_await client->send(std::move(request));
        if (!answer.isSuccess()) refusal = answer.status;
    } catch (const std::exception&) {
        failed = true;
    }
    if (!live.exists()) co_return;
    --inFlight_;
    if (!response || !live || !response->isOpen()) co_return;
    if (streaming) {
        // A broken target stream breaks the child's connection too (so it reconnects); a finished one ends it.
        if (failed && !ended_)
            response->abort();
        else
            response->close();
    } else if (refusal) {
        response->respond(*refusal);
    } else {
        response->respond(502);
    }
}

}  // namespace telvor
