#include "core/http_client.h"

#include "core/logging.h"

#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace telvor {
namespace {

// Body pieces handed to the connection while less than this is still waiting to go out.
constexpr qint64 kWriteLowWater = 64 * 1024;
// Reads from the socket in pieces of at most this size.
constexpr qint64 kReadPiece = 64 * 1024;
// Idle kept-alive connections per origin.
constexpr std::size_t kMaxIdlePerOrigin = 4;

std::string hostForMessage(const QUrl& url) {
    std::string host = url.host().toStdString();
    if (host.empty()) host = "the server";
    if (url.port() >= 0) host += ":" + std::to_string(url.port());
    return host;
}

bool isTlsError(QAbstractSocket::SocketError error) {
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError ||
           error == QAbstractSocket::SslInvalidUserDataError;
}

std::string socketErrorText(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError: return "the connection was refused";
        case QAbstractSocket::RemoteHostClosedError: return "the connection was closed early";
        case QAbstractSocket::HostNotFoundError: return "the host was not found";
        case QAbstractSocket::SocketTimeoutError: return "the connection timed out";
        case QAbstractSocket::NetworkError: return "the network is not available";
        case QAbstractSocket::SocketAccessError: return "the connection was not allowed";
        case QAbstractSocket::SocketResourceError: return "the system has no sockets left";
        default: return "socket error " + std::to_string(static_cast<int>(error));
    }
}

bool hasHeader(const QList<HttpHeader>& headers, QByteArrayView name) {
    for (const auto& h : headers) {
        if (QByteArrayView(h.name).compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QString originKey(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme + "://" + url.host().toLower() + ":" + QString::number(url.port(scheme == "https" ? 443 : 80));
}

// Ends a connection nobody uses any more. The abort waits for a later turn: this often runs inside one of
// the socket's own signals (a progress report or a head callback that closes the client), and a TLS
// socket aborted there goes on to use the state the abort has just freed.
void discardSocket(QTcpSocket* socket) {
    socket->disconnect();
    socket->setParent(nullptr);
    postToLoop(socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

}  // namespace

// One request and its reply on one connection: owns the phase timers, writes the request once, reads and
// frames the answer, and turns everything that can happen into one outcome.
class HttpExchange : public QObject {
public:
    HttpExchange(HttpClient* client, HttpClientRequest request, SharedPromise<HttpClientResponse> outcome)
        : client_(client),
          request_(std::move(request)),
          limits_(request_.limits.value_or(client->limits())),
          https_(request_.url.scheme().compare("https", Qt::CaseInsensitive) == 0),
          key_(originKey(request_.url)),
          outcome_(std::move(outcome)),
          reader_(HttpReplyReader::Options{request_.method, limits_.maxBodyBytes}) {
        client_->exchanges_.insert(this);
    }

    ~HttpExchange() override {
        if (cancelId_) request_.cancel.removeCallback(cancelId_);
        dropSocket();
    }

    void start() {
        arm(connectTimer_, limits_.connect, HttpPhase::connect);
        arm(totalTimer_, limits_.total, HttpPhase::total);
        if (request_.cancel.isCancelled()) {
            fail(std::make_exception_ptr(HttpError(HttpFailure::cancelled, "The request was cancelled.")));
            return;
        }
        QPointer<HttpExchange> self(this);
        cancelId_ = request_.cancel.onCancel([self] {
            if (self)
                self->fail(std::make_exception_ptr(HttpError(HttpFailure::cancelled, "The request was cancelled.")));
        });
        qCDebug(lcHttp).noquote() << QString::fromLatin1(request_.method)
                                  << QString::fromStdString(urlForLog(request_.url));

        if (!request_.freshConnection) {
            if (QTcpSocket* kept = client_->takeIdle(key_)) {
                attach(kept);
                sendRequest();
                return;
            }
        }
        const QString host = request_.url.host();
        const QHostAddress literal(host);
        if (!literal.isNull()) {
            addresses_ = {literal};
            connectNext();
            return;
        }
        spawn(lookUp(self, client_->resolver_, host), "HTTP name lookup");
    }

    void fail(std::exception_ptr error) {
        if (finished_) return;
        finish(false);
        outcome_.reject(std::move(error));
    }

private:
    // A coroutine without captures: the exchange may be gone when the lookup ends.
    static QCoro::Task<> lookUp(QPointer<HttpExchange> self, HostResolver resolver, QString host) {
        std::vector<QHostAddress> found;
        std::exception_ptr error;
        try {
            auto lookup = resolver(host);
            found = co_await std::move(lookup);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self || self->finished_) co_return;
        if (error || found.empty()) {
            self->ioFailure(QAbstractSocket::HostNotFoundError);
            co_return;
        }
        self->addresses_ = std::move(found);
        self->connectNext();
    }

    void arm(QTimer& timer, const std::optional<std::chrono::milliseconds>& limit, HttpPhase phase) {
        if (!limit) return;
        // A coarse timer may fire up to 5 % early, which would cut an exchange short of its limit.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.disconnect(this);
        connect(&timer, &QTimer::timeout, this, [this, phase] { onTimeout(phase); });
        timer.start(*limit);
    }

    void onTimeout(HttpPhase phase) {
        const std::string host = hostForMessage(request_.url);
        std::string message;
        switch (phase) {
            case HttpPhase::connect: message = "Could not connect to " + host + " in time."; break;
            case HttpPhase::head: message = host + " did not answer in time."; break;
            case HttpPhase::body: message = "The reply from " + host + " did not arrive in time."; break;
            case HttpPhase::idle: message = "The reply from " + host + " stalled."; break;
            default: message = host + " did not answer in time."; break;
        }
        qCDebug(lcHttp).noquote() << "time-out" << QString::fromStdString(urlForLog(request_.url));
        fail(std::make_exception_ptr(HttpError(HttpFailure::timeout, message, status_, phase)));
    }

    // ---- connection ----

    void connectNext() {
        if (finished_) return;
        if (nextAddress_ >= addresses_.size()) {
            ioFailure(lastSocketError_.value_or(QAbstractSocket::HostNotFoundError));
            return;
        }
        const QHostAddress address = addresses_[nextAddress_++];
        dropSocket();
        QTcpSocket* socket = nullptr;
        if (https_) {
            auto* ssl = new QSslSocket();
            ssl->setSslConfiguration(client_->tls_.value_or(QSslConfiguration::defaultConfiguration()));
            ssl->setPeerVerifyMode(QSslSocket::VerifyPeer);
            socket = ssl;
        } else {
            socket = new QTcpSocket();
        }
        socket->setProxy(QNetworkProxy::NoProxy);
        attach(socket);
        const quint16 port = static_cast<quint16>(request_.url.port(https_ ? 443 : 80));
        if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
            // Connects to the looked-up address but checks the certificate against the URL's host name.
            ssl->connectToHostEncrypted(address.toString(), port, request_.url.host());
        } else {
            socket->connectToHost(address, port);
        }
    }

    void attach(QTcpSocket* socket) {
        socket_ = socket;
        socket->setParent(this);
        connect(socket, &QAbstractSocket::readyRead, this, [this] { onReadable(); });
        connect(socket, &QAbstractSocket::bytesWritten, this, [this](qint64 n) { onWritten(n); });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError e) { onSocketError(e); });
        connect(socket, &QAbstractSocket::disconnected, this,
                [this] { onClosed(QAbstractSocket::RemoteHostClosedError); });
        if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
            connect(ssl, &QSslSocket::encrypted, this, [this] { sendRequest(); });
            connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) { onSslErrors(errors); });
        } else {
            connect(socket, &QAbstractSocket::connected, this, [this] { sendRequest(); });
        }
    }

    void dropSocket() {
        if (!socket_) return;
        QTcpSocket* socket = socket_;
        socket_ = nullptr;
        discardSocket(socket);
    }

    void onSocketError(QAbstractSocket::SocketError error) {
        if (finished_) return;
        if (error == QAbstractSocket::RemoteHostClosedError) {
            onClosed(error);
            return;
        }
        if (isTlsError(error)) {
            tlsFailure(socket_ ? socket_->errorString().toStdString() : std::string(), error);
            return;
        }
        if (!connected_) {
            // The next address, if the name had several.
            lastSocketError_ = error;
            postToLoop(this, [this] { connectNext(); });
            dropSocket();
            return;
        }
        ioFailure(error);
    }

    void onSslErrors(const QList<QSslError>& errors) {
        if (finished_) return;
        std::string text = errors.isEmpty() ? std::string("the certificate was not accepted")
                                            : errors.first().errorString().toStdString();
        tlsFailure(text, QAbstractSocket::SslHandshakeFailedError);
    }

    void tlsFailure(const std::string& detail, QAbstractSocket::SocketError error) {
        qCDebug(lcHttp).noquote() << "TLS failed" << QString::fromStdString(urlForLog(request_.url))
                                  << QString::fromStdString(detail);
        std::string message = "The secure connection to " + hostForMessage(request_.url) + " failed";
        if (!detail.empty()) message += ": " + detail;
        fail(std::make_exception_ptr(HttpError(HttpFailure::tls, message + ".", status_, HttpPhase::none, error)));
    }

    void ioFailure(QAbstractSocket::SocketError error) {
        qCDebug(lcHttp).noquote() << "failed" << QString::fromStdString(urlForLog(request_.url)) << int(error);
        fail(std::make_exception_ptr(HttpError(
            HttpFailure::io, "Could not reach " + hostForMessage(request_.url) + ": " + socketErrorText(error) + ".",
            status_, HttpPhase::none, error)));
    }

    void invalidReply(const std::string& what) {
        fail(std::make_exception_ptr(HttpError(
            HttpFailure::invalidReply, "The reply from " + hostForMessage(request_.url) + " " + what, status_)));
    }

    // ---- request ----

    void sendRequest() {
        if (finished_ || !socket_ || connected_) return;
        connected_ = true;
        if (limits_.headIncludesSending) {
            connectTimer_.stop();
            arm(headTimer_, limits_.head, HttpPhase::head);
        }
        QUrl target = request_.url;
        QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
        if (path.isEmpty()) path = "/";
        if (target.hasQuery()) path += "?" + target.query(QUrl::FullyEncoded).toLatin1();

        if (request_.body) {
            pieces_ = {*request_.body};
        } else if (request_.bodyPieces) {
            pieces_ = *request_.bodyPieces;
        }
        const bool hasBody = request_.body || request_.bodyPieces;
        for (const auto& piece : pieces_) bodyTotal_ += piece.size();

        QByteArray head = request_.method + " " + path + " HTTP/1.1\r\n";
        head +=
            "Host: " + request_.url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
        for (const auto& h : request_.headers) {
            if (QByteArrayView(h.name).compare("content-length", Qt::CaseInsensitive) == 0) continue;
            if (QByteArrayView(h.name).compare("host", Qt::CaseInsensitive) == 0) continue;
            head += h.name + ": " + h.value + "\r\n";
        }
        // Compressed bodies would have to be inflated past any cap of ours.
        if (!hasHeader(request_.headers, "accept-encoding")) head += "Accept-Encoding: identity\r\n";
        if (request_.freshConnection && !hasHeader(request_.headers, "connection")) head += "Connection: close\r\n";
        if (hasBody) head += "Content-Length: " + QByteArray::number(bodyTotal_) + "\r\n";
        head += "\r\n";
        headBytes_ = head.size();
        socket_->write(head);
        writePieces();
    }

    void writePieces() {
        while (socket_ && nextPiece_ < pieces_.size() && socket_->bytesToWrite() < kWriteLowWater) {
            socket_->write(pieces_[nextPiece_]);
            pieces_[nextPiece_] = QByteArray();
            ++nextPiece_;
        }
    }

    void onWritten(qint64 count) {
        if (finished_) return;
        written_ += count;
        const qint64 bodySent = std::clamp<qint64>(written_ - headBytes_, 0, bodyTotal_);
        if (bodySent > reportedSent_ && request_.onBodySent) {
            reportedSent_ = bodySent;
            QPointer<HttpExchange> self(this);
            request_.onBodySent(bodySent, bodyTotal_);
            if (!self || finished_) return;
        }
        writePieces();
        if (!requestSent_ && nextPiece_ >= pieces_.size() && written_ >= headBytes_ + bodyTotal_) {
            requestSent_ = true;
            if (!headSeen_ && !limits_.headIncludesSending) {
                connectTimer_.stop();
                arm(headTimer_, limits_.head, HttpPhase::head);
            }
        }
    }

    // ---- reply ----

    void onReadable() {
        if (finished_ || !socket_) return;
        while (socket_ && socket_->bytesAvailable() > 0) {
            const QByteArray data = socket_->read(kReadPiece);
            if (data.isEmpty()) break;
            reader_.append(data);
            if (!process()) return;
        }
    }

    // The connection ended (or was found ended); what has arrived decides whether that is the end of a
    // body that runs until the close, or a failure.
    void onClosed(QAbstractSocket::SocketError error) {
        if (finished_) return;
        if (socket_ && socket_->bytesAvailable() > 0) {
            QPointer<HttpExchange> self(this);
            onReadable();
            if (!self || finished_) return;
        }
        if (!connected_) {
            lastSocketError_ = error;
            dropSocket();
            connectNext();
            return;
        }
        if (reader_.completesAtClose()) {
            keepAlive_ = false;
            succeed();
            return;
        }
        ioFailure(error);
    }

    // Consumes what has arrived; false when the exchange ended on the way.
    bool process() {
        using Kind = HttpReplyReader::Event::Kind;
        for (;;) {
            HttpReplyReader::Event event = reader_.next();
            switch (event.kind) {
                case Kind::needMore: return true;
                case Kind::head:
                    if (!takeHead()) return false;
                    break;
                case Kind::body:
                    if (!deliver(event.piece)) return false;
                    break;
                case Kind::complete: return completeIfDone();
                case Kind::invalid: status_ = reader_.status(); return invalidReply(event.problem), false;
                case Kind::tooLarge: status_ = reader_.status(); return tooLarge(), false;
            }
        }
    }

    bool takeHead() {
        headSeen_ = true;
        status_ = reader_.status();
        connectTimer_.stop();
        headTimer_.stop();
        keepAlive_ = !request_.freshConnection && reader_.keepAlive();
        arm(bodyTimer_, limits_.body, HttpPhase::body);
        arm(idleTimer_, limits_.idle, HttpPhase::idle);
        if (request_.onHead) {
            // The head callback may close or destroy the client, which ends this exchange (freed later).
            QPointer<HttpExchange> self(this);
            request_.onHead(status_, reader_.headers());
            if (!self || finished_) return false;
        }
        return true;
    }

    bool deliver(const QByteArray& piece) {
        if (idleTimer_.isActive()) idleTimer_.start();
        if (!request_.onBodyPiece) {
            body_.append(piece);
            return true;
        }
        QPointer<HttpExchange> self(this);
        const bool more = request_.onBodyPiece(piece);
        if (!self || finished_) return false;
        if (!more) {
            keepAlive_ = false;
            succeed();
            return false;
        }
        return true;
    }

    bool completeIfDone() {
        // Bytes after the answer belong to nothing this client asked for: such a connection is not reused.
        if (reader_.hasTrailing()) keepAlive_ = false;
        succeed();
        return false;
    }

    void tooLarge() {
        fail(std::make_exception_ptr(HttpError(HttpFailure::invalidReply,
                                               "The reply from " + hostForMessage(request_.url) + " is too large.",
                                               status_, HttpPhase::none, std::nullopt, true)));
    }

    void succeed() {
        if (finished_) return;
        HttpClientResponse response;
        response.status = status_;
        response.headers = reader_.takeHeaders();
        response.body = std::move(body_);
        qCDebug(lcHttp).noquote() << QString::fromLatin1(request_.method)
                                  << QString::fromStdString(urlForLog(request_.url)) << status_;
        finish(keepAlive_ && requestSent_);
        outcome_.resolve(std::move(response));
    }

    void finish(bool reuseConnection) {
        finished_ = true;
        for (QTimer* t : {&connectTimer_, &headTimer_, &bodyTimer_, &idleTimer_, &totalTimer_}) t->stop();
        if (reuseConnection && socket_ && client_ && !client_->closed_ &&
            socket_->state() == QAbstractSocket::ConnectedState) {
            QTcpSocket* socket = socket_;
            socket_ = nullptr;
            socket->disconnect(this);
            client_->keepIdle(key_, socket);
        } else {
            dropSocket();
        }
        if (client_) {
            client_->exchanges_.erase(this);
            client_ = nullptr;
        }
        // The awaiting caller resumes from a later turn of the loop (the promise's rule), never from inside a
        // signal of the socket or the caller of close().
        deleteLater();
    }

    HttpClient* client_;
    HttpClientRequest request_;
    HttpLimits limits_;
    const bool https_;
    const QString key_;
    SharedPromise<HttpClientResponse> outcome_;
    QTcpSocket* socket_ = nullptr;
    std::vector<QHostAddress> addresses_;
    std::size_t nextAddress_ = 0;
    std::optional<QAbstractSocket::SocketError> lastSocketError_;
    QTimer connectTimer_, headTimer_, bodyTimer_, idleTimer_, totalTimer_;
    int cancelId_ = 0;
    bool finished_ = false;
    bool connected_ = false;
    bool requestSent_ = false;
    bool headSeen_ = false;
    bool keepAlive_ = false;
    // Request body and how far it has gone out.
    std::vector<QByteArray> pieces_;
    std::size_t nextPiece_ = 0;
    qint64 headBytes_ = 0;
    qint64 bodyTotal_ = 0;
    qint64 written_ = 0;
    qint64 reportedSent_ = 0;
    // Reply.
    HttpReplyReader reader_;
    int status_ = 0;
    QByteArray body_;
};

std::optional<QByteArray> HttpClientResponse::header(QByteArrayView name) const {
    std::optional<QByteArray> found;
    for (const auto& h : headers) {
        if (QByteArrayView(h.name).compare(name, Qt::CaseInsensitive) == 0) found = h.value;
    }
    return found;
}

std::string_view HttpError::typeName() const noexcept {
    switch (kind_) {
        case HttpFailure::timeout: return "TimeoutException";
        case HttpFailure::io: return "SocketException";
        case HttpFailure::tls: return "TlsException";
        default: return "HttpException";
    }
}

void requireSuccess(const HttpClientResponse& response, const QUrl& url) {
    if (response.isSuccess()) return;
    throw HttpError(HttpFailure::status,
                    hostForMessage(url) + " answered with HTTP status " + std::to_string(response.status) + ".",
                    response.status);
}

std::string urlForLog(const QUrl& url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toStdString();
}

HttpClient::HttpClient(HttpLimits limits, QObject* parent)
    : QObject(parent), limits_(limits), resolver_(lookupHostAddresses) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::setTlsConfiguration(const QSslConfiguration& configuration) { tls_ = configuration; }

void HttpClient::setResolver(HostResolver resolver) {
    resolver_ = resolver ? std::move(resolver) : lookupHostAddresses;
}

QCoro::Task<HttpClientResponse> HttpClient::send(HttpClientRequest request) {
    if (closed_) throw ClosedError("The connection was closed.");
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || (scheme != "http" && scheme != "https") || request.url.host().isEmpty()) {
        throw ArgumentError("url", "Only http and https URLs with a host can be requested.");
    }
    if (request.method.isEmpty() || !isHttpToken(request.method))
        throw ArgumentError("method", "The request method is not valid.");
    for (const auto& h : request.headers) {
        if (!isHttpToken(h.name) || h.value.contains('\r') || h.value.contains('\n')) {
            throw ArgumentError("headers", "A request header is not valid.");
        }
    }
    SharedPromise<HttpClientResponse> outcome;
    auto result = outcome.result();
    auto* exchange = new HttpExchange(this, std::move(request), std::move(outcome));
    exchange->start();
    // `this` may be gone once resumed: only the result is touched from here on.
    co_return co_await result;
}

QCoro::Task<HttpClientResponse> HttpClient::get(QUrl url, QList<HttpHeader> headers) {
    HttpClientRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(std::move(request));
}

QCoro::Task<HttpClientResponse> HttpClient::post(QUrl url, QByteArray body, QList<HttpHeader> headers) {
    HttpClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    request.headers = std::move(headers);
    return send(std::move(request));
}

void HttpClient::close() {
    closed_ = true;
    const auto running = exchanges_;
    for (HttpExchange* exchange : running)
        exchange->fail(std::make_exception_ptr(ClosedError("The connection was closed.")));
    auto idle = std::move(idle_);
    idle_.clear();
    for (auto& [key, sockets] : idle) {
        for (QTcpSocket* socket : sockets) {
            discardSocket(socket);
        }
    }
}

QTcpSocket* HttpClient::takeIdle(const QString& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    QTcpSocket* found = nullptr;
    while (!it->second.empty() && !found) {
        QTcpSocket* socket = it->second.back();
        it->second.pop_back();
        socket->disconnect(this);
        // A connection the peer has closed, or that holds bytes nobody asked for, is not used again.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            found = socket;
        } else {
            discardSocket(socket);
        }
    }
    if (it->second.empty()) idle_.erase(it);
    return found;
}

void HttpClient::keepIdle(const QString& key, QTcpSocket* socket) {
    auto& sockets = idle_[key];
    if (sockets.size() >= kMaxIdlePerOrigin) {
        discardSocket(socket);
        return;
    }
    socket->setParent(this);
    sockets.push_back(socket);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { dropIdle(socket); });
    connect(socket, &QAbstractSocket::readyRead, this, [this, socket] { dropIdle(socket); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError) { dropIdle(socket); });
}

void HttpClient::dropIdle(QTcpSocket* socket) {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        auto found = std::find(it->second.begin(), it->second.end(), socket);
        if (found == it->second.end()) continue;
        it->second.erase(found);
        if (it->second.empty()) idle_.erase(it);
        discardSocket(socket);
        return;
    }
}

}  // namespace telvor
