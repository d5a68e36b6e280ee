#include "core/http_client.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTimer>

#include <coroutine>

namespace telvor {
namespace {

Q_LOGGING_CATEGORY(lcHttp, "telvor.http")

struct ExchangeState {
    bool done = false;
    std::optional<HttpClientResponse> response;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
};

// Holds a plain pointer on purpose: GCC 12 may destroy a co_await operand's members twice.
struct ExchangeAwaiter {
    ExchangeState* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

std::string hostForMessage(const QUrl& url) {
    std::string host = url.host().toStdString();
    if (host.empty()) host = "the server";
    if (url.port() >= 0) host += ":" + std::to_string(url.port());
    return host;
}

// Replies that carry an HTTP status are answers, not transport failures, whatever Qt calls them.
bool isStatusError(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

std::string networkErrorText(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError: return "the connection was refused";
        case QNetworkReply::RemoteHostClosedError: return "the connection was closed early";
        case QNetworkReply::HostNotFoundError: return "the host was not found";
        case QNetworkReply::TimeoutError: return "the connection timed out";
        case QNetworkReply::SslHandshakeFailedError: return "the secure connection failed";
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError: return "the network is not available";
        case QNetworkReply::ProtocolUnknownError: return "the protocol is not supported";
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::ProtocolFailure: return "the reply broke the HTTP protocol";
        default: return "network error " + std::to_string(static_cast<int>(error));
    }
}

QList<HttpHeader> headersOf(const QNetworkReply* reply) {
    QList<HttpHeader> out;
    for (const auto& pair : reply->rawHeaderPairs()) out.append(HttpHeader{pair.first, pair.second});
    return out;
}

bool hasHeader(const QList<HttpHeader>& headers, QByteArrayView name) {
    for (const auto& h : headers) {
        if (QByteArrayView(h.name).compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

}  // namespace

// One request and its reply: owns the phase timers and turns the reply's signals into one outcome.
class HttpExchange : public QObject {
public:
    HttpExchange(HttpClient* client, HttpClientRequest request, std::shared_ptr<ExchangeState> state)
        : client_(client),
          request_(std::move(request)),
          limits_(request_.limits.value_or(client->limits())),
          state_(std::move(state)) {
        client_->exchanges_.insert(this);
    }

    ~HttpExchange() override {
        if (cancelId_) request_.cancel.removeCallback(cancelId_);
    }

    void start(QNetworkAccessManager* manager, const std::optional<QSslConfiguration>& tls) {
        QNetworkRequest req(request_.url);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        for (const auto& h : request_.headers) req.setRawHeader(h.name, h.value);
        // Qt inflates compressed bodies on its own when it asked for them, past any cap of ours.
        if (!hasHeader(request_.headers, "accept-encoding")) req.setRawHeader("Accept-Encoding", "identity");
        if (request_.freshConnection) req.setRawHeader("Connection", "close");
        if (tls && request_.url.scheme().compare("https", Qt::CaseInsensitive) == 0) req.setSslConfiguration(*tls);

        arm(connectTimer_, limits_.connect, HttpPhase::connect);
        arm(totalTimer_, limits_.total, HttpPhase::total);
        if (request_.cancel.isCancelled()) {
            fail(std::make_exception_ptr(HttpError(HttpFailure::cancelled, "The request was cancelled.")));
            return;
        }
        QPointer<HttpExchange> self(this);
        cancelId_ = request_.cancel.onCancel([self] {
            if (self) self->fail(std::make_exception_ptr(HttpError(HttpFailure::cancelled, "The request was cancelled.")));
        });

        if (request_.body) {
            req.setHeader(QNetworkRequest::ContentLengthHeader, static_cast<qlonglong>(request_.body->size()));
            reply_ = manager->sendCustomRequest(req, request_.method, *request_.body);
        } else if (request_.method == "GET") {
            reply_ = manager->get(req);
        } else {
            reply_ = manager->sendCustomRequest(req, request_.method);
        }
        qCDebug(lcHttp).noquote() << QString::fromLatin1(request_.method) << QString::fromStdString(urlForLog(request_.url));

        connect(reply_, &QNetworkReply::requestSent, this, [this] { onRequestSent(); });
        connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { onHead(); });
        connect(reply_, &QNetworkReply::readyRead, this, [this] { onReadyRead(); });
        connect(reply_, &QNetworkReply::finished, this, [this] { onFinished(); });
    }

    void fail(std::exception_ptr error) {
        if (finished_) return;
        state_->error = std::move(error);
        finish();
    }

private:
    void arm(QTimer& timer, const std::optional<std::chrono::milliseconds>& limit, HttpPhase phase) {
        if (!limit) return;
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

    void onRequestSent() {
        if (finished_ || headSeen_) return;
        connectTimer_.stop();
        if (!headTimer_.isActive()) arm(headTimer_, limits_.head, HttpPhase::head);
    }

    void onHead() {
        if (finished_ || headSeen_ || !reply_) return;
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;
        headSeen_ = true;
        status_ = status.toInt();
        connectTimer_.stop();
        headTimer_.stop();
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (limits_.maxBodyBytes && length.isValid() && length.toLongLong() > *limits_.maxBodyBytes) {
            tooLarge();
            return;
        }
        arm(bodyTimer_, limits_.body, HttpPhase::body);
        arm(idleTimer_, limits_.idle, HttpPhase::idle);
        if (request_.onHead) request_.onHead(status_, headersOf(reply_));
    }

    // Reads what has arrived; false when the exchange ended on the way.
    bool drain() {
        if (!reply_) return false;
        if (!headSeen_) {
            // The head callback may close or destroy the client, which ends this exchange (freed later).
            QPointer<HttpExchange> self(this);
            onHead();
            if (!self) return false;
        }
        if (finished_) return false;
        while (reply_ && reply_->bytesAvailable() > 0) {
            const QByteArray piece = reply_->read(64 * 1024);
            if (piece.isEmpty()) break;
            received_ += piece.size();
            if (limits_.maxBodyBytes && received_ > *limits_.maxBodyBytes) {
                tooLarge();
                return false;
            }
            if (idleTimer_.isActive()) idleTimer_.start();
            if (request_.onBodyPiece) {
                QPointer<HttpExchange> self(this);
                const bool more = request_.onBodyPiece(piece);
                if (!self || finished_) return false;
                if (!more) {
                    succeed();
                    return false;
                }
            } else {
                body_.append(piece);
            }
        }
        return true;
    }

    void onReadyRead() {
        if (finished_) return;
        drain();
    }

    void onFinished() {
        if (finished_ || !reply_) return;
        if (!drain()) return;
        const auto error = reply_->error();
        // Qt names some statuses as errors (400 as an invalid operation); with a head they are answers.
        if (error == QNetworkReply::NoError ||
            (headSeen_ && (isStatusError(error) || error == QNetworkReply::ProtocolInvalidOperationError))) {
            if (!headSeen_) {
                fail(std::make_exception_ptr(
                    HttpError(HttpFailure::invalidReply, "The reply from " + hostForMessage(request_.url) + " had no HTTP status.")));
                return;
            }
            succeed();
            return;
        }
        qCDebug(lcHttp).noquote() << "failed" << QString::fromStdString(urlForLog(request_.url)) << int(error);
        fail(std::make_exception_ptr(HttpError(HttpFailure::io,
                                               "Could not reach " + hostForMessage(request_.url) + ": " + networkErrorText(error) + ".",
                                               status_, HttpPhase::none, error)));
    }

    void tooLarge() {
        fail(std::make_exception_ptr(HttpError(HttpFailure::invalidReply,
                                               "The reply from " + hostForMessage(request_.url) + " is too large.", status_,
                                               HttpPhase::none, QNetworkReply::NoError, true)));
    }

    void succeed() {
        if (finished_) return;
        HttpClientResponse response;
        response.status = status_;
        if (reply_) response.headers = headersOf(reply_);
        response.body = std::move(body_);
        state_->response = std::move(response);
        qCDebug(lcHttp).noquote() << QString::fromLatin1(request_.method) << QString::fromStdString(urlForLog(request_.url)) << status_;
        finish();
    }

    void finish() {
        finished_ = true;
        for (QTimer* t : {&connectTimer_, &headTimer_, &bodyTimer_, &idleTimer_, &totalTimer_}) t->stop();
        if (reply_) {
            QNetworkReply* reply = reply_;
            reply_ = nullptr;
            reply->disconnect(this);
            if (reply->isRunning()) reply->abort();
            reply->deleteLater();
        }
        if (client_) {
            client_->exchanges_.erase(this);
            client_ = nullptr;
        }
        state_->done = true;
        if (auto h = state_->waiter) {
            state_->waiter = {};
            // Resume from the event loop, never from inside a signal of the reply or the caller of close().
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
        }
        deleteLater();
    }

    HttpClient* client_;
    HttpClientRequest request_;
    HttpLimits limits_;
    std::shared_ptr<ExchangeState> state_;
    QPointer<QNetworkReply> reply_;
    QTimer connectTimer_, headTimer_, bodyTimer_, idleTimer_, totalTimer_;
    int cancelId_ = 0;
    bool finished_ = false;
    bool headSeen_ = false;
    int status_ = 0;
    std::int64_t received_ = 0;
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
    : QObject(parent), limits_(limits), manager_(new QNetworkAccessManager(this)) {
    manager_->setProxy(QNetworkProxy::NoProxy);
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_->setAutoDeleteReplies(false);
    manager_->setStrictTransportSecurityEnabled(false);
}

HttpClient::~HttpClient() { close(); }

void HttpClient::setTlsConfiguration(const QSslConfiguration& configuration) { tls_ = configuration; }

QCoro::Task<HttpClientResponse> HttpClient::send(HttpClientRequest request) {
    if (closed_) throw HttpError(HttpFailure::cancelled, "The connection was closed.");
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || (scheme != "http" && scheme != "https") || request.url.host().isEmpty()) {
        throw ArgumentError("url", "Only http and https URLs with a host can be requested.");
    }
    auto state = std::make_shared<ExchangeState>();
    auto* exchange = new HttpExchange(this, std::move(request), state);
    exchange->start(manager_, tls_);
    // `this` may be gone once resumed: only the shared state is touched from here on.
    co_await ExchangeAwaiter{state.get()};
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(*state->response);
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
    for (HttpExchange* exchange : running) {
        exchange->fail(std::make_exception_ptr(HttpError(HttpFailure::cancelled, "The connection was closed.")));
    }
}

}  // namespace telvor
