// The loopback transport-stream relay over real sockets: what it forwards, what it drops, who it serves,
// the lock window and closing.
#include "dvb/ts_relay.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

QByteArray packets(int count, char fill) {
    QByteArray data;
    for (int i = 0; i < count; ++i) {
        QByteArray p(188, fill);
        p[0] = char(0x47);
        data += p;
    }
    return data;
}

struct Relay {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Micros{1'000'000});
    std::unique_ptr<TsRelay> relay;
    QUdpSocket sender;

    // This process stands for onair-cli.
    explicit Relay(HttpServerLimits limits = {}) {
        relay = runTask(TsRelay::bind(clock, limits));
        relay->feederStarted(QCoreApplication::applicationPid());
    }
    void send(const QByteArray& datagram) { sender.writeDatagram(datagram, QHostAddress::LocalHost, relay->udpPort()); }
    // The request with the relay's secret path segment in front of its target.
    QByteArray withSecret(const QByteArray& request) const {
        const QByteArray path = relay->streamUri().path().toLatin1();
        QByteArray result = request;
        result.insert(request.indexOf(' ') + 1, path.left(path.lastIndexOf('/')));
        return result;
    }
    std::unique_ptr<RawHttpClient> connect(const QByteArray& request = "GET /stream.ts HTTP/1.1\r\n\r\n") {
        return connectAsIs(withSecret(request));
    }
    std::unique_ptr<RawHttpClient> connectAsIs(const QByteArray& request) {
        auto client = std::make_unique<RawHttpClient>(relay->server()->port());
        client->send(request);
        return client;
    }
};

}  // namespace

TEST(TsRelayTest, AClientGetsTheNullPacketFirstThenTheDatagrams) {
    Relay r;
    const QRegularExpression address(
        QString("^http://127\\.0\\.0\\.1:%1/[A-Za-z0-9_-]{43}/stream\\.ts$").arg(r.relay->server()->port()));
    EXPECT_TRUE(address.match(r.relay->streamUri().toString()).hasMatch())
        << r.relay->streamUri().toString().toStdString();
    auto a = r.connect();
    auto b = r.connect("GET /stream.ts?player=1 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(a->waitForHead());
    ASSERT_TRUE(b->waitForHead());
    ASSERT_TRUE(waitUntil([&] { return a->body().size() >= 188 && b->body().size() >= 188; }));
    EXPECT_EQ(a->status(), 200);
    EXPECT_TRUE(a->head().contains("Content-Type: video/mp2t\r\n"));
    EXPECT_TRUE(a->head().contains("Cache-Control: no-store\r\n"));
    EXPECT_FALSE(a->head().contains("Content-Length"));
    EXPECT_EQ(a->body(), TsRelay::nullPacket());
    EXPECT_EQ(TsRelay::nullPacket().toHex().left(8), "471fff10");
    EXPECT_EQ(TsRelay::nullPacket().size(), 188);
    EXPECT_EQ(r.relay->clientCount(), 2);

    EXPECT_FALSE(r.relay->receivedWithin());
    const QByteArray seven = packets(7, 'a');
    r.send(seven);
    for (auto* c : {a.get(), b.get()}) {
        ASSERT_TRUE(c->waitForBytes(c->received().size() - c->body().size() + 188 + 1316));
        EXPECT_EQ(c->body(), TsRelay::nullPacket() + seven);
    }
    EXPECT_TRUE(r.relay->receivedWithin());
    r.clock->advance(2s);
    EXPECT_TRUE(r.relay->receivedWithin());
    r.clock->advance(1us);
    EXPECT_FALSE(r.relay->receivedWithin());
}

TEST(TsRelayTest, DropsDatagramsThatAreNotWholePackets) {
    Relay r;
    auto client = r.connect();
    ASSERT_TRUE(waitUntil([&] { return client->body().size() >= 188; }));
    QByteArray wrongSync = packets(7, 'b');
    wrongSync[0] = char(0x48);
    r.send(packets(7, 'c').left(1300));
    r.send(wrongSync);
    // An empty datagram cannot be told from none at all by a reader; it must not count either.
    r.send(QByteArray());
    const QByteArray good = packets(1, 'd');
    spinFor(50ms);
    EXPECT_FALSE(r.relay->receivedWithin());
    r.send(good);
    ASSERT_TRUE(waitUntil([&] { return client->body().size() >= 188 * 2; }));
    spinFor(20ms);
    EXPECT_EQ(client->body(), TsRelay::nullPacket() + good);
    EXPECT_TRUE(r.relay->receivedWithin());
}

TEST(TsRelayTest, DatagramsThatWaitTogetherGoOutInOrderWithoutTheBadOnes) {
    Relay r;
    auto a = r.connect();
    auto b = r.connect();
    ASSERT_TRUE(waitUntil([&] { return a->body().size() >= 188 && b->body().size() >= 188; }));
    // Sent without turning the event loop, so they wait in the socket together.
    QByteArray expected = TsRelay::nullPacket();
    for (int i = 0; i < 200; ++i) {
        const QByteArray good = packets(1 + i % 7, char(i));
        r.send(good);
        expected += good;
        if (i % 10 == 0) r.send(good.left(100));
    }
    for (auto* c : {a.get(), b.get()}) {
        ASSERT_TRUE(waitUntil([&] { return c->body().size() >= expected.size(); }));
        spinFor(20ms);
        EXPECT_TRUE(c->body() == expected);
    }
}

TEST(TsRelayTest, AcceptsOnlyWholePacketsFromLoopback) {
    const QByteArray seven = packets(7, 'a');
    QByteArray badSync = seven;
    badSync[0] = 0;
    struct Case {
        const char* name;
        QHostAddress sender;
        QByteArray datagram;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"seven packets from 127.0.0.1", QHostAddress::LocalHost, seven, true},
        {"one packet from 127.0.0.5", QHostAddress("127.0.0.5"), packets(1, 'x'), true},
        {"from another host", QHostAddress("192.0.2.10"), seven, false},
        {"1300 bytes", QHostAddress::LocalHost, seven.left(1300), false},
        {"wrong first byte", QHostAddress::LocalHost, badSync, false},
        {"empty", QHostAddress::LocalHost, QByteArray(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(TsRelay::acceptsDatagram(c.sender, c.datagram), c.accepted) << c.name;
}

// Another local account that knows both ports (onair-cli's command line shows the datagram port, the player's
// address holds the secret path) neither puts a stream of its own into the relay nor gets the relay's stream; the
// station's own sender and player go on as before.
TEST(TsRelayTest, AnotherAccountNeitherFeedsNorReadsTheRelay) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    Relay r;
    auto player = r.connect();
    ASSERT_TRUE(waitUntil([&] { return player->body().size() >= 188; }));
    OtherAccountDatagrams stranger(r.relay->udpPort());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stranger.send(packets(7, 'x')));
    // The relay reads in order: once the own datagram after them is out, the stranger's have been read.
    const QByteArray own = packets(7, 'o');
    r.send(own);
    ASSERT_TRUE(waitUntil([&] { return player->body().size() >= 188 + own.size(); }));
    spinFor(20ms);
    EXPECT_EQ(player->body(), TsRelay::nullPacket() + own);
    EXPECT_EQ(r.relay->foreignDatagrams(), 5);
    EXPECT_TRUE(stranger.running());

    EXPECT_EQ(otherAccountHttpStatus("GET", r.relay->streamUri()), "000");
    EXPECT_EQ(r.relay->clientCount(), 1);
    r.send(own);
    EXPECT_TRUE(waitUntil([&] { return player->body().size() >= 188 + 2 * own.size(); }));
}

TEST(TsRelayTest, AnswersEverythingElseWithNotFound) {
    Relay r;
    for (const QByteArray& request :
         {QByteArray("HEAD /stream.ts HTTP/1.1\r\n\r\n"), QByteArray("GET / HTTP/1.1\r\n\r\n"),
          QByteArray("GET /stream.tsx HTTP/1.1\r\n\r\n"),
          QByteArray("POST /stream.ts HTTP/1.1\r\nContent-Length: 0\r\n\r\n")}) {
        auto client = r.connect(request);
        ASSERT_TRUE(client->waitClosed()) << request.toStdString();
        EXPECT_EQ(client->status(), 404) << request.toStdString();
    }
    EXPECT_EQ(r.relay->clientCount(), 0);
}

TEST(TsRelayTest, ARequestWithoutTheSecretPathIsCutUnanswered) {
    Relay r;
    const QByteArray secret = r.withSecret("GET / ").mid(4, 44);
    QByteArray wrongSecret = secret;
    wrongSecret[10] = wrongSecret[10] == 'A' ? 'B' : 'A';
    const struct {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"no segment", "GET /stream.ts HTTP/1.1\r\n\r\n"},
        {"one byte off", "GET " + wrongSecret + "/stream.ts HTTP/1.1\r\n\r\n"},
        {"segment cut short", "GET " + secret.left(43) + "/stream.ts HTTP/1.1\r\n\r\n"},
        {"segment run on", "GET " + secret + "x/stream.ts HTTP/1.1\r\n\r\n"},
        {"segment later in the path", "GET /a" + secret + "/stream.ts HTTP/1.1\r\n\r\n"},
        // Cut from the request line's first bytes, before any head arrives.
        {"no head yet", "GET /nope/" + QByteArray(60, 'x')},
        {"a long first word", QByteArray(40, 'G')},
    };
    for (const auto& c : cases) {
        auto client = r.connectAsIs(c.request);
        EXPECT_TRUE(client->waitClosed(3s)) << c.name;
        EXPECT_TRUE(client->received().isEmpty()) << c.name;
    }
    EXPECT_EQ(r.relay->clientCount(), 0);
    // With the segment the same path is served, also with only a query after it.
    auto good = r.connect();
    ASSERT_TRUE(good->waitForHead());
    EXPECT_EQ(good->status(), 200);
    auto root = r.connectAsIs("GET " + secret + "?x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(root->waitClosed());
    EXPECT_EQ(root->status(), 404);
}

TEST(TsRelayTest, ALeavingClientDoesNotDisturbTheOthers) {
    Relay r;
    auto a = r.connect();
    auto b = r.connect();
    ASSERT_TRUE(waitUntil([&] { return r.relay->clientCount() == 2; }));
    a->disconnect();
    ASSERT_TRUE(waitUntil([&] { return r.relay->clientCount() == 1; }));
    r.send(packets(2, 'e'));
    ASSERT_TRUE(waitUntil([&] { return b->body().size() >= 188 * 3; }));
    EXPECT_EQ(b->body(), TsRelay::nullPacket() + packets(2, 'e'));
}

TEST(TsRelayTest, APlayerThatStopsReadingIsDroppedAndTheOthersGoOn) {
    HttpServerLimits limits;
    limits.maxBacklogBytes = 1024 * 1024;
    Relay r(limits);
    auto stalled = r.connect();
    ASSERT_TRUE(stalled->waitForHead());
    stalled->stopReading();
    auto healthy = r.connect();
    ASSERT_TRUE(waitUntil([&] { return r.relay->clientCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return healthy->body().size() == 188; }));
    const QByteArray seven = packets(7, 'f');
    qsizetype expected = 188;
    // Bursts the healthy player reads in full before the next; bounded at about 200 MB, far beyond what
    // the loopback buffers of the stalled one hold.
    for (int burst = 0; burst < 500 && r.relay->clientCount() == 2; ++burst) {
        for (int i = 0; i < 300; ++i) r.send(seven);
        expected += 300 * seven.size();
        ASSERT_TRUE(waitUntil([&] { return healthy->bodySize() == expected; })) << "burst " << burst;
    }
    EXPECT_EQ(r.relay->clientCount(), 1);
    EXPECT_FALSE(healthy->closed());
    r.send(seven);
    EXPECT_TRUE(waitUntil([&] { return healthy->body().size() == expected + seven.size(); }));
}

TEST(TsRelayTest, CloseEndsTheClientsAndRefusesWhatComesWhileClosing) {
    // A cap far above what is sent below, so the stalled client stays and keeps its backlog.
    HttpServerLimits limits;
    limits.maxBacklogBytes = 256 * 1024 * 1024;
    // Not held to the stalled-reader limit: on a loaded machine this case can outlast it.
    limits.stallTimeout = std::chrono::minutes(1);
    Relay r(limits);
    auto stalled = r.connect();
    auto reading = r.connect();
    ASSERT_TRUE(stalled->waitForHead());
    stalled->stopReading();
    ASSERT_TRUE(waitUntil([&] { return r.relay->clientCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return reading->body().size() == 188; }));
    // Give the stalled client a backlog well beyond what the loopback buffers hold, so that closing it
    // takes its full second. Each burst is read in full by the other client before the next goes out,
    // so none of it is lost in the UDP input.
    const QByteArray seven = packets(7, 'g');
    qsizetype expected = 188;
    for (int burst = 0; burst < 64; ++burst) {
        for (int i = 0; i < 300; ++i) r.send(seven);
        expected += 300 * seven.size();
        ASSERT_TRUE(waitUntil([&] { return reading->bodySize() == expected; })) << "burst " << burst;
    }
    ASSERT_EQ(r.relay->clientCount(), 2);
    const quint16 httpPort = r.relay->server()->port();
    const QByteArray lateRequest = r.withSecret("GET /stream.ts HTTP/1.1\r\n\r\n");
    bool closed = false;
    spawn(
        [](TsRelay* relay, bool* closed) -> QCoro::Task<> {
            co_await relay->close();
            *closed = true;
        }(r.relay.get(), &closed),
        "close");
    EXPECT_TRUE(r.relay->isClosed());
    RawHttpClient late(httpPort);
    late.send(lateRequest);
    ASSERT_TRUE(late.waitClosed());
    EXPECT_EQ(late.status(), 404);
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(reading->waitClosed());
    EXPECT_EQ(r.relay->clientCount(), 0);
    // Nothing is received any more, so the lock window runs out.
    r.send(packets(7, 'h'));
    spinFor(50ms);
    r.clock->advance(2s + 1us);
    EXPECT_FALSE(r.relay->receivedWithin());
}
