// Who is at the other end of a loopback exchange, asked of the kernel for the one socket: the station's own
// account, another account (uid 65534 through setpriv), or a socket already gone. Then the loopback HTTP server and
// the header forwarder with that other account as the client: it is cut before it is read, gets no answer and
// reaches no target, while the station's own account is served as before.
#include "core/app_log.h"
#include "core/header_forwarder.h"
#include "core/loopback_http_server.h"
#include "core/loopback_peer.h"

#include "fake_board.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QCoreApplication>
#include <QProcess>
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

// A relay's child sender, with this process as the child: a socket of another process is no sender of the child's,
// of this account or another; the child's socket is taken, and from then on the kernel drops every other source.
// Once it is gone, what it sent before is taken in that turn, and then nothing until the next child.
TEST(LoopbackPeerTest, ARelayTakesTheDatagramsOfItsChildsSocketAlone) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    auto relay = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    ChildDatagramSender senders(QStringLiteral("test relay"));
    senders.expect(*relay);
    senders.started(QCoreApplication::applicationPid());
    const auto nextDatagram = [&] {
        std::optional<UdpDatagram> datagram;
        waitUntil([&] { return (datagram = relay->receive()).has_value(); });
        return datagram;
    };
    const auto sameAccountProgram = [&](const QByteArray& text) {
        QProcess socat;
        socat.start("socat", {"-u", "STDIN", QString("UDP4-SENDTO:127.0.0.1:%1").arg(relay->localPort())});
        socat.write(text);
        socat.closeWriteChannel();
        return socat.waitForFinished(20000);
    };
    ASSERT_TRUE(sameAccountProgram("same account"));
    auto datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "same account");
    EXPECT_FALSE(senders.accepts(*relay, *datagram));
    OtherAccountDatagrams stranger(relay->localPort());
    ASSERT_TRUE(stranger.send("foreign"));
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(loopbackPeerOwner(LoopbackTransport::udp, relay->localAddress(), relay->localPort(), datagram->sender,
                                datagram->senderPort),
              uid_t(kOtherAccount));
    senders.newTurn(*relay);
    EXPECT_FALSE(senders.accepts(*relay, *datagram));
    EXPECT_EQ(senders.dropped(), 2);
    EXPECT_FALSE(senders.connected());

    auto own = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    ASSERT_TRUE(own->sendTo("own", QHostAddress::LocalHost, relay->localPort()));
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_TRUE(senders.accepts(*relay, *datagram));
    EXPECT_TRUE(senders.connected());
    // Connected to the child's source: the stranger's next datagram never arrives.
    ASSERT_TRUE(stranger.send("foreign again"));
    ASSERT_TRUE(own->sendTo("own again", QHostAddress::LocalHost, relay->localPort()));
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->data, "own again");
    senders.newTurn(*relay);
    EXPECT_TRUE(senders.accepts(*relay, *datagram));

    // The child's last datagram, read after its socket closed, is still taken in that turn; then nothing is.
    ASSERT_TRUE(own->sendTo("last", QHostAddress::LocalHost, relay->localPort()));
    own->close();
    datagram = nextDatagram();
    ASSERT_TRUE(datagram);
    senders.newTurn(*relay);
    EXPECT_TRUE(senders.accepts(*relay, *datagram));
    EXPECT_TRUE(senders.accepts(*relay, *datagram));
    senders.newTurn(*relay);
    EXPECT_FALSE(senders.connected());
    EXPECT_FALSE(senders.accepts(*relay, *datagram));
    EXPECT_EQ(senders.dropped(), 3);
}

// A flood of a stranger before the child's first datagram: one look-up for its port, the rest dropped unasked, and a
// log line only at each doubling of the count.
TEST(LoopbackPeerTest, AFloodCostsOneLookUpAndAFewLogLines) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    auto relay = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    relay->setReceiveBufferSize(1 << 20);
    ChildDatagramSender senders(QStringLiteral("flooded relay"));
    senders.expect(*relay);
    senders.started(QCoreApplication::applicationPid());
    OtherAccountFlood flood(relay->localPort(), 20'000);
    std::int64_t read = 0;
    bool marked = false;
    QObject::connect(relay.get(), &UdpSocket::readable, relay.get(), [&] {
        senders.newTurn(*relay);
        while (auto datagram = relay->receive()) {
            if (senders.accepts(*relay, *datagram)) {
                marked = datagram->data == "marker";
            } else {
                ++read;
            }
        }
    });
    ASSERT_TRUE(flood.waitForEnd());
    // Read in order: once the child's datagram after the flood is in, all of the flood that the socket kept is.
    auto own = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    ASSERT_TRUE(own->sendTo("marker", QHostAddress::LocalHost, relay->localPort()));
    ASSERT_TRUE(waitUntil([&] { return marked; }));
    ASSERT_GT(read, 0);
    EXPECT_EQ(senders.dropped(), read);
    int lines = 0;
    for (const std::string& line : AppLog::instance().pendingLines())
        lines += line.find("flooded relay") != std::string::npos;
    int doublings = 0;
    for (std::int64_t n = 1; n <= read; n *= 2) ++doublings;
    EXPECT_EQ(lines, doublings) << read << " read";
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
