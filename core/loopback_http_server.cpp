#include "core/loopback_http_server.h"
#include "core/logging.h"

#include "core/errors.h"
#include "core/loopback_peer.h"
#include "core/secret_path.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace telvor {
namespace {

// Codes outside the list get a generic phrase by range: 201 gives "OK", 418 gives "Error".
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

// Applied to the method and to header names, both incoming and outgoing. Empty text, spaces,
// control bytes, bytes from 127 up and the separators of HTTP fail.
bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// The longest method a request line may begin with before the secret segment must follow.
constexpr qsizetype kMaxMethodBytes = 16;

// The bytes of unpadded base64url.
bool isSegmentByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Tab passes and so do bytes from 128 up. Since CR and LF count as control bytes, a checked value
// cannot begin a new header line.
bool hasControlBytes(QByteArrayView text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\t') || u == 127) return true;
    }
    return false;
}

}  // namespace

// Works because parseHttpRequestHead stores names in lower case. The first of several equal names
// wins, and an absent header looks the same as an empty one.
QByteArray HttpRequest::header(QByteArrayView name) const {
    const QByteArray lower = name.toByteArray().toLower();
    for (const auto& [key, value] : headers) {
        if (key == lower) return value;
    }
    return {};
}

// ---- HttpResponse ---------------------------------------------------------------------------------

HttpResponse::HttpResponse(QTcpSocket* socket, LoopbackHttpServer* server)
    : QObject(server), socket_(socket), server_(server), limits_(server->limits_) {
    // The response owns the socket from here, so deleting the response deletes the socket with it.
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpResponse::readInput);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) {
        took(bytes);
        handleBytesWritten();
    });
    // The same signal means success after close() and a lost client before it, so closing_ has to
    // be set before the socket is told to disconnect.
    connect(socket_, &QTcpSocket::disconnected, this,
            [this] { end(closing_ ? EndReason::finished : EndReason::clientGone); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // An error while closing is harmless to the answer only when nothing was left to send;
        // with bytes still queued the client did not get them all.
        if (closing_ && socket_->bytesToWrite() == 0)
            end(EndReason::finished);
        else
            end(EndReason::clientGone);
    });
    requestTimer_.setSingleShot(true);
    connect(&requestTimer_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::head || phase_ == Phase::body) reject(408);
    });
    // Runs once for head and body together and is not restarted by arriving bytes, so a client
    // sending one byte at a time still gets a 408 when it expires.
    requestTimer_.start(limits_.requestTimeout);
    closeTimer_.setSingleShot(true);
    connect(&closeTimer_, &QTimer::timeout, this, [this] { end(EndReason::aborted); });
    stallTimer_.setSingleShot(true);
    connect(&stallTimer_, &QTimer::timeout, this, &HttpResponse::checkStall);
}

// Returns true when the head may be parsed. False means either that more bytes are needed or that
// the connection was cut; readInput stops in both cases. The stored segment includes its leading
// slash. With segment "/abc", "GET /abc/x HTTP/1.1" becomes "GET /x HTTP/1.1" and "GET /abc?q
// HTTP/1.1" becomes "GET /?q HTTP/1.1".
bool HttpResponse::checkSecretPath() {
    const QByteArray& secret = server_->secretSegment_;
    if (secret.isEmpty() || secretChecked_) return true;
    const qsizetype space = input_.indexOf(' ');
    const qsizetype methodEnd = space < 0 ? input_.size() : space;
    // Without a space all input so far counts as the method, so a 17th byte without one cuts the
    // connection instead of waiting for more.
    if (methodEnd > kMaxMethodBytes || (methodEnd > 0 && !isToken(QByteArrayView(input_).first(methodEnd)))) {
        cut();
        return false;
    }
    if (space < 0) return false;
    // A byte that no segment can hold shows a wrong target at once, and tells nothing about the segment.
    const qsizetype seen = std::min(input_.size() - space - 1, secret.size());
    for (qsizetype i = 0; i < seen; ++i) {
        if (i == 0 ? input_[space + 1] != '/' : !isSegmentByte(input_[space + 1 + i])) {
            qCDebug(lcHttpServer) << "cutting a request without the secret path";
            cut();
            return false;
        }
    }
    // The segment and the byte after it, which must end it: "/", "?" or the space before the version.
    if (input_.size() < space + 1 + secret.size() + 1) return false;
    // The byte after the segment matters as much as the segment: with "/abc", a target "/abcd" has
    // the right first bytes but is still cut.
    const char after = input_[space + 1 + secret.size()];
    const bool match = sameSecretBytes(QByteArrayView(input_).sliced(space + 1, secret.size()), secret);
    if (!match || (after != '/' && after != '?' && after != ' ')) {
        qCDebug(lcHttpServer) << "cutting a request without the secret path";
        cut();
        return false;
    }
    // Later reads skip the check; the segment is about to be removed, so a second check would fail
    // a good request.
    secretChecked_ = true;
    // Handlers see the target as if the segment were not there.
    input_.remove(space + 1, secret.size());
    if (after != '/') input_.insert(space + 1, '/');
    return true;
}

// Closes without sending any status. Setting rejected_ first makes end() report requestRejected
// instead of aborted.
void HttpResponse::cut() {
    rejected_ = true;
    end(EndReason::aborted);
}

// The timer is not restarted for every write; when it fires, this works out how long the client
// has really been idle. With a limit of 10 s and progress 4 s ago, it waits another 6 s.
void HttpResponse::checkStall() {
    if (endReason_ != EndReason::none || socket_->bytesToWrite() == 0 || !limits_.stallTimeout) return;
    const auto idle = std::chrono::milliseconds(progress_.elapsed());
    if (idle < *limits_.stallTimeout) {
        stallTimer_.start(*limits_.stallTimeout - idle);
        return;
    }
    qCDebug(lcHttpServer) << "dropping a client that took nothing for" << idle.count() << "ms";
    end(EndReason::stalled);
}

// Runs on every arrival and falls through the phases, so a request that comes in one piece is
// handled in one call, while a split one resumes at the phase it had reached.
void HttpResponse::readInput() {
    if (endReason_ != EndReason::none) return;
    input_.append(socket_->readAll());
    if (phase_ == Phase::head && !checkSecretPath()) return;
    if (phase_ == Phase::head) {
        const auto end = findHttpHeadEnd(input_);
        if (!end) {
            if (input_.size() > limits_.maxHeadBytes) reject(431);
            return;
        }
        const auto [headEnd, terminator] = *end;
        // A head can arrive complete in a single read and be too long all the same, so the limit
        // is checked again, now with its terminator counted.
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
        // Set before the handler runs, because the handler may call beginStream() at once and a
        // later assignment would overwrite the streaming phase.
        phase_ = Phase::answered;
        // The handler answers now or later (a stream, or an answer that waits for something).
        server_->handler_(request_, this);
        return;
    }
    // Streaming or answered: input after the request is ignored.
    input_.clear();
}

// Gives the length of the head and of the blank line ending it: "GET / HTTP/1.1\r\n\r\n" gives 14
// and 4. Bare line feeds are accepted, and whichever ending comes first wins, so body bytes are
// not taken for head.
std::optional<std::pair<qsizetype, qsizetype>> findHttpHeadEnd(QByteArrayView input) {
    qsizetype headEnd = input.indexOf("\r\n\r\n");
    qsizetype terminator = 4;
    const qsizetype bare = input.indexOf("\n\n");
    if (bare >= 0 && (headEnd < 0 || bare < headEnd)) {
        headEnd = bare;
        terminator = 2;
    }
    if (headEnd < 0) return std::nullopt;
    return std::pair{headEnd, terminator};
}

// A nonzero refusal is the status to answer with; the request may then be half filled and must not
// be used.
HttpRequestHead parseHttpRequestHead(QByteArray head) {
    HttpRequestHead parsed;
    const auto refuse = [&parsed](int status) {
        parsed.refusal = status;
        return parsed;
    };
    HttpRequest& request = parsed.request;
    head.replace("\r\n", "\n");
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    // Exactly one space between the parts is required: a doubled space yields a fourth, empty part
    // and a 400. The target must be a path, so a full URL or "*" is refused.
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[2].startsWith("HTTP/1.") ||
        !requestLine[1].startsWith('/') || hasControlBytes(requestLine[1])) {
        return refuse(400);
    }
    request.method = requestLine[0];
    request.target = requestLine[1];
    const QUrl url = QUrl::fromEncoded(request.target, QUrl::StrictMode);
    if (!url.isValid()) return refuse(400);
    request.path = url.path(QUrl::FullyDecoded);
    // The query stays encoded until QUrlQuery has split it; decoding first would turn a %26 inside
    // a value into a separator.
    request.query = QUrlQuery(url.query(QUrl::FullyEncoded));
    std::optional<qsizetype> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A folded continuation line or a line without a name is refused rather than guessed at.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)) || hasControlBytes(line)) return refuse(400);
        QByteArray name = line.left(colon).toLower();
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            const qlonglong n = value.toLongLong(&ok);
            // toLongLong alone would take a sign such as "+5", so the digits are checked as well.
            // A repeated header is accepted if it gives the same number and refused if it differs,
            // as the body's end would be ambiguous.
            const bool digits = !value.isEmpty() &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!ok || !digits || n < 0 || (length && *length != n)) return refuse(400);
            length = static_cast<qsizetype>(n);
        } else if (name == "transfer-encoding") {
            // Only a content length can mark the end of a body here, so any transfer coding is
            // refused.
            return refuse(501);
        }
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    parsed.contentLength = length.value_or(0);
    return parsed;
}

bool HttpResponse::parseHead(qsizetype headEnd, qsizetype terminatorLength) {
    HttpRequestHead parsed = parseHttpRequestHead(input_.left(headEnd));
    // What stays in input_ is the start of the body, which readInput counts against bodyLength_.
    input_.remove(0, headEnd + terminatorLength);
    if (parsed.refusal) {
        reject(parsed.refusal);
        return false;
    }
    request_ = std::move(parsed.request);
    bodyLength_ = parsed.contentLength;
    // The cap can depend on the request, which is why request_ is filled in first. A body of
    // exactly the cap is accepted, and a larger one is refused before it is read.
    const qsizetype bodyCap = limits_.maxBodyBytesFor ? limits_.maxBodyBytesFor(request_) : limits_.maxBodyBytes;
    if (bodyLength_ > bodyCap) {
        reject(413);
        return false;
    }
    phase_ = bodyLength_ > 0 ? Phase::body : Phase::handling;
    return true;
}

// Answers with a short text and closes. Headers set earlier are dropped, and rejected_ must be set
// before close(), which can reach end() at once.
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

// Adds without replacing, so a name set twice is sent twice. Call it before respond() or
// beginStream(), which write the head immediately.
void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) { headers_.emplace_back(name, value); }

void HttpResponse::sendHead(int status, std::optional<qsizetype> contentLength) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers_) {
        const QByteArray lower = name.toLower();
        // These three describe the framing, which is decided below; a copy from the caller could
        // contradict it.
        if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
        if (!isToken(name) || hasControlBytes(value)) continue;  // never let a value split the head
        head += name + ": " + value + "\r\n";
    }
    // A stream has no length, so the closing of the connection is what marks its end.
    if (contentLength) head += "Content-Length: " + QByteArray::number(*contentLength) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket_->write(head);
}

void HttpResponse::respond(int status, const QByteArray& body, const QByteArray& contentType) {
    if (!isOpen() || phase_ == Phase::streaming) return;
    if (!contentType.isEmpty()) setHeader("Content-Type", contentType);
    // A HEAD request gets the length the body would have had, but not the body.
    const bool head = request_.method == "HEAD";
    sendHead(status, body.size());
    if (!head && !body.isEmpty()) socket_->write(body);
    close();
}

void HttpResponse::beginStream(int status) {
    if (!isOpen() || phase_ == Phase::streaming) return;
    phase_ = Phase::streaming;
    // Starts the clock that givesWay() compares, so a client that takes nothing at all is measured
    // from the start of its stream.
    lastTaken_.start();
    sendHead(status, std::nullopt);
}

// Queues or sends one piece of a stream. False means the response is not streaming or has ended,
// perhaps during this very call, and the caller should stop writing.
bool HttpResponse::write(const QByteArray& data) {
    if (!isOpen() || phase_ != Phase::streaming) return false;
    if (data.isEmpty()) return true;
    QByteArrayView rest(data);
    const qintptr fd = socket_->socketDescriptor();
    // Sending directly is allowed only with an empty queue, otherwise new bytes would overtake
    // those still waiting in the socket.
    const bool direct = flushOnWrite_ && fd >= 0 && socket_->bytesToWrite() == 0;
    if (direct) {
        // Nothing queued: straight to the system. The socket's buffered write and flush would switch its
        // write notifier on and off again, two wake-ups of the event loop for every write.
        ssize_t sent;
        do {
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
            // the process, and MSG_DONTWAIT keeps the event loop from blocking.
            sent = ::send(int(fd), rest.data(), size_t(rest.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            end(EndReason::clientGone);
            return false;
        }
        // A full system buffer gives -1, which took() ignores. If 3000 of 10000 bytes went out,
        // the remaining 7000 are queued below.
        took(sent);
        if (sent == rest.size()) {
            // No bytesWritten signal follows a direct send, so the signal has to be raised here.
            Q_EMIT drained();
            return isOpen();
        }
        // The system is full: the socket keeps the rest and sends it once it can.
        rest = rest.sliced(std::max<ssize_t>(sent, 0));
    }
    // A whole array is queued as it is, shared with every other client it goes to, not copied.
    const qint64 queued = rest.size() == data.size() ? socket_->write(data) : socket_->write(rest.data(), rest.size());
    if (queued != rest.size()) {
        end(EndReason::clientGone);
        return false;
    }
    if (flushOnWrite_ && !direct) {
        QPointer<HttpResponse> self(this);
        socket_->flush();
        // A failing send ends the response from inside flush().
        if (!self || endReason_ != EndReason::none) return false;
    }
    const qint64 backlog = socket_->bytesToWrite();
    // The limit for this client alone; the total over all clients is checked further down.
    if (backlog > limits_.maxBacklogBytes) {
        qCDebug(lcHttpServer) << "dropping a client that fell" << backlog << "bytes behind";
        end(EndReason::backlogExceeded);
        return false;
    }
    if (backlog > 0) {
        // Stall time counts only while bytes are waiting. An active timer is left alone, so
        // frequent writes cannot postpone the verdict on a client that takes nothing.
        if (!stallTimer_.isActive() && limits_.stallTimeout) {
            progress_.start();
            stallTimer_.start(*limits_.stallTimeout);
        }
        QPointer<HttpResponse> self(this);
        // May pick this very response as the one furthest behind, hence the check after it.
        server_->enforceBacklogBudget();
        if (!self || endReason_ != EndReason::none) return false;
    }
    return true;
}

// An ended response counts as 0, which lets the loop in enforceBacklogBudget make progress.
qint64 HttpResponse::backlog() const { return endReason_ == EndReason::none ? socket_->bytesToWrite() : 0; }

qintptr HttpResponse::socketDescriptor() const {
    return endReason_ == EndReason::none ? socket_->socketDescriptor() : -1;
}

// Resolves to true once the socket's queue is empty and to false if the response ends first.
// Waiters are released by handleBytesWritten() or end().
QCoro::Task<bool> HttpResponse::flushed() {
    if (endReason_ != EndReason::none) co_return false;
    if (socket_->bytesToWrite() == 0) co_return true;
    SharedPromise<bool> waiter;
    flushWaiters_.push_back(waiter);
    co_return co_await waiter.result();
}

void HttpResponse::took(qint64 bytes) {
    if (bytes <= 0) return;
    taken_ += bytes;
    lastTaken_.start();
}

void HttpResponse::handleBytesWritten() {
    if (endReason_ != EndReason::none) return;
    progress_.start();
    if (socket_->bytesToWrite() > 0) return;
    stallTimer_.stop();
    // Moved out before resolving, since a resumed waiter may write again and call flushed(),
    // adding to the list during the loop.
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    for (auto& w : waiters) w.resolve(true);
    Q_EMIT drained();
}

void HttpResponse::close(std::chrono::milliseconds limit) {
    if (endReason_ != EndReason::none || closing_) return;
    closing_ = true;
    if (phase_ != Phase::streaming) phase_ = Phase::answered;
    // Queued bytes are still sent before the socket disconnects. With none queued, end() may
    // already have run when this returns, so the timer is started only if it has not; it aborts a
    // client that takes longer than `limit`.
    socket_->disconnectFromHost();
    if (endReason_ == EndReason::none) closeTimer_.start(limit);
}

void HttpResponse::abort() { end(EndReason::aborted); }

// The first reason wins and later calls do nothing. A rejected request is reported as such unless
// the client left by itself.
void HttpResponse::end(EndReason reason) {
    if (endReason_ != EndReason::none) return;
    endReason_ = rejected_ && reason != EndReason::clientGone ? EndReason::requestRejected : reason;
    requestTimer_.stop();
    closeTimer_.stop();
    stallTimer_.stop();
    // Disconnecting comes before abort(), whose own signals would otherwise call back into this
    // object.
    socket_->disconnect(this);
    socket_->abort();
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    for (auto& w : waiters) w.resolve(false);
    done_.resolve();
    deleteLater();
    Q_EMIT ended(endReason_);
}

// ---- LoopbackHttpServer ---------------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(Handler handler, HttpServerLimits limits, QObject* parent)
    : QObject(parent),
      handler_(std::move(handler)),
      limits_(limits),
      server_(new LoopbackTcpServer(QStringLiteral("loopback server"), this)) {
    connect(server_, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptConnections);
}

// Ends the responses while the server's members still exist; as child objects they would otherwise
// go only in the QObject destructor, after those members.
LoopbackHttpServer::~LoopbackHttpServer() { close(); }

// Takes effect at the next listen(), which creates the segment, so it must be called before that.
void LoopbackHttpServer::requireSecretPath() { secretRequired_ = true; }

void LoopbackHttpServer::setChannel(const QString& channel) { server_->setChannel(channel); }

std::int64_t LoopbackHttpServer::refusedConnections() const { return server_->refusedConnections(); }

void LoopbackHttpServer::listen() {
    // A repeated call keeps the port and the segment, so URLs already handed out stay valid. Port
    // 0 below lets the system choose a free one.
    if (server_->isListening()) return;
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        throw StateError("Could not listen on 127.0.0.1: " + server_->errorString().toStdString());
    }
    if (secretRequired_) secretSegment_ = newSecretPathSegment();
}

bool LoopbackHttpServer::isListening() const { return server_->isListening(); }

quint16 LoopbackHttpServer::port() const { return server_->serverPort(); }

// Useful only while listening, since port and segment come from listen(). `path` should be empty
// or begin with "/": "x" would run into the segment and fail the check in checkSecretPath.
QUrl LoopbackHttpServer::url(const QString& path) const {
    QUrl url;
    url.setScheme("http");
    url.setHost("127.0.0.1");
    url.setPort(port());
    url.setPath(QString::fromLatin1(secretSegment_) + path);
    return url;
}

void LoopbackHttpServer::close() {
    server_->close();
    secretSegment_.clear();
    // Works on a copy with the list already cleared, because abort() emits ended() and code
    // connected to it may call back into the server.
    const auto open = connections_;
    connections_.clear();
    for (const auto& connection : open) {
        if (connection) connection->abort();
    }
}

// Skips ended responses, which can stay in the list until they are deleted or the next connection
// arrives.
int LoopbackHttpServer::connectionCount() const {
    int count = 0;
    for (const auto& connection : connections_) {
        if (connection && connection->endReason() == HttpResponse::EndReason::none) ++count;
    }
    return count;
}

void LoopbackHttpServer::acceptConnections() {
    // Nothing in the loop ends a connection: responses end from their sockets' signals.
    connections_.removeIf(
        [](const QPointer<HttpResponse>& c) { return !c || c->endReason() != HttpResponse::EndReason::none; });
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // At the limit the newcomer gets in only if another can give way. Requests whose handler
        // is still preparing a plain answer are not dropped for it; if all are of that kind, the
        // new socket is aborted.
        if (connectionCount() >= limits_.maxConnections) {
            HttpResponse* leaving = givesWay();
            if (!leaving) {
                qCDebug(lcHttpServer) << "refusing a connection: too many open";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            qCDebug(lcHttpServer) << "a connection gives its slot to a new one";
            connections_.removeAll(QPointer<HttpResponse>(leaving));
            if (leaving->stillRequesting()) {
                leaving->cut();
            } else {
                leaving->end(HttpResponse::EndReason::stalled);
            }
        }
        connections_.append(new HttpResponse(socket, this));
    }
}

HttpResponse* LoopbackHttpServer::givesWay() const {
    // A client that has not finished its request yet goes first, the one that has been at it longest:
    // clients that trickle their heads cannot lock out one that sends its request at once.
    for (const auto& c : connections_) {
        if (c && c->stillRequesting()) return c;
    }
    // Then the streaming client that has taken nothing for longest, with the fewest bytes taken among
    // equals: a client that holds its stream without reading cannot keep a reading one out, whether data
    // flows or not.
    HttpResponse* chosen = nullptr;
    for (const auto& c : connections_) {
        if (!c || !c->streaming()) continue;
        // A client idle for 9 s is chosen over one idle for 2 s; with equal times, the one that
        // took fewer bytes goes.
        if (!chosen || c->lastTaken_.elapsed() > chosen->lastTaken_.elapsed() ||
            (c->lastTaken_.elapsed() == chosen->lastTaken_.elapsed() && c->taken_ < chosen->taken_)) {
            chosen = c;
        }
    }
    return chosen;
}

// Drops clients, largest backlog first, until the total fits. With a limit of 100 and backlogs of
// 60, 50 and 10, the total of 120 costs the first client its connection and the remaining 60 fit.
// Sums are taken afresh each round, because end() runs connected code that may change the list.
void LoopbackHttpServer::enforceBacklogBudget() {
    for (;;) {
        qint64 total = 0;
        HttpResponse* furthest = nullptr;
        for (const auto& connection : connections_) {
            if (!connection) continue;
            const qint64 backlog = connection->backlog();
            total += backlog;
            if (backlog > 0 && (!furthest || backlog > furthest->backlog())) furthest = connection;
        }
        if (total <= limits_.maxTotalBacklogBytes || !furthest) return;
        qCDebug(lcHttpServer) << "dropping the client furthest behind:" << total << "bytes unsent over all clients";
        furthest->end(HttpResponse::EndReason::backlogExceeded);
    }
}

}  // namespace telvor
