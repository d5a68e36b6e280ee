// A loopback address that serves one HTTP address with request headers of the station's own added, for a
// child program (FFmpeg) that must not be handed a secret on its command line, where every local user can
// read it. Each request of the child becomes one request to the target; the answer's body streams through
// as it arrives, so the child's own reconnecting (it simply asks again) keeps working. The address carries
// a random path segment made at each listen, so only whoever was given it can use it.
#pragma once

#include "core/async.h"
#include "core/http_client.h"
#include "core/loopback_http_server.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace telvor {

// Limits of each request to the target: the body is endless, so only the gap between two pieces is
// bounded; a target that stays silent that long ends the child's connection and the child asks again.
HttpLimits headerForwarderLimits();

struct HeaderForwarderOptions {
    HttpLimits upstream = headerForwarderLimits();
    HttpServerLimits server;
};

class HeaderForwarder : public QObject {
    Q_OBJECT
public:
    HeaderForwarder(QUrl target, QList<HttpHeader> headers, HeaderForwarderOptions options = {},
                    QObject* parent = nullptr);
    ~HeaderForwarder() override;

    // Listens on 127.0.0.1 with a new random path segment; raises StateError when it cannot.
    void listen();
    // The address to hand to the child: the loopback server, its segment and the target's file name (so
    // that a program guessing the format from the name sees the same one).
    QUrl url() const;
    // Cuts every connection and every request to the target. Idempotent.
    void close();
    // Ends every stream to the child cleanly and answers its later requests with an empty body, so a child that
    // reconnects by itself at the end of a stream sees the end at once. Idempotent.
    void endStreams();
    // Requests to the target in flight now.
    int exchangesInFlight() const { return inFlight_; }

private:
    void handle(const HttpRequest& request, HttpResponse* response);
    QCoro::Task<> forward(QPointer<HttpResponse> response);

    Lifetime lifetime_;
    QUrl target_;
    QList<HttpHeader> headers_;
    HeaderForwarderOptions options_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<LoopbackHttpServer> server_;
    int inFlight_ = 0;
    bool ended_ = false;
};

}  // namespace telvor
