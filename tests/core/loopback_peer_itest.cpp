// Who is at the other end of a loopback exchange, asked of the kernel for the one socket: the station's own
// account, another account (uid 65534 through setpriv), or a socket already gone. Then the loopback HTTP server and
// the header forwarder with that other account as the client: it is cut before it is read, gets no answer and
// reaches no target, while the station's own account is served as before.
#include "core/header_forwarder.h"
#include "core/loopback_http_server.h"
#include "core/loopback_peer.h"

#include "fake_board.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// A plain listener, without the account check, whose accepted sockets the test asks about.
struct PlainListener {
    QTcpServer server;
    PlainListener() { server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    QTcpSocket* next() {
        if (!waitUntil([this] { return server.hasPendingConnections(); })) return nullptr;
        return server.nextPendingConnection();
    }
};

std::optional<uid_t> ownerOf(const QTcpSocket& accepted) {
    return loopbackPeerOwner(LoopbackTransport::tcp, accepted.localAddress(), accepted.localPort(),
                             accepted.peerAddress(), accepted.peerPort());
}

}  // namespace

TEST(LoopbackPeerTest, AConnectionsOtherEndIsOwnForeignOrGone) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    PlainListener listener;
    const auto ownerAt = [&](const QHostAddress& peer, quint16 peerPort) {
        return loopbackPeerOwner(LoopbackTransport::tcp, QHostAddress(QHostAddress::LocalHost), listener.port(), peer,
                                 peerPort);
    };
    {
        QTcpSocket own;
        own.connectToHost(QHostAddress::LocalHost, listener.port());
        QTcpSocket* accepted = listener.next();
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(ownerOf(*accepted), ::geteuid());
        EXPECT_TRUE(tcpPeerIsOwn(accepted->socketDescriptor()));
        // The client cut its connection: no socket is left at that end.
        const QHostAddress peer = accepted->peerAddress();
        const quint16 peerPort = accepted->peerPort();
        own.abort();
        EXPECT_EQ(ownerAt(peer, peerPort), std::nullopt);
    }
    {
        // A client that closed first leaves only a closed connection's remainder, which belongs to no process.
        QTcpSocket own;
        own.connectToHost(QHostAddress::LocalHost, listener.port());
        QTcpSocket* accepted = listener.next();
        ASSERT_NE(accepted, nullptr);
        const QHostAddress peer = accepted->peerAddress();
        const quint16 peerPort = accepted->peerPort();
        own.disconnectFromHost();
        ASSERT_TRUE(waitUntil([&] { return own.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_EQ(ownerAt(peer, peerPort), std::nullopt);
        accepted->close();
        EXPECT_EQ(ownerAt(peer, peerPort), std::nullopt);
    }
    {
        OtherAccountProgram stranger("socat", {"STDIO", QString("TCP4:127.0.0.1:%1").arg(listener.port())}, {}, true);
        QTcpSocket* accepted = listener.next();
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(ownerOf(*accepted), uid_t(kOtherAccount));
        EXPECT_FALSE(tcpPeerIsOwn(accepted->socketDescriptor()));
    }
}

TEST(LoopbackPeerTest, ADatagramsSenderIsOwnForeignOrGone) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    auto relay = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    OwnDatagramSenders senders(QStringLiteral("test relay"));
    const auto nextDatagram = [&] {
        std::optional<UdpDatagram> datagram;
        waitUntil([&] { return (datagram = relay->receive()).has_value(); });
        return datagram;
    };
    auto own = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    ASSERT_TRUE(own->sendTo("own", QHostAddress::LocalHost, relay->localPort()));
    auto datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(loopbackPeerOwner(LoopbackTransport::udp, relay->localAddress(), relay->localPort(), datagram->sender,
                                datagram->senderPort),
              ::geteuid());
    EXPECT_TRUE(senders.accepts(*relay, *datagram));

    OtherAccountDatagrams stranger(relay->localPort());
    ASSERT_TRUE(stranger.send("foreign"));
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "foreign");
    EXPECT_EQ(loopbackPeerOwner(LoopbackTransport::udp, relay->localAddress(), relay->localPort(), datagram->sender,
                                datagram->senderPort),
              uid_t(kOtherAccount));
    EXPECT_FALSE(senders.accepts(*relay, *datagram));
    EXPECT_EQ(senders.dropped(), 1);

    // A sender gone by the time its datagram is read is no one's.
    auto gone = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    ASSERT_TRUE(gone->sendTo("gone", QHostAddress::LocalHost, relay->localPort()));
    gone->close();
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(loopbackPeerOwner(LoopbackTransport::udp, relay->localAddress(), relay->localPort(), datagram->sender,
                                datagram->senderPort),
              std::nullopt);
    senders.newTurn();
    EXPECT_FALSE(senders.accepts(*relay, *datagram));

    // The own sender found before: what it sent before it went is taken in the turn that finds it gone, and then
    // its port is no one's.
    senders.newTurn();
    ASSERT_TRUE(own->sendTo("last", QHostAddress::LocalHost, relay->localPort()));
    own->close();
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_TRUE(senders.accepts(*relay, *datagram));
    EXPECT_TRUE(senders.accepts(*relay, *datagram));
    senders.newTurn();
    EXPECT_FALSE(senders.accepts(*relay, *datagram));
    EXPECT_EQ(senders.dropped(), 3);
}

// Another account that has the whole address (a secret path read off a child's command line) gets no answer and
// never reaches the handler; the station's own account is served.
TEST(LoopbackPeerTest, TheLoopbackServerCutsAnotherAccountBeforeReadingIt) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    int handled = 0;
    LoopbackHttpServer server(
        [&](const HttpRequest&, HttpResponse* response) {
            ++handled;
            response->respond(200, "served", "text/plain");
        },
        {});
    server.requireSecretPath();
    server.listen();
    const QUrl url = server.url("/card");
    for (const char* method : {"GET", "PUT"}) {
        EXPECT_EQ(otherAccountHttpStatus(method, url, method == std::string("PUT") ? "picture" : ""), "000") << method;
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(server.refusedConnections(), 2);

    RawHttpClient own(server.port());
    own.send("GET " + url.path().toLatin1() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(own.waitClosed());
    EXPECT_EQ(own.status(), 200);
    EXPECT_EQ(handled, 1);
}

// The recorder's forwarder adds the board's token: another account that has its address gets neither the stream
// nor the token's use, since no request reaches the board.
TEST(LoopbackPeerTest, TheHeaderForwarderForwardsNothingOfAnotherAccount) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    fake::FakeBoard board;
    ASSERT_TRUE(board.listen(fake::loopbackForTest()));
    board.script("/rx/stream.ts", fake::Reply::text(200, "stream", "video/mp2t"));
    HeaderForwarder forwarder(board.url("/rx/stream.ts"), QList<HttpHeader>{{"Authorization", "Bearer secret-token"}});
    forwarder.listen();
    EXPECT_EQ(otherAccountHttpStatus("GET", forwarder.url()), "000");
    EXPECT_EQ(board.requestCount("/rx/stream.ts"), 0);

    RawHttpClient own(quint16(forwarder.url().port()));
    own.send("GET " + forwarder.url().path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(own.waitClosed());
    EXPECT_EQ(own.status(), 200);
    ASSERT_EQ(board.requestCount("/rx/stream.ts"), 1);
    EXPECT_EQ(board.requests("/rx/stream.ts").front().header("authorization"), QByteArray("Bearer secret-token"));
}
