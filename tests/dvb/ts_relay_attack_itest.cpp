// The transport-stream relay under attack by other local users, in light versions (the full ones are in
// bench/bench_hostile_peers.cpp): a player with the relay's address is still served within 2 s, and the
// process stays small.
#include "dvb/ts_relay.h"
#include <QCoreApplication>
#include "support/hostile_peers.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kServedWithin = 2000ms;
constexpr std::int64_t kMemoryLimit = 100LL * 1024 * 1024;

struct Relay {
    // The sender runs in this process, standing for onair-cli.
    std::unique_ptr<TsRelay> relay = [] {
        auto bound = runTask(TsRelay::bind());
        bound->feederStarted(QCoreApplication::applicationPid());
        return bound;
    }();
    quint16 port() const { return relay->server()->port(); }
    QByteArray request() const { return "GET " + relay->streamUri().path().toLatin1() + " HTTP/1.1\r\n\r\n"; }
    // The player sees the null packet and then the stream.
    void expectPlayersServed(int times) {
        for (int i = 0; i < times; ++i) {
            const auto served = timeToServe(port(), request(), 188 * 8, kServedWithin);
            EXPECT_TRUE(served.has_value()) << "try " << i;
        }
    }
};

void expectSmall() {
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakResidentBytes(), kMemoryLimit);
#endif
}

}  // namespace

TEST(TsRelayAttackTest, StrangersThatNeverReadGetNoSlots) {
    Relay r;
    PacedTsSender sender(r.relay->udpPort(), 1'000'000);
    HostileCrowd crowd({r.port(), "GET /stream.ts HTTP/1.1\r\n\r\n", 64, 0ms, 50ms});
    ASSERT_TRUE(waitUntil([&] { return crowd.connects() > 128; }));
    r.expectPlayersServed(3);
    EXPECT_LE(r.relay->clientCount(), 1);
    expectSmall();
}

TEST(TsRelayAttackTest, TricklingHeadsCannotLockOutAPlayer) {
    Relay r;
    PacedTsSender sender(r.relay->udpPort(), 500'000);
    // A request that looks right to the end, one byte a second: it holds a slot until its time limit.
    const QByteArray lookalike = "GET /" + QByteArray(43, 'A') + "/stream.ts HTTP/1.1\r\n\r\n";
    HostileCrowd crowd({r.port(), lookalike, 80, 1000ms, 20ms});
    ASSERT_TRUE(waitUntil([&] { return crowd.connects() >= 80; }));
    spinFor(300ms);
    r.expectPlayersServed(4);
    expectSmall();
}

TEST(TsRelayAttackTest, ClientsWithTheAddressThatNeverReadAreDroppedWithinTheBudget) {
    Relay r;
    HostileCrowd crowd({r.port(), r.request(), 63, 0ms, 20ms});
    // The stream starts once the crowd is in: a client that attached early must not fall behind by the drop
    // limit while a slow machine is still accepting the others.
    ASSERT_TRUE(waitUntil([&] { return r.relay->clientCount() >= 60; }, 60s));
    PacedTsSender sender(r.relay->udpPort(), 4'000'000);
    QElapsedTimer clock;
    clock.start();
    qint64 worst = 0;
    while (clock.elapsed() < 4000) {
        r.expectPlayersServed(1);
        qint64 total = 0;
        for (const auto& child : r.relay->server()->children()) {
            if (auto* response = qobject_cast<HttpResponse*>(child)) total += response->backlog();
        }
        worst = std::max(worst, total);
        spinFor(200ms);
    }
    EXPECT_LE(worst, HttpServerLimits{}.maxTotalBacklogBytes + 1024 * 1024);
    expectSmall();
}

// Every slot held by a client that knows the address, has sent its request and never reads: a player still gets
// in at once, whether data flows or not, because the client that has taken nothing for longest gives way.
TEST(TsRelayAttackTest, ClientsThatHoldEverySlotGiveWayToAPlayer) {
    for (const int rate : {0, 600'000}) {
        SCOPED_TRACE(rate);
        Relay r;
        std::optional<PacedTsSender> sender;
        if (rate > 0) sender.emplace(r.relay->udpPort(), rate);
        HostileCrowd crowd({r.port(), r.request(), HttpServerLimits{}.maxConnections, 0ms, 20ms});
        ASSERT_TRUE(waitUntil([&] { return r.relay->clientCount() >= HttpServerLimits{}.maxConnections; }));
        spinFor(300ms);
        for (int i = 0; i < 3; ++i) {
            const qsizetype body = rate > 0 ? 188 * 8 : 188;  // without data only the null packet comes
            EXPECT_TRUE(timeToServe(r.port(), r.request(), body, kServedWithin).has_value()) << "try " << i;
        }
        expectSmall();
    }
}
