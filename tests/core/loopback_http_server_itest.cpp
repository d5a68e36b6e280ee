// The loopback HTTP server over real sockets: fixed answers, request heads and bodies under caps,
// refusals, endless streams to several clients, the backlog cap, flush notification and closing.
#include "core/loopback_http_server.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// A server that records what its handler saw and answers by a function the test chooses.
struct Fixture {
    std::vector<HttpRequest> requests;
    std::vector<QPointer<HttpResponse>> responses;
    // End reason of each response by its index; a response frees itself only later, on the event loop.
    std::vector<std::optional<HttpResponse::EndReason>> ended;
    std::function<void(const HttpRequest&, HttpResponse*)> answer = [](const HttpRequest&, HttpResponse* r) {
        r->respond(200, "hello", "text/plain");
    };
    std::unique_ptr<LoopbackHttpServer> server;

    explicit Fixture(HttpServerLimits limits = {}, bool secretPath = false) {
        server = std::make_unique<LoopbackHttpServer>(
            [this](const HttpRequest& request, HttpResponse* response) {
                requests.push_back(request);
                const size_t index = responses.size();
                responses.emplace_back(response);
                ended.emplace_back();
                QObject::connect(response, &HttpResponse::ended,
                                 [this, index](HttpResponse::EndReason reason) { ended[index] = reason; });
                answer(request, response);
            },
            limits);
        if (secretPath) server->requireSecretPath();
        server->listen();
    }
    quint16 port() const { return server->port(); }
};

void streamAnswer(const HttpRequest&, HttpResponse* r) {
    r->setHeader("Content-Type", "video/mp2t");
    r->beginStream();
}

}  // namespace

TEST(LoopbackHttpServerTest, ListensOnLoopbackAtASystemPort) {
    Fixture f;
    EXPECT_TRUE(f.server->isListening());
    EXPECT_GT(f.port(), 0);
    EXPECT_EQ(f.server->url("/stream.ts").toString(), QString("http://127.0.0.1:%1/stream.ts").arg(f.port()));
    // The default backlog cap is in the range a stalled player may take before it is dropped.
    const HttpServerLimits defaults;
    EXPECT_GE(defaults.maxBacklogBytes, 8 * 1024 * 1024);
    EXPECT_LE(defaults.maxBacklogBytes, 16 * 1024 * 1024);
}

TEST(LoopbackHttpServerTest, AnswersWithALengthAndClosesTheConnection) {
    Fixture f;
    RawHttpClient client(f.port());
    client.send("GET /a%20b/c?x=1&y=two HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Thing:  v  \r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.status(), 200);
    EXPECT_TRUE(client.head().contains("\r\nContent-Length: 5\r\n"));
    EXPECT_TRUE(client.head().contains("\r\nContent-Type: text/plain"));
    EXPECT_TRUE(client.head().contains("\r\nConnection: close"));
    EXPECT_EQ(client.body(), "hello");
    ASSERT_EQ(f.requests.size(), 1u);
    const HttpRequest& r = f.requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/a%20b/c?x=1&y=two");
    EXPECT_EQ(r.path, "/a b/c");
    EXPECT_EQ(r.query.queryItemValue("y"), "two");
    EXPECT_EQ(r.header("x-THING"), "v");
}

TEST(LoopbackHttpServerTest, HeadRequestGetsTheHeadOnly) {
    Fixture f;
    RawHttpClient client(f.port());
    client.send("HEAD / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.head().contains("Content-Length: 5"));
    EXPECT_EQ(client.body(), "");
}

TEST(LoopbackHttpServerTest, ReadsARequestBodyThatComesInPieces) {
    Fixture f;
    f.answer = [](const HttpRequest&, HttpResponse* r) { r->respond(204); };
    RawHttpClient client(f.port());
    client.send("PUT /card HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    spinFor(50ms);
    EXPECT_TRUE(f.requests.empty());
    client.send("56789");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.status(), 204);
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_EQ(f.requests[0].body, "0123456789");
}

TEST(LoopbackHttpServerTest, RefusesBadAndOversizedRequestsWithoutCallingTheHandler) {
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;
    };
    HttpServerLimits limits;
    limits.maxHeadBytes = 1024;
    limits.maxBodyBytes = 100;
    const std::vector<Case> cases = {
        {"no request line", "GARBAGE\r\n\r\n", 400},
        {"absolute target", "GET http://example.invalid/ HTTP/1.1\r\n\r\n", 400},
        {"not http", "GET / SPDY/3\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        {"header without name", "GET / HTTP/1.1\r\n: b\r\n\r\n", 400},
        {"length not a number", "PUT / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"two different lengths", "PUT / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"chunked body", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"body over the cap", "PUT / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
        {"head over the cap", "GET / HTTP/1.1\r\nX: " + QByteArray(2000, 'a') + "\r\n\r\n", 431},
        {"endless head", "GET / HTTP/1.1\r\nX: " + QByteArray(5000, 'a'), 431},
    };
    for (const auto& c : cases) {
        Fixture f(limits);
        RawHttpClient client(f.port());
        client.send(c.bytes);
        ASSERT_TRUE(client.waitClosed()) << c.name;
        EXPECT_EQ(client.status(), c.status) << c.name;
        EXPECT_TRUE(f.requests.empty()) << c.name;
    }
}

TEST(LoopbackHttpServerTest, ABodyCapCanDependOnTheRequestHead) {
    HttpServerLimits limits;
    limits.maxBodyBytes = 10;
    limits.maxBodyBytesFor = [](const HttpRequest& head) -> qsizetype {
        return head.method == "PUT" && head.path == "/upload" ? 100 : 10;
    };
    struct Case {
        QByteArray head;
        int length;
        int status;
    };
    for (const Case& c : {Case{"PUT /upload", 100, 200}, Case{"PUT /upload", 101, 413}, Case{"POST /upload", 11, 413},
                          Case{"PUT /other", 11, 413}, Case{"PUT /other", 10, 200}}) {
        Fixture f(limits);
        RawHttpClient client(f.port());
        client.send(c.head + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(c.length) + "\r\n\r\n" +
                    QByteArray(c.length, 'b'));
        ASSERT_TRUE(client.waitClosed()) << c.head.constData();
        EXPECT_EQ(client.status(), c.status) << c.head.constData() << " " << c.length;
        EXPECT_EQ(f.requests.size(), c.status == 200 ? 1u : 0u);
    }
}

TEST(LoopbackHttpServerTest, ARequestThatNeverCompletesTimesOut) {
    HttpServerLimits limits;
    limits.requestTimeout = 200ms;
    Fixture f(limits);
    RawHttpClient client(f.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.status(), 408);
    EXPECT_TRUE(f.requests.empty());
    EXPECT_EQ(f.server->connectionCount(), 0);
}

TEST(LoopbackHttpServerTest, StreamsToSeveralClientsAndLetsOneLeave) {
    Fixture f;
    f.answer = streamAnswer;
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(f.port()));
        clients.back()->send("GET /s HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 3; }));
    QByteArray expected;
    for (int chunk = 0; chunk < 20; ++chunk) {
        const QByteArray data(1000, char('a' + chunk));
        expected += data;
        for (auto& r : f.responses) EXPECT_TRUE(r->write(data));
    }
    for (auto& c : clients) {
        ASSERT_TRUE(c->waitForHead());
        EXPECT_EQ(c->status(), 200);
        EXPECT_FALSE(c->head().contains("Content-Length"));
        EXPECT_TRUE(c->head().contains("Content-Type: video/mp2t"));
        ASSERT_TRUE(waitUntil([&] { return c->body().size() >= expected.size(); }));
        EXPECT_EQ(c->body(), expected);
    }
    clients[1]->disconnect();
    ASSERT_TRUE(waitUntil([&] { return f.ended[1].has_value(); }));
    EXPECT_EQ(*f.ended[1], HttpResponse::EndReason::clientGone);
    if (f.responses[1]) {
        EXPECT_FALSE(f.responses[1]->write("more"));
    }
    EXPECT_TRUE(f.responses[0]->write("more"));
    EXPECT_TRUE(f.responses[2]->write("more"));
    ASSERT_TRUE(waitUntil([&] { return clients[2]->body().endsWith("more"); }));
    EXPECT_EQ(f.server->connectionCount(), 2);
}

// Flush-on-write sends straight to the system while nothing is queued and queues behind the system once it is
// full; the client must still get every byte in order.
TEST(LoopbackHttpServerTest, FlushOnWriteKeepsTheOrderWhenTheSystemBuffersFill) {
    HttpServerLimits limits;
    limits.maxBacklogBytes = 64 * 1024 * 1024;
    // The client reads only once the writes are done; on a loaded machine that can take longer than the
    // stalled-reader limit, which is not what this case is about.
    limits.stallTimeout = std::chrono::minutes(1);
    Fixture f(limits);
    f.answer = [](const HttpRequest& request, HttpResponse* r) {
        r->setFlushOnWrite(true);
        streamAnswer(request, r);
    };
    RawHttpClient client(f.port());
    client.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 1; }));
    QPointer<HttpResponse> response = f.responses[0];
    ASSERT_TRUE(client.waitForHead());
    // No event processing in between, so the client reads nothing and the loopback buffers (a few MiB) fill.
    QByteArray expected;
    qint64 peak = 0;
    for (int i = 0; i < 256; ++i) {
        QByteArray chunk(128 * 1024, char(i));
        chunk.replace(0, 4, QByteArray::number(i).rightJustified(4, '0'));
        ASSERT_TRUE(response->write(chunk)) << i;
        expected += chunk;
        peak = std::max(peak, response->backlog());
    }
    EXPECT_GT(peak, 0);
    EXPECT_TRUE(runTask(response->flushed()));
    ASSERT_TRUE(waitUntil([&] { return client.body().size() >= expected.size(); }));
    EXPECT_TRUE(client.body() == expected);
}

TEST(LoopbackHttpServerTest, AClientThatStopsReadingIsDroppedAtTheBacklogCap) {
    HttpServerLimits limits;
    limits.maxBacklogBytes = 512 * 1024;
    // Not held to the stalled-reader limit: on a loaded machine this case can outlast it.
    limits.stallTimeout = std::chrono::minutes(1);
    Fixture f(limits);
    f.answer = streamAnswer;
    RawHttpClient stalled(f.port());
    RawHttpClient healthy(f.port());
    stalled.send("GET /s HTTP/1.1\r\n\r\n");
    healthy.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 2; }));
    ASSERT_TRUE(stalled.waitForHead());
    stalled.stopReading();
    const QByteArray chunk(64 * 1024, 'x');
    qint64 peak = 0;
    qint64 sent = 0;
    // Bounded: the kernel buffers of a loopback pair hold a few MiB at most.
    while (!f.ended[0] && sent < 256LL * 1024 * 1024) {
        f.responses[0]->write(chunk);
        if (!f.ended[0]) peak = std::max(peak, f.responses[0]->backlog());
        if (!f.ended[1]) f.responses[1]->write(chunk);
        sent += chunk.size();
        // Let the healthy client read, as a player would.
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitUntil([&] { return f.ended[1] || f.responses[1]->backlog() < limits.maxBacklogBytes / 2; }));
    }
    ASSERT_TRUE(f.ended[0].has_value());
    EXPECT_EQ(*f.ended[0], HttpResponse::EndReason::backlogExceeded);
    EXPECT_LE(peak, limits.maxBacklogBytes + chunk.size());
    EXPECT_FALSE(f.ended[1].has_value());
    EXPECT_TRUE(f.responses[1]->write(chunk));
}

TEST(LoopbackHttpServerTest, TellsWhenAWriteHasBeenFlushed) {
    Fixture f;
    f.answer = streamAnswer;
    RawHttpClient client(f.port());
    client.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 1; }));
    QPointer<HttpResponse> response = f.responses[0];
    int drained = 0;
    QObject::connect(response, &HttpResponse::drained, [&] { ++drained; });
    ASSERT_TRUE(response->write(QByteArray(4 * 1024 * 1024, 'z')));
    EXPECT_GT(response->backlog(), 0);
    EXPECT_TRUE(runTask(response->flushed()));
    EXPECT_EQ(response->backlog(), 0);
    EXPECT_GE(drained, 1);
    client.disconnect();
    ASSERT_TRUE(waitUntil([&] { return f.ended[0].has_value(); }));
    if (response) {
        EXPECT_FALSE(runTask(response->flushed()));
    }
}

TEST(LoopbackHttpServerTest, FlushWaitersLearnWhenTheClientIsGone) {
    HttpServerLimits limits;
    limits.maxBacklogBytes = 256 * 1024 * 1024;
    // Not held to the stalled-reader limit: on a loaded machine this case can outlast it.
    limits.stallTimeout = std::chrono::minutes(1);
    Fixture f(limits);
    f.answer = streamAnswer;
    RawHttpClient client(f.port());
    client.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 1; }));
    ASSERT_TRUE(client.waitForHead());
    client.stopReading();
    QPointer<HttpResponse> response = f.responses[0];
    // More than the kernel takes, so the flush cannot complete while the client does not read.
    ASSERT_TRUE(response->write(QByteArray(64 * 1024 * 1024, 'z')));
    bool done = false;
    bool result = true;
    // Parameters, not captures: a coroutine lambda's captures die with the lambda object.
    spawn(
        [](QPointer<HttpResponse> r, bool* result, bool* done) -> QCoro::Task<> {
            *result = co_await r->flushed();
            *done = true;
        }(response, &result, &done),
        "flush");
    spinFor(100ms);
    EXPECT_FALSE(done);
    client.disconnect();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(result);
}

TEST(LoopbackHttpServerTest, GracefulCloseSendsTheBacklogFirst) {
    Fixture f;
    f.answer = streamAnswer;
    RawHttpClient client(f.port());
    client.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 1; }));
    const QByteArray data(2 * 1024 * 1024, 'q');
    ASSERT_TRUE(f.responses[0]->write(data));
    f.responses[0]->close(5s);
    EXPECT_FALSE(f.responses[0]->write("late"));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.body(), data);
}

TEST(LoopbackHttpServerTest, ClosingTheServerCutsEveryConnection) {
    Fixture f;
    f.answer = streamAnswer;
    RawHttpClient streaming(f.port());
    RawHttpClient reading(f.port());
    streaming.send("GET /s HTTP/1.1\r\n\r\n");
    reading.send("GET /s HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");  // still sending its body
    ASSERT_TRUE(waitUntil([&] { return f.responses.size() == 1; }));
    const quint16 port = f.port();
    f.server->close();
    EXPECT_FALSE(f.server->isListening());
    EXPECT_TRUE(streaming.waitClosed());
    EXPECT_TRUE(reading.waitClosed());
    EXPECT_EQ(f.ended[0], HttpResponse::EndReason::aborted);
    RawHttpClient late(port);
    EXPECT_TRUE(late.waitClosed());
}

// With every slot streaming, a newcomer takes the place of the stream that has taken nothing for longest (here
// the older of two that took only their heads), so streams that are held without reading cannot lock anyone out.
TEST(LoopbackHttpServerTest, AConnectionBeyondTheLimitTakesThePlaceOfTheIdlestStream) {
    HttpServerLimits limits;
    limits.maxConnections = 2;
    Fixture f(limits);
    f.answer = streamAnswer;
    RawHttpClient a(f.port());
    a.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(a.waitForHead());
    spinFor(20ms);
    RawHttpClient b(f.port());
    b.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(b.waitForHead());
    ASSERT_EQ(f.server->connectionCount(), 2);
    RawHttpClient c(f.port());
    c.send("GET /s HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.waitForHead());
    EXPECT_TRUE(a.waitClosed());
    EXPECT_FALSE(b.closed());
    EXPECT_EQ(f.server->connectionCount(), 2);
}

TEST(LoopbackHttpServerTest, ASecretPathIsRequiredAndHiddenFromTheHandler) {
    Fixture f({}, true);
    const QString path = f.server->url("/stream.ts").path();
    ASSERT_TRUE(QRegularExpression("^/[A-Za-z0-9_-]{43}/stream\\.ts$").match(path).hasMatch()) << path.toStdString();
    const QByteArray secret = path.chopped(10).toLatin1();
    {
        RawHttpClient client(f.port());
        client.send("GET " + secret + "/stream.ts?x=1 HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(client.waitClosed());
        EXPECT_EQ(client.status(), 200);
        ASSERT_EQ(f.requests.size(), 1u);
        EXPECT_EQ(f.requests[0].path, "/stream.ts");
        EXPECT_EQ(f.requests[0].target, "/stream.ts?x=1");
        EXPECT_EQ(f.requests[0].query.queryItemValue("x"), "1");
    }
    {
        RawHttpClient client(f.port());
        client.send("POST " + secret + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
        ASSERT_TRUE(client.waitClosed());
        ASSERT_EQ(f.requests.size(), 2u);
        EXPECT_EQ(f.requests[1].path, "/");
        EXPECT_EQ(f.requests[1].body, "hi");
    }
    {
        // Without it the connection is cut with no answer, before the head is complete.
        RawHttpClient client(f.port());
        client.send("GET /stream.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        EXPECT_TRUE(client.waitClosed(3s));
        EXPECT_TRUE(client.received().isEmpty());
    }
    EXPECT_EQ(f.requests.size(), 2u);
    // Each listen makes a new one.
    f.server->close();
    f.server->listen();
    EXPECT_NE(f.server->url("/stream.ts").path(), path);
    EXPECT_EQ(f.server->url("/stream.ts").path().size(), path.size());
}

TEST(LoopbackHttpServerTest, AnUnfinishedRequestGivesItsSlotToANewcomer) {
    HttpServerLimits limits;
    limits.maxConnections = 3;
    Fixture f(limits);
    f.answer = streamAnswer;
    RawHttpClient streaming(f.port());
    streaming.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(streaming.waitForHead());
    std::vector<std::unique_ptr<RawHttpClient>> trickling;
    for (int i = 0; i < 2; ++i) {
        trickling.push_back(std::make_unique<RawHttpClient>(f.port()));
        trickling.back()->send("GET /s HT");
        ASSERT_TRUE(waitUntil([&] { return f.server->connectionCount() == 2 + i; }));
    }
    // All three slots are taken; the newcomer displaces the oldest trickling head, not the stream.
    RawHttpClient player(f.port());
    player.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(player.waitForHead(2s));
    EXPECT_EQ(player.status(), 200);
    EXPECT_TRUE(trickling[0]->waitClosed());
    EXPECT_FALSE(trickling[1]->closed());
    EXPECT_FALSE(streaming.closed());
    // With every slot streaming, a newcomer takes the place of the stream that has taken nothing for longest:
    // the first one, whose head went out before the others'.
    trickling[1]->send("TP/1.1\r\n\r\n");
    ASSERT_TRUE(trickling[1]->waitForHead());
    RawHttpClient late(f.port());
    late.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(late.waitForHead(2s));
    EXPECT_EQ(late.status(), 200);
    EXPECT_TRUE(streaming.waitClosed());
    EXPECT_FALSE(player.closed());
    EXPECT_FALSE(trickling[1]->closed());
    EXPECT_EQ(f.server->connectionCount(), 3);
    EXPECT_EQ(f.requests.size(), 4u);
}

TEST(LoopbackHttpServerTest, TheClientFurthestBehindIsDroppedAtTheTotalBacklogBudget) {
    HttpServerLimits limits;
    limits.maxBacklogBytes = 64 * 1024 * 1024;
    limits.maxTotalBacklogBytes = 2 * 1024 * 1024;
    // Not held to the stalled-reader limit: on a loaded machine this case can outlast it.
    limits.stallTimeout = std::chrono::minutes(1);
    Fixture f(limits);
    f.answer = streamAnswer;
    RawHttpClient far(f.port());
    RawHttpClient near(f.port());
    far.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(far.waitForHead());
    near.send("GET /s HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(near.waitForHead());
    ASSERT_EQ(f.responses.size(), 2u);
    far.stopReading();
    near.stopReading();
    const QByteArray chunk(64 * 1024, 'x');
    // Bounded: the kernel buffers of a loopback pair hold a few MiB at most.
    for (int i = 0; i < 4096 && f.responses[0]->backlog() < 3 * 512 * 1024; ++i) {
        ASSERT_TRUE(f.responses[0]->write(chunk));
    }
    for (int i = 0; i < 4096 && !f.ended[0]; ++i) f.responses[1]->write(chunk);
    ASSERT_TRUE(f.ended[0].has_value());
    EXPECT_EQ(*f.ended[0], HttpResponse::EndReason::backlogExceeded);
    EXPECT_FALSE(f.ended[1].has_value());
    EXPECT_GT(f.responses[1]->backlog(), 0);
    EXPECT_TRUE(far.waitClosed());
}

TEST(LoopbackHttpServerTest, AStreamingClientThatTakesNothingIsDropped) {
    HttpServerLimits limits;
    limits.stallTimeout = 300ms;
    Fixture f(limits);
    f.answer = streamAnswer;
    RawHttpClient stalled(f.port());
    RawHttpClient healthy(f.port());
    RawHttpClient idle(f.port());
    for (RawHttpClient* client : {&stalled, &healthy, &idle}) {
        client->send("GET /s HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(client->waitForHead());
    }
    ASSERT_EQ(f.responses.size(), 3u);
    stalled.stopReading();
    idle.stopReading();
    const QByteArray chunk(64 * 1024, 'x');
    // Data flows to the first two for a while; the idle one gets nothing, so it is not stalled.
    QElapsedTimer clock;
    clock.start();
    while (!f.ended[0] && clock.elapsed() < 10000) {
        f.responses[0]->write(chunk);
        if (!f.ended[1]) f.responses[1]->write(chunk);
        spinFor(5ms);
    }
    ASSERT_TRUE(f.ended[0].has_value());
    EXPECT_EQ(*f.ended[0], HttpResponse::EndReason::stalled);
    EXPECT_FALSE(f.ended[1].has_value());
    EXPECT_FALSE(f.ended[2].has_value());
}
