// The loopback channels on a machine whose kernel cannot say who holds a socket, made so by the sock_diag shim
// (tests/fixtures/sock_diag_shim, put before the C library by CTest): without the netlink family, without an answer,
// and without diagnostics for UDP alone. The station's own children are still served, on their random paths alone,
// and the log says once why. Each case runs in a process of its own (the station asks the kernel once per process
// whether it can be asked), so the mode is set before anything is checked.
#include "core/app_log.h"
#include "core/loopback_http_server.h"
#include "core/loopback_peer.h"
#include "dvb/broadcast_data_relay.h"
#include "dvb/iq_radio.h"
#include "dvb/onair_dvb_receiver.h"

#include "support/fixtures.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QCoreApplication>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

void shim(const char* mode) { ::setenv("TELVOR_SOCK_DIAG_SHIM", mode, 1); }

int linesSaying(const std::string& text) {
    int count = 0;
    for (const std::string& line : AppLog::instance().pendingLines()) count += line.find(text) != std::string::npos;
    return count;
}

struct Server {
    LoopbackHttpServer server{[](const HttpRequest&, HttpResponse* response) { response->respond(200, "served"); }};
    Server() {
        server.requireSecretPath();
        server.listen();
    }
    // Three of the station's own requests, each on a connection of its own.
    void expectServed() {
        for (int i = 0; i < 3; ++i) {
            RawHttpClient client(server.port());
            client.send("GET " + server.url().path().toLatin1() + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(waitUntil([&] { return client.body() == "served"; })) << client.head().toStdString();
        }
    }
};

void expectTheOwnChildServed() {
    Server s;
    s.expectServed();
    EXPECT_EQ(linesSaying("cannot tell which account"), 1);
}

}  // namespace

TEST(PeerCheckUnavailable, WithoutTheNetlinkFamilyTheOwnChildIsServed) {
    shim("no-family");
    expectTheOwnChildServed();
}

TEST(PeerCheckUnavailable, WithoutAnAnswerTheOwnChildIsServed) {
    shim("silent");
    expectTheOwnChildServed();
}

// Without UDP diagnostics the TCP channels still refuse another account, onair-cli's stream reaches the player and
// the encoder's reaches the board.
TEST(PeerCheckUnavailable, WithoutUdpDiagnosticsTheRelaysStillCarryTheChildrensStreams) {
    shim("no-udp");
    Server s;
    s.expectServed();
    if (!otherAccountMissing()) {
        EXPECT_EQ(otherAccountHttpStatus("GET", s.server.url()), "000");
    }

    OnAirDvbReceiver receiver(
        fixtureProgram("fake_onair_cli", "onair-cli"), RtlUsbRadio{""},
        DvbIqReceive(DvbRxSource::rtlSdr, 437.25, 2.0, std::nullopt, "", "", false, std::nullopt));
    runTask(receiver.start());
    RawHttpClient player(receiver.relay()->server()->port());
    player.send("GET " + receiver.streamUri().path().toLatin1() + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return player.body().count(TsRelay::nullPacket()) > 50; }, 30s))
        << player.body().size();
    runTask(receiver.close());

    // The encoder's stream (this process stands for the encoder) reaches the board through the relay.
    auto board = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    int boardDatagrams = 0;
    QObject::connect(board.get(), &UdpSocket::readable, board.get(), [&] {
        while (board->receive()) ++boardDatagrams;
    });
    BroadcastDataRelay relay([](const DvbUdpRelayException&) {}, false);
    const QUrl loopback = runTask(relay.start(QUrl(QString("udp://127.0.0.1:%1").arg(board->localPort()))));
    const QUrl output = relay.encoderOutput();
    auto encoder = bindUdpSocket(QHostAddress(QHostAddress::LocalHost),
                                 quint16(QUrlQuery(output).queryItemValue("localport").toUInt()));
    relay.encoderStarted(QCoreApplication::applicationPid());
    QByteArray packet(188, 'v');
    packet[0] = char(0x47);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(encoder->sendTo(packet, QHostAddress::LocalHost, quint16(loopback.port())));
    EXPECT_TRUE(waitUntil([&] { return boardDatagrams == 10; })) << boardDatagrams;
    relay.close();
    EXPECT_EQ(linesSaying("cannot tell which account"), 1);
}
