// The header forwarder between a raw loopback client (standing in for FFmpeg) and the fake board: the
// headers reach the board, the stream passes through as it arrives, refusals and failures reach the client
// as statuses, and a client that goes away ends the request to the board.
#include "core/header_forwarder.h"

#include "fake_board.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <gtest/gtest.h>

#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using telvor::fake::FakeBoard;
using telvor::fake::Reply;
using telvor::fake::StreamPiece;

namespace {

class HeaderForwarderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.listen(fake::loopbackForTest())); }

    std::unique_ptr<HeaderForwarder> forwarderTo(const QString& path) {
        auto forwarder = std::make_unique<HeaderForwarder>(board.url(path),
                                                           QList<HttpHeader>{{"Authorization", "Bearer secret-token"}});
        forwarder->listen();
        return forwarder;
    }

    static std::unique_ptr<RawHttpClient> get(const QUrl& url, const QByteArray& method = "GET") {
        auto client = std::make_unique<RawHttpClient>(quint16(url.port()));
        client->send(method + " " + url.path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return client;
    }

    // An endless body of numbered pieces, one every 20 ms.
    static Reply endless() {
        Reply reply;
        reply.chunked = true;
        reply.headers.append(fake::Header{"Content-Type", "video/mp2t"});
        auto counter = std::make_shared<int>(0);
        reply.source = [counter]() -> std::optional<StreamPiece> {
            return StreamPiece{QByteArray(188, char('a' + (*counter)++ % 26)), 20ms};
        };
        return reply;
    }

    FakeBoard board;
};

TEST_F(HeaderForwarderTest, StreamsTheTargetWithTheHeadersAddedAndTheFileNameKept) {
    board.script("/rx/stream.ts", endless());
    auto forwarder = forwarderTo("/rx/stream.ts");
    EXPECT_TRUE(forwarder->url().path().endsWith("/stream.ts"));
    EXPECT_EQ(forwarder->url().host(), "127.0.0.1");

    auto client = get(forwarder->url());
    ASSERT_TRUE(client->waitForHead());
    EXPECT_EQ(client->status(), 200);
    EXPECT_TRUE(client->head().toLower().contains("content-type: video/mp2t"));
    ASSERT_TRUE(client->waitForBytes(client->head().size() + 4 + 188 * 5));
    EXPECT_TRUE(client->body().startsWith(QByteArray(188, 'a') + QByteArray(188, 'b')));

    ASSERT_EQ(board.requestCount("/rx/stream.ts"), 1);
    EXPECT_EQ(board.requests("/rx/stream.ts").front().header("authorization"), QByteArray("Bearer secret-token"));
}

TEST_F(HeaderForwarderTest, AnswersWhatTheTargetCannotGiveAsAStatus) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: nothing listens at the target
        int status;
    };
    const std::vector<Case> cases = {
        {"refused", Reply::json(401, {{"ok", false}, {"auth_required", true}}), 401},
        {"missing", Reply::text(404, "no such stream"), 404},
        {"garbage",
         [] {
             Reply r;
             r.raw = QByteArray("not http at all\r\n\r\n");
             return r;
         }(),
         502},
        {"unreachable", std::nullopt, 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HeaderForwarder> forwarder;
        if (c.reply) {
            board.scriptOnce("/rx/stream.ts", *c.reply);
            forwarder = forwarderTo("/rx/stream.ts");
        } else {
            auto gone = std::make_unique<FakeBoard>();
            ASSERT_TRUE(gone->listen(fake::loopbackForTest()));
            const QUrl target = gone->url("/rx/stream.ts");
            gone.reset();
            forwarder = std::make_unique<HeaderForwarder>(target, QList<HttpHeader>{});
            forwarder->listen();
        }
        auto client = get(forwarder->url());
        ASSERT_TRUE(client->waitClosed());
        EXPECT_EQ(client->status(), c.status);
        EXPECT_FALSE(client->body().contains("no such stream"));
    }
}

TEST_F(HeaderForwarderTest, OnlyGetIsForwarded) {
    board.script("/rx/stream.ts", endless());
    auto forwarder = forwarderTo("/rx/stream.ts");
    auto client = get(forwarder->url(), "POST");
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->status(), 405);
    EXPECT_EQ(board.requestCount("/rx/stream.ts"), 0);
}

TEST_F(HeaderForwarderTest, AClientThatLeavesEndsTheRequestToTheTarget) {
    board.script("/rx/stream.ts", endless());
    auto forwarder = forwarderTo("/rx/stream.ts");
    auto client = get(forwarder->url());
    ASSERT_TRUE(client->waitForBytes(1000));
    EXPECT_EQ(forwarder->exchangesInFlight(), 1);
    client->disconnect();
    EXPECT_TRUE(waitUntil([&] { return forwarder->exchangesInFlight() == 0; }));

    // The next client (a reconnect) gets a request of its own.
    auto again = get(forwarder->url());
    ASSERT_TRUE(again->waitForBytes(1000));
    EXPECT_EQ(board.requestCount("/rx/stream.ts"), 2);
}

TEST_F(HeaderForwarderTest, ATargetStreamThatEndsEndsTheClientsAndABrokenOneCutsIt) {
    Reply finite;
    finite.chunked = true;
    finite.pieces = {QByteArray(100, 'x'), QByteArray(100, 'y')};
    finite.pieceGap = 10ms;
    board.scriptOnce("/rx/stream.ts", finite);
    auto forwarder = forwarderTo("/rx/stream.ts");
    auto client = get(forwarder->url());
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->body(), QByteArray(100, 'x') + QByteArray(100, 'y'));

    // Closing the forwarder cuts a stream in progress.
    board.script("/rx/stream.ts", endless());
    auto streaming = get(forwarder->url());
    ASSERT_TRUE(streaming->waitForBytes(500));
    forwarder->close();
    EXPECT_TRUE(streaming->waitClosed());
}

}  // namespace
