// A small HTTP/1.1 server on 127.0.0.1 for the station's loopback endpoints (transport-stream relay,
// camera relay, PCM feed): one request per connection, request heads and bodies read under caps, fixed
// answers or endless streamed bodies to any number of clients, and a notification when what was written
// has been handed to the system.
//
// Any local user can connect, so no client may starve the others or the process: a client is dropped
// once its unsent backlog passes a cap, the furthest-behind one when all backlogs together pass a budget,
// and a streaming one that takes nothing for a while; a client still sending its request gives up its
// slot to a newcomer when all slots are taken, else the streaming client that has taken nothing for longest, so
// clients that hold a stream without reading cannot lock out one that reads. Only connections from the station's own
// account are taken (LoopbackTcpServer): those of any other account are closed before a byte is read. A server whose
// address only the station's own children and player learn can also require a random path segment made at each
// listen.
#pragma once

#include "core/async.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QTcpSocket;

namespace telvor {

class LoopbackTcpServer;
class LoopbackHttpServer;
struct HttpRequest;

struct HttpServerLimits {
    qsizetype maxHeadBytes = 16 * 1024;
    qsizetype maxBodyBytes = 1024 * 1024;
    // The body cap for one request, given its head, where some requests may carry more than the rest
    // (an upload beside small commands); maxBodyBytes when unset.
    std::function<qsizetype(const HttpRequest& head)> maxBodyBytesFor;
    // Unsent bytes a client may fall behind by before it is dropped (a player that stopped reading).
    qint64 maxBacklogBytes = 12 * 1024 * 1024;
    // Unsent bytes over all clients together; past it the client furthest behind is dropped first.
    qint64 maxTotalBacklogBytes = 64 * 1024 * 1024;
    // A streaming client with bytes waiting that takes none of them for this long is dropped. None: a client
    // that pauses is kept however long it pauses (the backlog caps above still hold), for a server whose one
    // reader is the station's own child, which may leave an input unread for seconds while it catches up.
    std::optional<std::chrono::milliseconds> stallTimeout = std::chrono::seconds(5);
    // The whole request, head and body, must arrive within this.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
    int maxConnections = 64;
};

// One request as the client sent it; the body is complete when the handler sees it.
struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent, e.g. "/stream.ts?x=1"
    QString path;       // the decoded path of the target
    QUrlQuery query;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // names in lower case, values trimmed
    QByteArray body;

    // The first value of a header (name in any case), or an empty array.
    QByteArray header(QByteArrayView name) const;
};

// A request head read on its own: the request without its body, the body length it announces, and the
// status to refuse it with (0 when it can be served).
struct HttpRequestHead {
    HttpRequest request;
    qsizetype contentLength = 0;
    int refusal = 0;
};
// Where the head in `input` ends (a blank line, CRLF or bare LF) and the terminator's length; nothing
// while it has not ended.
std::optional<std::pair<qsizetype, qsizetype>> findHttpHeadEnd(QByteArrayView input);
// Reads a head (the bytes before its terminator): the request line, then headers. Malformed lines give
// 400, a transfer coding 501.
HttpRequestHead parseHttpRequestHead(QByteArray head);

// The answer to one request, on its own connection. Either respond() once, or beginStream() and then
// write() until close(). Owned by the server; it frees itself after ended(), so keep it in a QPointer.
class HttpResponse : public QObject {
    Q_OBJECT
public:
    enum class EndReason { none, finished, clientGone, backlogExceeded, stalled, aborted, requestRejected };

    // Adds a header to the answer (before respond or beginStream). Content-Length and Connection are the
    // server's own.
    void setHeader(const QByteArray& name, const QByteArray& value);
    // A complete answer with its length; the connection closes once it is written. A HEAD request gets
    // the head only.
    void respond(int status, const QByteArray& body = {}, const QByteArray& contentType = {});
    // Sends the head of an endless answer: no length, the body runs until the connection closes.
    void beginStream(int status = 200);
    // Queues bytes of a streamed body. False once the response is over (client gone, dropped for its
    // backlog, closed); a write that takes the backlog past the cap drops the client and gives false.
    bool write(const QByteArray& data);
    // With flush-on-write every write() is handed to the system at once (as far as it takes it), instead
    // of on the next turn of the event loop: lower latency and one wake-up less per write for a stream
    // that arrives in many small pieces.
    void setFlushOnWrite(bool on) { flushOnWrite_ = on; }
    // Bytes written but not yet handed to the system.
    qint64 backlog() const;
    bool isOpen() const { return endReason_ == EndReason::none && !closing_; }
    EndReason endReason() const { return endReason_; }
    // True once everything written so far has been handed to the system, false when the response ended
    // before that.
    QCoro::Task<bool> flushed();
    // Ends the answer once the backlog has gone out, cutting the connection after `limit` at the latest.
    void close(std::chrono::milliseconds limit = std::chrono::seconds(1));
    // Cuts the connection now.
    void abort();
    // Completes when the response is over, for whatever reason.
    SharedResult<> done() const { return done_.result(); }
    // The connection's socket, for a body written by other means once the head has gone out (flushed()); -1
    // once the response is over. Whoever writes there keeps the descriptor of its own (dup) and writes nothing
    // through write() meanwhile.
    qintptr socketDescriptor() const;

Q_SIGNALS:
    // The backlog reached zero after a write.
    void drained();
    // Emitted once, when the response is over.
    void ended(telvor::HttpResponse::EndReason reason);

private:
    friend class LoopbackHttpServer;
    HttpResponse(QTcpSocket* socket, LoopbackHttpServer* server);

    enum class Phase { head, body, handling, streaming, answered };

    bool stillRequesting() const {
        return endReason_ == EndReason::none && (phase_ == Phase::head || phase_ == Phase::body);
    }
    bool streaming() const { return endReason_ == EndReason::none && !closing_ && phase_ == Phase::streaming; }
    // Counts bytes the system took for this client and when it last took some.
    void took(qint64 bytes);
    void readInput();
    bool checkSecretPath();
    void checkStall();
    void cut();
    bool parseHead(qsizetype headEnd, qsizetype terminatorLength);
    void reject(int status);
    void sendHead(int status, std::optional<qsizetype> contentLength);
    void handleBytesWritten();
    void end(EndReason reason);

    QTcpSocket* socket_;
    LoopbackHttpServer* server_;
    HttpServerLimits limits_;
    Phase phase_ = Phase::head;
    bool secretChecked_ = false;
    QByteArray input_;
    qsizetype bodyLength_ = 0;
    HttpRequest request_;
    std::vector<std::pair<QByteArray, QByteArray>> headers_;
    QTimer requestTimer_;
    QTimer closeTimer_;
    // Runs while bytes wait to be handed to the system; progress_ restarts whenever some are.
    QTimer stallTimer_;
    QElapsedTimer progress_;
    // Since the stream began: bytes the system took for the client and when it last took some. Of the
    // streaming clients, the one that has taken nothing for longest (then the least) gives way to a newcomer.
    qint64 taken_ = 0;
    QElapsedTimer lastTaken_;
    bool closing_ = false;
    bool flushOnWrite_ = false;
    bool rejected_ = false;  // the server refused the request itself (bad head, too large, too slow)
    EndReason endReason_ = EndReason::none;
    std::vector<SharedPromise<bool>> flushWaiters_;
    SharedPromise<> done_;
};

class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    // Called for every complete request; answer through the response, now or later.
    using Handler = std::function<void(const HttpRequest& request, HttpResponse* response)>;

    explicit LoopbackHttpServer(Handler handler, HttpServerLimits limits = {}, QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Serves only requests whose target starts with a random path segment made at each listen(), for a
    // server whose address is given to no one but the station's own children and player. url() includes
    // the segment and handlers see the path after it; a request without it is cut as soon as its first
    // bytes show that, before the rest of its head is read. Call before listen().
    void requireSecretPath();
    // Names the server in the log lines about refused connections ("camera relay").
    void setChannel(const QString& channel);
    // Connections of other accounts closed so far.
    std::int64_t refusedConnections() const;
    // Listens on 127.0.0.1 on a port the system chooses; raises StateError when it cannot.
    void listen();
    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path, with the secret segment in front of the path when one is required.
    QUrl url(const QString& path = QStringLiteral("/")) const;

    // Cuts every connection and stops listening.
    void close();
    // Connections open now, whether still reading the request or streaming.
    int connectionCount() const;

private:
    friend class HttpResponse;
    void acceptConnections();
    // The connection a newcomer takes the place of when all slots are taken: the longest-running unfinished
    // request, else the streaming client that has taken nothing for longest; nullptr when none may go.
    HttpResponse* givesWay() const;
    // Drops the clients furthest behind until all backlogs together fit the budget.
    void enforceBacklogBudget();

    Handler handler_;
    HttpServerLimits limits_;
    LoopbackTcpServer* server_;
    bool secretRequired_ = false;
    QByteArray secretSegment_;  // "/" + the segment while listening with one required
    QList<QPointer<HttpResponse>> connections_;
};

}  // namespace telvor
