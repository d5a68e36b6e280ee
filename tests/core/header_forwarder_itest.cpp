// The header forwarder between a raw loopback client (standing in for FFmpeg) and the fake board: the
// headers reach the board, the stream passes through as it arrives, refusals and failures reach the client
// as statuses, and a client that goes away ends the request to the board; one that follows playlists serves an
// HLS playlist's segments on the same host and turns the playlist's addresses there into its own.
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

// ---- following a playlist ------------------------------------------------------------------------

class PlaylistForwarderTest : public HeaderForwarderTest {
protected:
    std::unique_ptr<HeaderForwarder> playlistForwarder(const QString& path) {
        HeaderForwarderOptions options;
        options.followPlaylists = true;
        auto forwarder = std::make_unique<HeaderForwarder>(board.url(path), QList<HttpHeader>{}, options);
        forwarder->listen();
        return forwarder;
    }

    // The forwarder's own address for `path` on the board, as a playlist names it to the child.
    static QString childAddress(const HeaderForwarder& forwarder, const QString& path) {
        const QUrl own = forwarder.url();
        const QString root = own.path().left(own.path().indexOf("/hls/"));
        return QStringLiteral("http://127.0.0.1:%1%2%3").arg(own.port()).arg(root, path);
    }
};

TEST_F(PlaylistForwarderTest, ServesThePlaylistWithItsAddressesOnTheTargetsHostTurnedIntoItsOwn) {
    const QByteArray origin = board.url("/").toString(QUrl::RemovePath).toUtf8();
    const QByteArray playlist =
        "#EXTM3U\r\n"
        "#EXT-X-TARGETDURATION:6\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1\"\r\n"
        "#EXTINF:5.0,\r\n"
        "3.ts\r\n"
        "#EXTINF:5.0,\r\n"
        "/hls/other/4.ts?v=1\r\n"
        "#EXTINF:5.0,\r\n" +
        origin +
        "/hls/a/5.ts\r\n"
        "#EXTINF:5.0,\r\n"
        "http://elsewhere.invalid/6.ts\r\n";
    board.script("/hls/a/index.m3u8", Reply::text(200, playlist, "application/vnd.apple.mpegurl"));
    board.script("/hls/a/3.ts", Reply::text(200, "segment three", "video/mp2t"));
    board.script("/hls/other/4.ts", Reply::text(200, "segment four", "video/mp2t"));
    auto forwarder = playlistForwarder("/hls/a/index.m3u8");
    EXPECT_TRUE(forwarder->url().path().endsWith("/hls/a/index.m3u8"));
    EXPECT_EQ(forwarder->playlistTargetDuration(), 0ms);

    auto client = get(forwarder->url());
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->status(), 200);
    EXPECT_TRUE(client->head().toLower().contains("content-type: application/vnd.apple.mpegurl"));
    const QByteArray expected =
        "#EXTM3U\r\n"
        "#EXT-X-TARGETDURATION:6\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
        childAddress(*forwarder, "/keys/k1").toUtf8() +
        "\"\r\n"
        "#EXTINF:5.0,\r\n"
        "3.ts\r\n"
        "#EXTINF:5.0,\r\n" +
        childAddress(*forwarder, "/hls/other/4.ts?v=1").toUtf8() +
        "\r\n"
        "#EXTINF:5.0,\r\n" +
        childAddress(*forwarder, "/hls/a/5.ts").toUtf8() +
        "\r\n"
        "#EXTINF:5.0,\r\n"
        "http://elsewhere.invalid/6.ts\r\n";
    EXPECT_EQ(client->body(), expected);
    EXPECT_EQ(forwarder->playlistTargetDuration(), 6s);

    // The segments the child then asks for, relative to its address or at the forwarder's, come from the board.
    const QUrl relative = forwarder->url().resolved(QUrl("3.ts"));
    const QUrl moved(childAddress(*forwarder, "/hls/other/4.ts?v=1"));
    for (const auto& [address, body] :
         {std::pair{relative, QByteArray("segment three")}, std::pair{moved, QByteArray("segment four")}}) {
        auto segment = std::make_unique<RawHttpClient>(quint16(address.port()));
        segment->send("GET " + address.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toUtf8() +
                      " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(segment->waitClosed());
        EXPECT_EQ(segment->status(), 200);
        EXPECT_EQ(segment->body(), body);
    }
    ASSERT_EQ(board.requestCount("/hls/other/4.ts"), 1);
    EXPECT_EQ(board.requests("/hls/other/4.ts").front().target, QByteArray("/hls/other/4.ts?v=1"));
}

TEST_F(PlaylistForwarderTest, ARedirectOnTheTargetsHostLeadsToTheForwarderAndAnotherIsPassedOn) {
    const QByteArray origin = board.url("/").toString(QUrl::RemovePath).toUtf8();
    struct Case {
        const char* name;
        QByteArray location;
        bool follow;
        std::function<QByteArray(const HeaderForwarder&)> expected;
    };
    const std::vector<Case> cases = {
        {"on the host", origin + "/hls/b/index.m3u8", true,
         [](const HeaderForwarder& f) { return childAddress(f, "/hls/b/index.m3u8").toUtf8(); }},
        {"elsewhere", "https://elsewhere.invalid/index.m3u8", true,
         [](const HeaderForwarder&) { return QByteArray("https://elsewhere.invalid/index.m3u8"); }},
        {"not following playlists", origin + "/hls/b/index.m3u8", false,
         [](const HeaderForwarder&) { return QByteArray(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.scriptOnce("/hls/a/index.m3u8", Reply::redirect(c.location));
        std::unique_ptr<HeaderForwarder> forwarder;
        if (c.follow) {
            forwarder = playlistForwarder("/hls/a/index.m3u8");
        } else {
            forwarder = std::make_unique<HeaderForwarder>(board.url("/hls/a/index.m3u8"), QList<HttpHeader>{});
            forwarder->listen();
        }
        auto client = get(forwarder->url());
        ASSERT_TRUE(client->waitClosed());
        EXPECT_EQ(client->status(), 302);
        QByteArray location;
        for (const QByteArray& line : client->head().split('\n')) {
            if (line.toLower().startsWith("location:")) location = line.mid(9).trimmed();
        }
        EXPECT_EQ(location, c.expected(*forwarder));
    }
}

TEST_F(PlaylistForwarderTest, AnOversizedPlaylistIsRefusedAndEndedStreamsAnswerEmpty) {
    board.scriptOnce("/hls/a/index.m3u8", Reply::text(200, "#EXTM3U\n" + QByteArray(headerForwarderPlaylistBytes, '#'),
                                                      "application/vnd.apple.mpegurl"));
    auto forwarder = playlistForwarder("/hls/a/index.m3u8");
    auto client = get(forwarder->url());
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->status(), 502);

    // After the end, the child's next reload finds an empty answer, which is no playlist: its reading ends.
    forwarder->endStreams();
    auto again = get(forwarder->url());
    ASSERT_TRUE(again->waitClosed());
    EXPECT_EQ(again->status(), 200);
    EXPECT_EQ(again->bodySize(), 0);
    EXPECT_EQ(board.requestCount("/hls/a/index.m3u8"), 1);
}

}  // namespace
