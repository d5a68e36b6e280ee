// The station's one HTTP client. It speaks HTTP/1.1 itself over QTcpSocket (QSslSocket for https) so that
// every request goes out exactly once: a connection that closes before the answer is a failure, never a
// reason to send the request again. A time limit for each phase of an exchange (connect, reply head, body,
// idle gap, whole exchange), no automatic redirects, no proxy, body caps enforced while the body streams
// in, kept-alive connections reused unless a fresh one is asked for, every exchange aborted on close, and
// failures told apart (time-out, input/output, TLS, HTTP status, invalid reply, cancelled; ClosedError once
// the client is closed).
#pragma once

#include "core/async.h"
#include "core/errors.h"
#include "core/host_resolver.h"
#include "core/http_reply_reader.h"

#include <QByteArray>
#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QTcpSocket;

namespace telvor {

class HttpExchange;

// Time limits and size cap of one exchange. Absent limits do not apply.
struct HttpLimits {
    // From the start of the exchange until the request has gone out (name lookup and connect included).
    std::optional<std::chrono::milliseconds> connect = std::chrono::seconds(2);
    // From the request having gone out until the reply head has arrived.
    std::optional<std::chrono::milliseconds> head = std::chrono::seconds(5);
    // With this set, `connect` ends once the connection stands (after the TLS handshake), and `head` covers
    // sending the request as well as waiting for the answer: for a large upload to a peer that is quick to
    // reach but may read slowly.
    bool headIncludesSending = false;
    // From the reply head until the last body byte.
    std::optional<std::chrono::milliseconds> body = std::chrono::seconds(5);
    // Longest gap between two pieces of the reply body.
    std::optional<std::chrono::milliseconds> idle;
    // The whole exchange, whatever the phase.
    std::optional<std::chrono::milliseconds> total;
    // Largest accepted body; one byte more is an invalid reply. Streamed bodies count too.
    std::optional<std::int64_t> maxBodyBytes = 1 << 20;
};

struct HttpClientRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<HttpHeader> headers;
    // Sent with an explicit content length when present (also when empty).
    std::optional<QByteArray> body;
    // A body handed to the connection piece by piece, each once the one before has drained, with the sum of
    // their sizes as the content length. Used when `body` is absent.
    std::optional<std::vector<QByteArray>> bodyPieces;
    // Called as the request body goes out: body bytes the connection has taken so far, and the total.
    std::function<void(std::int64_t sent, std::int64_t total)> onBodySent;
    // Ask for the connection to be closed after the reply, so the next exchange opens a new one.
    bool freshConnection = false;
    // The client's limits when absent.
    std::optional<HttpLimits> limits;
    // Streamed body: each piece goes here instead of into the response body. Returning false ends the
    // exchange there, successfully, with what has arrived.
    std::function<bool(const QByteArray& piece)> onBodyPiece;
    // Called once when the reply head has arrived (status and headers known), before any body piece.
    std::function<void(int status, const QList<HttpHeader>& headers)> onHead;
    CancelToken cancel;
};

struct HttpClientResponse {
    int status = 0;
    QList<HttpHeader> headers;
    QByteArray body;

    // The last header of that name, compared ignoring letter case.
    std::optional<QByteArray> header(QByteArrayView name) const;
    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// `tls`: the secure connection could not be set up (an untrusted or mismatched certificate, a failed
// handshake); `io` is every other transport failure.
enum class HttpFailure { timeout, io, tls, status, invalidReply, cancelled };

// Which time limit ran out.
enum class HttpPhase { none, connect, head, body, idle, total };

class HttpError : public TelvorError {
public:
    HttpError(HttpFailure kind, std::string message, int statusCode = 0, HttpPhase phase = HttpPhase::none,
              std::optional<QAbstractSocket::SocketError> socketError = std::nullopt, bool tooLarge = false)
        : TelvorError(std::move(message)),
          kind_(kind),
          statusCode_(statusCode),
          phase_(phase),
          socketError_(socketError),
          tooLarge_(tooLarge) {}

    HttpFailure kind() const noexcept { return kind_; }
    // The reply's status for `status` failures (and for invalid replies that had a head), else 0.
    int statusCode() const noexcept { return statusCode_; }
    HttpPhase phase() const noexcept { return phase_; }
    // The socket's own error for `io` and `tls` failures that came from the socket.
    const std::optional<QAbstractSocket::SocketError>& socketError() const noexcept { return socketError_; }
    // An invalid reply because the body passed the size cap.
    bool tooLarge() const noexcept { return tooLarge_; }
    std::string_view typeName() const noexcept override;

private:
    HttpFailure kind_;
    int statusCode_;
    HttpPhase phase_;
    std::optional<QAbstractSocket::SocketError> socketError_;
    bool tooLarge_;
};

// Raises an HttpError of kind `status` unless the reply is 2xx.
void requireSuccess(const HttpClientResponse& response, const QUrl& url);

// The URL as logs may show it: scheme, host, port and path only (no user information, query or fragment).
std::string urlForLog(const QUrl& url);

class HttpClient : public QObject {
    Q_OBJECT

public:
    explicit HttpClient(HttpLimits limits = {}, QObject* parent = nullptr);
    ~HttpClient() override;

    const HttpLimits& limits() const { return limits_; }
    // Used for every https exchange (trusted authorities, protocol); the system default otherwise. The
    // certificate is always checked against the URL's host name.
    void setTlsConfiguration(const QSslConfiguration& configuration);
    // Maps a URL's host name to the addresses to connect to (tried in order); the system's lookup unless
    // set. Literal addresses are connected to as they are.
    void setResolver(HostResolver resolver);

    // One exchange. Any reply that has a head is returned, whatever its status; failures raise HttpError.
    QCoro::Task<HttpClientResponse> send(HttpClientRequest request);
    QCoro::Task<HttpClientResponse> get(QUrl url, QList<HttpHeader> headers = {});
    QCoro::Task<HttpClientResponse> post(QUrl url, QByteArray body, QList<HttpHeader> headers = {});

    // Aborts every exchange in flight (they fail with ClosedError) and refuses further ones. Idempotent.
    void close();
    bool isClosed() const { return closed_; }
    int exchangesInFlight() const { return static_cast<int>(exchanges_.size()); }

private:
    friend class HttpExchange;

    // Kept-alive connections waiting for their next request, by scheme, host and port.
    QTcpSocket* takeIdle(const QString& key);
    void keepIdle(const QString& key, QTcpSocket* socket);
    void dropIdle(QTcpSocket* socket);

    HttpLimits limits_;
    std::optional<QSslConfiguration> tls_;
    HostResolver resolver_;
    std::set<HttpExchange*> exchanges_;
    std::map<QString, std::vector<QTcpSocket*>> idle_;
    bool closed_ = false;
};

}  // namespace telvor
