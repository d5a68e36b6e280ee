// HttpClient against the fake board over real loopback sockets.
#include "core/http_client.h"
#include "fake_board.h"
#include "support/qt_test_helpers.h"
#include "tls_server.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using fake::FakeBoard;
using fake::Reply;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.listen(fake::loopbackForTest())); }

    HttpLimits quick() {
        HttpLimits l;
        l.connect = 2s;
        l.head = 2s;
        l.body = 2s;
        return l;
    }

    HttpError expectFailure(HttpClient& client, HttpClientRequest request) {
        try {
            runTask(client.send(std::move(request)));
        } catch (const HttpError& e) {
            return e;
        }
        ADD_FAILURE() << "the request succeeded";
        return HttpError(HttpFailure::io, "none");
    }

    HttpClientRequest getOf(const QString& path, std::optional<HttpLimits> limits = std::nullopt) {
        HttpClientRequest r;
        r.url = board.url(path);
        r.limits = limits;
        return r;
    }

    FakeBoard board;
};

}  // namespace

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBodyAndTheBoardSeesTheRequest) {
    Reply reply = Reply::json(200, {{"a", 1}});
    reply.headers.append(fake::Header{"X-Extra", "yes"});
    board.script("/thing", reply);
    HttpClient client;
    const auto response = runTask(client.get(board.url("/thing"), {{"Authorization", "Bearer abc"}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"a\":1}");
    EXPECT_EQ(response.header("x-extra").value_or(""), "yes");
    ASSERT_EQ(board.requests().size(), 1u);
    const auto& seen = board.requests().front();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/thing");
    EXPECT_EQ(seen.header("authorization").value_or(""), "Bearer abc");
    EXPECT_EQ(seen.header("accept-encoding").value_or(""), "identity");
}

TEST_F(HttpClientTest, PostSendsTheBodyWithItsLength) {
    HttpClient client;
    auto response = runTask(
        client.post(board.url("/api/tx/heartbeat"), "{}", {{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(response.status, 200);
    const auto seen = board.requests("/api/tx/heartbeat");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].header("content-length").value_or(""), "2");
    EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json; charset=utf-8");

    // An empty body still goes out with its length.
    runTask(client.post(board.url("/empty"), QByteArray()));
    EXPECT_EQ(board.requests("/empty").at(0).header("content-length").value_or(""), "0");
}

TEST_F(HttpClientTest, ErrorStatusesAreRepliesWithTheirBodies) {
    struct Case {
        int status;
        QList<fake::Header> extra;
    };
    const std::vector<Case> cases = {
        {400, {}},
        {401, {}},
        {401, {{"WWW-Authenticate", "Bearer"}}},
        {403, {}},
        {404, {}},
        {409, {}},
        {429, {{"Retry-After", "30"}}},
        {407, {{"Proxy-Authenticate", "Basic realm=\"x\""}}},
        {500, {}},
        {503, {}},
        {418, {}},
    };
    HttpClient client;
    for (const auto& c : cases) {
        Reply r = Reply::json(c.status, {{"error", "nope"}});
        for (const auto& h : c.extra) r.headers.append(h);
        board.script("/s", r);
        const auto response = runTask(client.get(board.url("/s")));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, "{\"error\":\"nope\"}") << c.status;
        EXPECT_FALSE(response.isSuccess());
        EXPECT_THROW(requireSuccess(response, board.url("/s")), HttpError);
    }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
    board.script("/device.json", Reply::redirect(board.url("/elsewhere").toEncoded()));
    HttpClient client;
    const auto response = runTask(client.get(board.descriptionUrl()));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(board.requestCount("/elsewhere"), 0);
    EXPECT_EQ(board.requests().size(), 1u);
}

TEST_F(HttpClientTest, EachPhaseHasItsOwnTimeLimit) {
    HttpClient client;
    struct Case {
        const char* name;
        Reply reply;
        HttpLimits limits;
        HttpPhase phase;
    };
    HttpLimits headOnly = quick();
    headOnly.head = 150ms;
    HttpLimits bodyOnly = quick();
    bodyOnly.body = 300ms;
    HttpLimits idleOnly = quick();
    idleOnly.idle = 150ms;
    HttpLimits totalOnly = quick();
    totalOnly.total = 200ms;

    Reply stalledBody;
    stalledBody.pieces = {"{\"a\":"};
    stalledBody.contentLength = 100;
    stalledBody.stallAfterPieces = true;

    // Pieces that each come within the idle limit but together take longer than the body limit.
    Reply slowPieces;
    slowPieces.pieces = {"{", "\"a\"", ":", "1", "}"};
    slowPieces.pieceGap = 120ms;

    Reply gapTooLong;
    gapTooLong.pieces = {"{", "}"};
    gapTooLong.pieceGap = 600ms;

    const std::vector<Case> cases = {
        {"no head", Reply::never(), headOnly, HttpPhase::head},
        {"body never completes", stalledBody, bodyOnly, HttpPhase::body},
        {"slow body", slowPieces, bodyOnly, HttpPhase::body},
        {"gap between pieces", gapTooLong, idleOnly, HttpPhase::idle},
        {"whole exchange", Reply::never(), totalOnly, HttpPhase::total},
    };
    for (const auto& c : cases) {
        board.script("/slow", c.reply);
        const HttpError e = expectFailure(client, getOf("/slow", c.limits));
        EXPECT_EQ(e.kind(), HttpFailure::timeout) << c.name;
        EXPECT_EQ(e.phase(), c.phase) << c.name;
        EXPECT_EQ(e.typeName(), "TimeoutException");
    }
}

TEST_F(HttpClientTest, ConnectThatNeverCompletesTimesOut) {
    fake::ConnectStall stall(board.address());
    ASSERT_TRUE(stall.ok());
    HttpClient client;
    HttpLimits limits = quick();
    limits.connect = 200ms;
    HttpClientRequest request;
    request.url = QUrl(QStringLiteral("http://%1:%2/device.json").arg(board.host()).arg(stall.port()));
    request.limits = limits;
    const HttpError e = expectFailure(client, request);
    EXPECT_EQ(e.kind(), HttpFailure::timeout);
    EXPECT_EQ(e.phase(), HttpPhase::connect);
}

// A peer that takes the connection but never reads: sending a large body runs into the connect limit, unless
// the head limit is to cover the sending; then the connect limit ends with the connection.
TEST_F(HttpClientTest, TheSendingBelongsToTheConnectOrTheHeadLimit) {
    // The connections wait in the kernel's queue and are never accepted: a socket of ours would read
    // whatever arrives into its own buffer, and a fast machine would send the whole body within the limit.
    QTcpServer deaf;
    ASSERT_TRUE(deaf.listen(board.address()));
    deaf.pauseAccepting();
    HttpClient client;
    for (const bool headIncludesSending : {false, true}) {
        SCOPED_TRACE(headIncludesSending);
        HttpLimits limits = quick();
        limits.connect = 300ms;
        limits.head = 300ms;
        limits.headIncludesSending = headIncludesSending;
        HttpClientRequest request;
        request.method = "POST";
        request.url = QUrl(QStringLiteral("http://%1:%2/upload").arg(board.host()).arg(deaf.serverPort()));
        // Far more than the loopback socket buffers take without a reader.
        request.body = QByteArray(64 * 1024 * 1024, 'x');
        request.limits = limits;
        const HttpError e = expectFailure(client, request);
        EXPECT_EQ(e.kind(), HttpFailure::timeout);
        EXPECT_EQ(e.phase(), headIncludesSending ? HttpPhase::head : HttpPhase::connect);
    }
}

TEST_F(HttpClientTest, SlowPiecesWithinTheLimitsArrive) {
    Reply slow;
    slow.pieces = {"{\"a\"", ":", "2}"};
    slow.pieceGap = 50ms;
    slow.chunked = true;
    board.script("/slow", slow);
    HttpLimits limits = quick();
    limits.idle = 1s;
    HttpClient client;
    const auto response = runTask(client.send(getOf("/slow", limits)));
    EXPECT_EQ(response.body, "{\"a\":2}");
}

TEST_F(HttpClientTest, BodyCapHoldsWhetherTheLengthIsAnnouncedOrNot) {
    HttpLimits limits = quick();
    limits.maxBodyBytes = 4096;
    HttpClient client(limits);

    board.script("/exact", Reply::sized(4096));
    EXPECT_EQ(runTask(client.get(board.url("/exact"))).body.size(), 4096);

    board.script("/over", Reply::sized(4097));
    EXPECT_EQ(expectFailure(client, getOf("/over")).kind(), HttpFailure::invalidReply);

    // Streamed without a length: refused once the count passes the cap.
    Reply chunked = Reply::sized(100000);
    chunked.chunked = true;
    board.script("/chunked", chunked);
    const HttpError e = expectFailure(client, getOf("/chunked"));
    EXPECT_EQ(e.kind(), HttpFailure::invalidReply);
    EXPECT_EQ(e.statusCode(), 200);

    // A small announced length that the body overruns does not get past the cap either.
    Reply liar;
    liar.pieces = {QByteArray(3000, 'a'), QByteArray(3000, 'b')};
    liar.chunked = true;
    liar.pieceGap = 20ms;
    board.script("/liar", liar);
    EXPECT_EQ(expectFailure(client, getOf("/liar")).kind(), HttpFailure::invalidReply);
}

TEST_F(HttpClientTest, StreamedBodyGoesToTheCallbackAndCanBeEndedThere) {
    Reply stream;
    stream.pieces = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
    stream.pieceGap = 30ms;
    stream.chunked = true;
    stream.stallAfterPieces = true;  // an endless stream
    board.script("/api/perf/stream", stream);

    HttpLimits limits = quick();
    limits.body.reset();
    limits.maxBodyBytes.reset();
    limits.idle = 2s;
    HttpClient client(limits);
    QByteArray seen;
    int heads = 0;
    HttpClientRequest request = getOf("/api/perf/stream");
    request.onHead = [&](int status, const QList<HttpHeader>&) { heads += status == 200; };
    request.onBodyPiece = [&](const QByteArray& piece) {
        seen += piece;
        return !seen.contains("data: 3");
    };
    const auto response = runTask(client.send(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(seen, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
}

TEST_F(HttpClientTest, CloseAbortsWhatIsInFlightAndRefusesMore) {
    board.script("/never", Reply::never());
    HttpClient client;
    std::optional<std::string> error;
    // The lambda must outlive its coroutine: the coroutine reaches the captures through it.
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await client.get(board.url("/never"));
        } catch (const ClosedError& e) {
            error = e.message();
        }
    };
    auto waiting = body();
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/never") == 1; }));
    EXPECT_EQ(client.exchangesInFlight(), 1);
    client.close();
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
    EXPECT_EQ(*error, "The connection was closed.");
    EXPECT_EQ(client.exchangesInFlight(), 0);
    EXPECT_THROW(runTask(client.get(board.url("/device.json"))), ClosedError);
}

TEST_F(HttpClientTest, DestroyingTheClientEndsItsExchanges) {
    board.script("/never", Reply::never());
    auto client = std::make_unique<HttpClient>();
    bool closed = false;
    auto body = [&](HttpClient* c) -> QCoro::Task<> {
        try {
            co_await c->get(board.url("/never"));
        } catch (const ClosedError&) {
            closed = true;
        }
    };
    auto waiting = body(client.get());
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/never") == 1; }));
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
}

TEST_F(HttpClientTest, DestroyingTheClientFromTheHeadCallbackEndsTheExchange) {
    board.script("/thing", Reply::text(200, "body"));
    auto client = std::make_unique<HttpClient>();
    HttpClientRequest request = getOf("/thing");
    int heads = 0;
    request.onHead = [&](int, const QList<HttpHeader>&) {
        ++heads;
        client.reset();
    };
    bool closed = false;
    auto body = [&](HttpClient* c, HttpClientRequest r) -> QCoro::Task<> {
        try {
            co_await c->send(std::move(r));
        } catch (const ClosedError&) {
            closed = true;
        }
    };
    auto waiting = body(client.get(), request);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(heads, 1);
    EXPECT_FALSE(client);
}

TEST_F(HttpClientTest, CancelTokenEndsOneExchange) {
    board.script("/never", Reply::never());
    HttpClient client;
    HttpClientRequest request = getOf("/never");
    CancelToken token = request.cancel;
    std::optional<HttpFailure> kind;
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await client.send(request);
        } catch (const HttpError& e) {
            kind = e.kind();
        }
    };
    auto waiting = body();
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/never") == 1; }));
    token.cancel();
    ASSERT_TRUE(waitUntil([&] { return kind.has_value(); }));
    EXPECT_EQ(*kind, HttpFailure::cancelled);
    EXPECT_FALSE(client.isClosed());
    EXPECT_EQ(runTask(client.get(board.descriptionUrl())).status, 200);
}

TEST_F(HttpClientTest, FreshConnectionsWhenAsked) {
    HttpClient client;
    runTask(client.get(board.url("/device.json")));
    runTask(client.get(board.url("/device.json")));
    EXPECT_EQ(board.connections(), 1);  // kept alive

    FakeBoard other;
    ASSERT_TRUE(other.listen(board.address()));
    for (int i = 0; i < 2; ++i) {
        HttpClientRequest request;
        request.url = other.url("/device.json");
        request.freshConnection = true;
        runTask(client.send(request));
    }
    EXPECT_EQ(other.connections(), 2);
    EXPECT_EQ(other.requests().at(0).header("connection").value_or(""), "close");
}

TEST_F(HttpClientTest, TransportFailuresAreInputOutputErrors) {
    HttpClient client(quick());
    // Nothing listens on the port any more.
    quint16 port;
    {
        FakeBoard gone;
        ASSERT_TRUE(gone.listen(board.address()));
        port = gone.port();
    }
    HttpClientRequest refused;
    refused.url = QUrl(QStringLiteral("http://%1:%2/x").arg(board.host()).arg(port));
    const HttpError e = expectFailure(client, refused);
    EXPECT_EQ(e.kind(), HttpFailure::io);
    EXPECT_EQ(e.typeName(), "SocketException");

    Reply garbage;
    garbage.raw = QByteArray("this is not HTTP\r\n\r\n");
    garbage.closeAfter = true;
    board.script("/garbage", garbage);
    const auto kind = expectFailure(client, getOf("/garbage")).kind();
    EXPECT_TRUE(kind == HttpFailure::io || kind == HttpFailure::invalidReply);

    // The connection drops in the middle of the announced body.
    Reply cut;
    cut.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":");
    cut.closeAfter = true;
    board.script("/cut", cut);
    EXPECT_EQ(expectFailure(client, getOf("/cut")).kind(), HttpFailure::io);
}

TEST_F(HttpClientTest, ApplicationProxyIsNotUsed) {
    FakeBoard proxy;
    ASSERT_TRUE(proxy.listen(board.address()));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy.host(), proxy.port()));
    HttpClient client;
    const auto response = runTask(client.get(board.descriptionUrl()));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(board.requests().size(), 1u);
}

TEST(HttpClientUrl, LogFormDropsCredentialsQueryAndFragment) {
    EXPECT_EQ(urlForLog(QUrl("http://user:secret@10.0.0.5:8087/api/pair?code=123456#x")),
              "http://10.0.0.5:8087/api/pair");
}

TEST_F(HttpClientTest, RepliesAreFramedByTheirHeads) {
    struct Case {
        const char* name;
        QByteArray raw;
        std::optional<QByteArray> body;  // none: the exchange fails
        HttpFailure failure = HttpFailure::invalidReply;
    };
    const std::vector<Case> cases = {
        {"chunk extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc"},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"body until the close", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it"},
        {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         std::nullopt},
        {"missing chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n0\r\n\r\n",
         std::nullopt},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", std::nullopt},
        {"unknown transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", std::nullopt},
        {"broken header line", "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"no status", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70000, 'a') + "\r\n\r\n", std::nullopt},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", std::nullopt,
         HttpFailure::io},
        {"closed before the head ends", "HTTP/1.1 200 OK\r\nContent-Le", std::nullopt, HttpFailure::io},
    };
    HttpClient client(quick());
    for (const auto& c : cases) {
        Reply reply;
        reply.raw = c.raw;
        reply.closeAfter = true;
        board.script("/raw", reply);
        if (c.body) {
            EXPECT_EQ(runTask(client.send(getOf("/raw"))).body, *c.body) << c.name;
        } else {
            EXPECT_EQ(expectFailure(client, getOf("/raw")).kind(), c.failure) << c.name;
        }
    }
    EXPECT_EQ(board.requestCount("/raw"), static_cast<int>(cases.size()));
}

TEST_F(HttpClientTest, BodyPiecesGoOutInOrderWithTheirProgress) {
    board.script("/upload", Reply::json(200, {{"ok", true}}));
    const std::vector<QByteArray> pieces = {QByteArray(65536, 'a'), QByteArray(65536, 'b'), QByteArray(1000, 'c')};
    HttpClientRequest request = getOf("/upload");
    request.method = "POST";
    request.bodyPieces = pieces;
    std::vector<std::int64_t> progress;
    std::int64_t total = 0;
    request.onBodySent = [&](std::int64_t sent, std::int64_t of) {
        progress.push_back(sent);
        total = of;
    };
    HttpClient client(quick());
    EXPECT_EQ(runTask(client.send(request)).status, 200);
    const auto seen = board.requests("/upload");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, pieces[0] + pieces[1] + pieces[2]);
    EXPECT_EQ(seen[0].header("content-length").value_or(""), "132072");
    EXPECT_EQ(total, 132072);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 132072);
}

namespace {

// How a progress callback stops its own upload.
enum class StopFromProgress { close, destroy, cancel };

struct StopCase {
    const char* name;
    StopFromProgress how;
};

const std::vector<StopCase> kStopCases = {
    {"close", StopFromProgress::close},
    {"destroy", StopFromProgress::destroy},
    {"cancel", StopFromProgress::cancel},
};

// Posts a body of several pieces and stops the exchange from inside the first progress report; gives the
// error the caller saw (empty when it saw none) once the exchange has ended.
std::optional<std::string> stopUploadFromProgress(std::unique_ptr<HttpClient>& client, QUrl url, StopFromProgress how) {
    CancelToken cancel;
    HttpClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.bodyPieces = std::vector<QByteArray>(8, QByteArray(256 * 1024, 'p'));
    request.cancel = cancel;
    int reports = 0;
    request.onBodySent = [&](std::int64_t, std::int64_t) {
        if (++reports > 1) return;
        switch (how) {
            case StopFromProgress::close: client->close(); break;
            case StopFromProgress::destroy: client.reset(); break;
            case StopFromProgress::cancel: cancel.cancel(); break;
        }
    };
    std::optional<std::string> error;
    bool ended = false;
    auto body = [&](HttpClient* c, HttpClientRequest r) -> QCoro::Task<> {
        try {
            co_await c->send(std::move(r));
        } catch (const TelvorError& e) {
            error = std::string(e.typeName()) + ": " + e.message();
        }
        ended = true;
    };
    auto waiting = body(client.get(), std::move(request));
    if (!waitUntil([&] { return ended; })) ADD_FAILURE() << "the exchange did not end";
    // Whatever the stopped connection still does happens on the next turns.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(reports, 1);
    return error;
}

}  // namespace

TEST_F(HttpClientTest, AnUploadCanBeStoppedFromItsOwnProgressReport) {
    board.script("/upload", Reply::json(200, {{"ok", true}}));
    for (const auto& c : kStopCases) {
        auto client = std::make_unique<HttpClient>(quick());
        const auto error = stopUploadFromProgress(client, board.url("/upload"), c.how);
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(*error, c.how == StopFromProgress::cancel ? "HttpException: The request was cancelled."
                                                            : "StateError: The connection was closed.")
            << c.name;
        EXPECT_EQ(client == nullptr, c.how == StopFromProgress::destroy) << c.name;
    }
}

TEST_F(HttpClientTest, ForbiddenRequestPartsAreRefusedBeforeAnyConnection) {
    HttpClient client(quick());
    const std::vector<HttpClientRequest> bad = [&] {
        std::vector<HttpClientRequest> out(3, getOf("/x"));
        out[0].headers.append(HttpHeader{"X-A", "1\r\nX-Injected: 2"});
        out[1].headers.append(HttpHeader{"Bad Name", "1"});
        out[2].method = "GET /other";
        return out;
    }();
    for (const auto& request : bad) EXPECT_THROW(runTask(client.send(request)), ArgumentError);
    EXPECT_EQ(board.connections(), 0);
}

TEST_F(HttpClientTest, HostNamesGoThroughTheResolver) {
    const QHostAddress boardAddress = board.address();
    struct Case {
        const char* name;
        HostResolver resolver;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"points the name at the board",
         [boardAddress](const QString&) -> QCoro::Task<std::vector<QHostAddress>> {
             co_return std::vector<QHostAddress>{boardAddress};
         },
         true},
        {"first address refuses, second is the board",
         [boardAddress](const QString&) -> QCoro::Task<std::vector<QHostAddress>> {
             co_return std::vector<QHostAddress>{QHostAddress("127.0.0.1"), boardAddress};
         },
         true},
        {"no address",
         [](const QString&) -> QCoro::Task<std::vector<QHostAddress>> { co_return std::vector<QHostAddress>{}; },
         false},
        {"lookup fails",
         [](const QString&) -> QCoro::Task<std::vector<QHostAddress>> {
             throw SocketError("no lookup");
             co_return std::vector<QHostAddress>{};
         },
         false},
    };
    for (const auto& c : cases) {
        HttpClient client(quick());
        QStringList asked;
        client.setResolver([&asked, resolver = c.resolver](const QString& host) {
            asked.append(host);
            return resolver(host);
        });
        HttpClientRequest request = getOf("/device.json");
        request.url.setHost("board.telvor.test");
        if (c.reached) {
            const auto response = runTask(client.send(request));
            EXPECT_EQ(response.status, 200) << c.name;
            EXPECT_EQ(board.requests().back().header("host").value_or(""),
                      "board.telvor.test:" + QByteArray::number(board.port()))
                << c.name;
        } else {
            const HttpError e = expectFailure(client, request);
            EXPECT_EQ(e.kind(), HttpFailure::io) << c.name;
            EXPECT_EQ(e.socketError(), QAbstractSocket::HostNotFoundError) << c.name;
        }
        EXPECT_EQ(asked, QStringList{"board.telvor.test"}) << c.name;
    }
}

namespace {

// An https server on this test's loopback address under a made-up host name, and a client whose
// resolver points that name (and one more) at it.
class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
        ASSERT_TRUE(QSslSocket::supportsSsl());
        ASSERT_TRUE(server.listen(fake::loopbackForTest()));
        server.script("/manifest.json", fake::TlsReply::text(200, "{\"v\":1}", "application/json"));
        const QHostAddress address = server.serverAddress();
        client.setResolver([address](const QString& host) -> QCoro::Task<std::vector<QHostAddress>> {
            std::vector<QHostAddress> found;
            if (host == "updates.telvor.test" || host == "other.telvor.test") found.push_back(address);
            co_return found;
        });
    }

    HttpError failureOf(QUrl url) {
        try {
            runTask(client.get(std::move(url)));
        } catch (const HttpError& e) {
            return e;
        }
        ADD_FAILURE() << "the request succeeded";
        return HttpError(HttpFailure::io, "none");
    }

    fake::TestPki pki{"updates.telvor.test"};
    fake::TlsServer server{pki};
    HttpClient client{HttpLimits{}};
};

}  // namespace

TEST_F(HttpsClientTest, TheInjectedAuthorityIsTrusted) {
    client.setTlsConfiguration(pki.clientConfiguration());
    const auto response = runTask(client.get(server.url("/manifest.json")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"v\":1}");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("host").value_or(""),
              "updates.telvor.test:" + QByteArray::number(server.port()));
}

TEST_F(HttpsClientTest, UntrustedOrMismatchedCertificatesAreTlsFailures) {
    struct Case {
        const char* name;
        bool injected;
        QString host;
    };
    const std::vector<Case> cases = {
        {"authority not trusted", false, "updates.telvor.test"},
        {"certificate for another name", true, "other.telvor.test"},
    };
    for (const auto& c : cases) {
        if (c.injected) client.setTlsConfiguration(pki.clientConfiguration());
        QUrl url = server.url("/manifest.json");
        url.setHost(c.host);
        const HttpError e = failureOf(url);
        EXPECT_EQ(e.kind(), HttpFailure::tls) << c.name;
        EXPECT_EQ(e.typeName(), "TlsException") << c.name;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsClientTest, AnHttpsRequestTheServerHungUpOnIsNotSentAgain) {
    client.setTlsConfiguration(pki.clientConfiguration());
    fake::TlsReply hangUp;
    hangUp.hangUp = true;
    server.script("/diagnostics", hangUp);
    const HttpError e = [&] {
        try {
            runTask(client.post(server.url("/diagnostics"), "{}"));
        } catch (const HttpError& error) {
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return HttpError(HttpFailure::status, "none");
    }();
    EXPECT_EQ(e.kind(), HttpFailure::io);
    spinFor(100ms);
    EXPECT_EQ(server.requestCount("/diagnostics"), 1);
}

TEST_F(HttpsClientTest, AnUploadCanBeStoppedFromItsOwnProgressReport) {
    server.script("/upload", fake::TlsReply::text(200, "{}", "application/json"));
    const QHostAddress address = server.serverAddress();
    for (const auto& c : kStopCases) {
        auto https = std::make_unique<HttpClient>(HttpLimits{});
        https->setTlsConfiguration(pki.clientConfiguration());
        https->setResolver([address](const QString&) -> QCoro::Task<std::vector<QHostAddress>> {
            co_return std::vector<QHostAddress>{address};
        });
        EXPECT_TRUE(stopUploadFromProgress(https, server.url("/upload"), c.how).has_value()) << c.name;
    }
}
