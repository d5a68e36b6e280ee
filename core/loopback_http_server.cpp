#include "core/loopback_http_server.h"

#include "core/errors.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace telvor {
namespace {

Q_LOGGING_CATEGORY(lcHttpServer, "telvor.http_server")

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status >= 200 && status < 300 ? "OK" : "Error";
    }
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
    }
    return true;
}

bool hasControlBytes(QByteArrayView text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\t') || u == 127) return true;
    }
    return false;
}

}  // namespace

QByteArray HttpRequest::header(QByteArrayView name) const {
    const QByteArray lower = name.toByteArray().toLower();
    for (const auto& [key, value] : headers) {
        if (key == lower) return value;
    }
    return {};
}

// ---- HttpResponse ---------------------------------------------------------------------------------

HttpResponse::HttpResponse(QTcpSocket* socket, const HttpServerLimits& limits,
                           std::function<void(HttpResponse*)> onRequest, QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits), onRequest_(std::move(onRequest)) {
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpResponse::readInput);
    connect(socket_, &QTcpSocket::bytesWritten, this, &HttpResponse::handleBytesWritten);
    connect(socket_, &QTcpSocket::disconnected, this,
            [this] { end(closing_ ? EndReason::finished : EndReason::clientGone); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (closing_ && socket_->bytesToWrite() == 0) end(EndReason::finished);
        else end(EndReason::clientGone);
    });
    requestTimer_.setSingleShot(true);
    connect(&requestTimer_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::head || phase_ == Phase::body) reject(408);
    });
    requestTimer_.start(limits_.requestTimeout);
    closeTimer_.setSingleShot(true);
    connect(&closeTimer_, &QTimer::timeout, this, [this] { end(EndReason::aborted); });
}

void HttpResponse::readInput() {
    if (endReason_ != EndReason::none) return;
    input_.append(socket_->readAll());
    if (phase_ == Phase::head) {
        qsizetype headEnd = input_.indexOf("\r\n\r\n");
        qsizetype terminator = 4;
        const qsizetype bare = input_.indexOf("\n\n");
        if (bare >= 0 && (headEnd < 0 || bare < headEnd)) {
            headEnd = bare;
            terminator = 2;
        }
        if (headEnd < 0) {
            if (input_.size() > limits_.maxHeadBytes) reject(431);
            return;
        }
        if (headEnd + terminator > limits_.maxHeadBytes) {
            reject(431);
            return;
        }
        if (!parseHead(headEnd, terminator)) return;
    }
    if (phase_ == Phase::body) {
        if (input_.size() < bodyLength_) return;
        request_.body = input_.left(bodyLength_);
        input_.clear();
        phase_ = Phase::handling;
    }
    if (phase_ == Phase::handling) {
        requestTimer_.stop();
        // Anything after the request is not read (one request per connection); drop it so the client
        // cannot fill our memory.
        input_.clear();
        phase_ = Phase::answered;
        // The handler answers now or later (a stream, or an answer that waits for something).
        onRequest_(this);
        return;
    }
    // Streaming or answered: input after the request is ignored.
    input_.clear();
}

bool HttpResponse::parseHead(qsizetype headEnd, qsizetype terminatorLength) {
    QByteArray head = input_.left(headEnd);
    input_.remove(0, headEnd + terminatorLength);
    head.replace("\r\n", "\n");
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[2].startsWith("HTTP/1.") ||
        !requestLine[1].startsWith('/') || hasControlBytes(requestLine[1])) {
        reject(400);
        return false;
    }
    request_.method = requestLine[0];
    request_.target = requestLine[1];
    const QUrl url = QUrl::fromEncoded(request_.target, QUrl::StrictMode);
    if (!url.isValid()) {
        reject(400);
        return false;
    }
    request_.path = url.path(QUrl::FullyDecoded);
    request_.query = QUrlQuery(url.query(QUrl::FullyEncoded));
    std::optional<qsizetype> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A folded continuation line or a line without a name is refused rather than guessed at.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)) || hasControlBytes(line)) {
            reject(400);
            return false;
        }
        QByteArray name = line.left(colon).toLower();
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            const qlonglong n = value.toLongLong(&ok);
            const bool digits = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (!ok || !digits || n < 0 || (length && *length != n)) {
                reject(400);
                return false;
            }
            length = static_cast<qsizetype>(n);
        } else if (name == "transfer-encoding") {
            reject(501);
            return false;
        }
        request_.headers.emplace_back(std::move(name), std::move(value));
    }
    bodyLength_ = length.value_or(0);
    if (bodyLength_ > limits_.maxBodyBytes) {
        reject(413);
        return false;
    }
    phase_ = bodyLength_ > 0 ? Phase::body : Phase::handling;
    return true;
}

void HttpResponse::reject(int status) {
    qCDebug(lcHttpServer) << "refusing a request with status" << status;
    phase_ = Phase::answered;
    requestTimer_.stop();
    input_.clear();
    const QByteArray body = reasonPhrase(status) + "\n";
    headers_.clear();
    sendHead(status, body.size());
    socket_->write(body);
    rejected_ = true;
    close();
}

void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
    headers_.emplace_back(name, value);
}

void HttpResponse::sendHead(int status, std::optional<qsizetype> contentLength) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers_) {
        const QByteArray lower = name.toLower();
        if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
        if (!isToken(name) || hasControlBytes(value)) continue;   // never let a value split the head
        head += name + ": " + value + "\r\n";
    }
    if (contentLength) head += "Content-Length: " + QByteArray::number(*contentLength) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket_->write(head);
}

void HttpResponse::respond(int status, const QByteArray& body, const QByteArray& contentType) {
    if (!isOpen() || phase_ == Phase::streaming) return;
    if (!contentType.isEmpty()) setHeader("Content-Type", contentType);
    const bool head = request_.method == "HEAD";
    sendHead(status, body.size());
    if (!head && !body.isEmpty()) socket_->write(body);
    close();
}

void HttpResponse::beginStream(int status) {
    if (!isOpen() || phase_ == Phase::streaming) return;
    phase_ = Phase::streaming;
    sendHead(status, std::nullopt);
}

bool HttpResponse::write(const QByteArray& data) {
    if (!isOpen() || phase_ != Phase::streaming) return false;
    if (data.isEmpty()) return true;
    QByteArrayView rest(data);
    const qintptr fd = socket_->socketDescriptor();
    const bool direct = flushOnWrite_ && fd >= 0 && socket_->bytesToWrite() == 0;
    if (direct) {
        // Nothing queued: straight to the system. The socket's buffered write and flush would switch its
        // write notifier on and off again, two wake-ups of the event loop for every write.
        ssize_t sent;
        do {
            sent = ::send(int(fd), rest.data(), size_t(rest.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            end(EndReason::clientGone);
            return false;
        }
        if (sent == rest.size()) {
            Q_EMIT drained();
            return isOpen();
        }
        // The system is full: the socket keeps the rest and sends it once it can.
        rest = rest.sliced(std::max<ssize_t>(sent, 0));
    }
    if (socket_->write(rest.data(), rest.size()) != rest.size()) {
        end(EndReason::clientGone);
        return false;
    }
    if (flushOnWrite_ && !direct) {
        QPointer<HttpResponse> self(this);
        socket_->flush();
        // A failing send ends the response from inside flush().
        if (!self || endReason_ != EndReason::none) return false;
    }
    if (socket_->bytesToWrite() > limits_.maxBacklogBytes) {
        qCDebug(lcHttpServer) << "dropping a client that fell" << socket_->bytesToWrite() << "bytes behind";
        end(EndReason::backlogExceeded);
        return false;
    }
    return true;
}

qint64 HttpResponse::backlog() const { return endReason_ == EndReason::none ? socket_->bytesToWrite() : 0; }

QCoro::Task<bool> HttpResponse::flushed() {
    if (endReason_ != EndReason::none) co_return false;
    if (socket_->bytesToWrite() == 0) co_return true;
    SharedPromise<bool> waiter;
    flushWaiters_.push_back(waiter);
    co_return co_await waiter.result();
}

void HttpResponse::handleBytesWritten() {
    if (endReason_ != EndReason::none || socket_->bytesToWrite() > 0) return;
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    // Resumed from the event loop, not from inside the socket's signal.
    if (!waiters.empty()) {
        QTimer::singleShot(0, [waiters]() mutable {
            for (auto& w : waiters) w.resolve(true);
        });
    }
    Q_EMIT drained();
}

void HttpResponse::close(std::chrono::milliseconds limit) {
    if (endReason_ != EndReason::none || closing_) return;
    closing_ = true;
    if (phase_ != Phase::streaming) phase_ = Phase::answered;
    socket_->disconnectFromHost();
    if (endReason_ == EndReason::none) closeTimer_.start(limit);
}

void HttpResponse::abort() { end(EndReason::aborted); }

void HttpResponse::end(EndReason reason) {
    if (endReason_ != EndReason::none) return;
    endReason_ = rejected_ && reason != EndReason::clientGone ? EndReason::requestRejected : reason;
    requestTimer_.stop();
    closeTimer_.stop();
    socket_->disconnect(this);
    socket_->abort();
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    auto done = done_;
    QTimer::singleShot(0, [waiters, done]() mutable {
        for (auto& w : waiters) w.resolve(false);
        done.resolve();
    });
    deleteLater();
    Q_EMIT ended(endReason_);
}

// ---- LoopbackHttpServer ---------------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(Handler handler, HttpServerLimits limits, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), limits_(limits), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptConnections);
}

LoopbackHttpServer::~LoopbackHttpServer() { close(); }

void LoopbackHttpServer::listen() {
    if (server_->isListening()) return;
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        throw StateError("Could not listen on 127.0.0.1: " + server_->errorString().toStdString());
    }
}

bool LoopbackHttpServer::isListening() const { return server_->isListening(); }

quint16 LoopbackHttpServer::port() const { return server_->serverPort(); }

QUrl LoopbackHttpServer::url(const QString& path) const {
    QUrl url;
    url.setScheme("http");
    url.setHost("127.0.0.1");
    url.setPort(port());
    url.setPath(path);
    return url;
}

void LoopbackHttpServer::close() {
    server_->close();
    const auto open = connections_;
    connections_.clear();
    for (const auto& connection : open) {
        if (connection) connection->abort();
    }
}

int LoopbackHttpServer::connectionCount() const {
    int count = 0;
    for (const auto& connection : connections_) {
        if (connection && connection->endReason() == HttpResponse::EndReason::none) ++count;
    }
    return count;
}

void LoopbackHttpServer::acceptConnections() {
    // Nothing in the loop ends a connection: responses end from their sockets' signals.
    connections_.removeIf([](const QPointer<HttpResponse>& c) {
        return !c || c->endReason() != HttpResponse::EndReason::none;
    });
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        if (connectionCount() >= limits_.maxConnections) {
            qCDebug(lcHttpServer) << "refusing a connection: too many open";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* response = new HttpResponse(socket, limits_, [this](HttpResponse* r) {
            handler_(r->request_, r);
        }, this);
        connections_.append(response);
    }
}

}  // namespace telvor
