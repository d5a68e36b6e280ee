/*
 * Runs a BroadcastDataRelay between local UDP sockets and checks what comes out at the board's
 * end. Datagrams leave a sender, which is a socket of this process, an ffmpeg process or a foreign
 * program, go to the relay's loopback port and end up in FakeBoardInput, which collects them. The
 * order of a run is start(), then encoderOutput() for the source port, then encoderStarted() with
 * the process id, then traffic. Tests that provoke errors or a stall hand in a BlockableBinder and
 * reach the relay's sockets through it. Waiting is done with waitUntil for what must arrive and
 * spinFor for what must not.
 */
#include "dvb/broadcast_data_relay.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <set>

#include <gtest/gtest.h>

#include "core/app_log.h"
#include "core/async.h"
#include "dvb/broadcast_data_decoder.h"
#include "support/blockable_udp_socket.h"
#include "support/broadcast_data_fixtures.h"
#include "support/ffmpeg_sources.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::BlockableBinder;
using Failures = telvor::testing::RelayFailures;
using telvor::testing::ffmpegMpegTsToUdp;
using telvor::testing::installedProgram;
using telvor::testing::runTask;
using telvor::testing::spinFor;
using telvor::testing::waitUntil;

// A UDP socket on 127.0.0.1 standing for the board's UDP input; keeps every datagram.
struct FakeBoardInput {
    // Port 0 lets the system pick a free port, which uri() reads back, so tests do not compete for
    // a fixed number.
    std::unique_ptr<UdpSocket> socket = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    std::vector<QByteArray> datagrams;
    FakeBoardInput() {
        // One readable signal can stand for several datagrams, so the slot reads until receive()
        // has nothing more. It captures this, so the object has to stay where it was built.
        QObject::connect(socket.get(), &UdpSocket::readable, socket.get(), [this] {
            while (auto d = socket->receive()) datagrams.push_back(d->data);
        });
    }
    QUrl uri() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(socket->localPort())); }
    // Datagrams are joined in order of arrival and their boundaries are lost. Tests that care
    // about boundaries compare the datagrams vector instead.
    QByteArray joined() const {
        QByteArray all;
        for (const auto& d : datagrams) all += d;
        return all;
    }
};

// Stands for the encoder: a socket of this process on the source port that the relay names for a launch.
struct Sender {
    std::unique_ptr<UdpSocket> socket;
    // Build it after relay.start(). It binds the port found in the localport item of
    // encoderOutput() first and then reports this process's own id, because the socket that sends
    // belongs to this process.
    explicit Sender(BroadcastDataRelay& relay) {
        const QUrl output = relay.encoderOutput();
        socket = bindUdpSocket(QHostAddress(QHostAddress::LocalHost),
                               quint16(QUrlQuery(output).queryItemValue("localport").toUInt()));
        relay.encoderStarted(QCoreApplication::applicationPid());
    }
    // A failed ASSERT in this helper returns from send() alone; the calling test runs on and is
    // marked as failed.
    void send(const QUrl& to, const QByteArray& data) {
        ASSERT_TRUE(socket->sendTo(data, QHostAddress(to.host()), quint16(to.port())).has_value());
    }
};

// Makes a packet of 188 bytes with the sync byte 0x47, PID 0x0100, payload only, and the low four
// bits of n as continuity counter. The other bytes hold n, so values from 0 to 255 give distinct
// packets. For n = 200 the fill is 0xC8 and byte 3 is 0x10 | 0x08 = 0x18.
QByteArray videoPacket(int n) {
    QByteArray p(188, char(n));
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = char(0x10 | (n & 0x0F));
    return p;
}

TEST(BroadcastDataRelay, WithoutDataForwardsAnyDatagramUnchanged) {
    FakeBoardInput board;
    Failures failures;
    BroadcastDataRelay relay(failures.callback(), false);
    // A message is set although the relay was built with data off, so the test shows that the
    // constructor's flag keeps data out and not merely an empty mux.
    relay.mux().setMessage(BroadcastMessage("not sent"));
    const QUrl loopback = runTask(relay.start(board.uri()));
    EXPECT_EQ(loopback.scheme(), "udp");
    EXPECT_EQ(loopback.host(), "127.0.0.1");
    // Three shapes: 1317 bytes is one more than seven packets of 188, the second is two whole
    // packets, and the third is three bytes that do not begin with 0x47. With data off the relay
    // must not care about any of this.
    const std::vector<QByteArray> sent{QByteArray(1317, 'x'), videoPacket(1) + videoPacket(2), QByteArray("\x48zz", 3)};
    Sender sender(relay);
    for (const auto& d : sent) sender.send(loopback, d);
    ASSERT_TRUE(waitUntil([&] { return board.datagrams.size() >= sent.size(); }));
    // Gives a surplus datagram time to show up, which the comparison of the whole vectors would
    // then catch.
    spinFor(50ms);
    EXPECT_EQ(board.datagrams, sent);
    EXPECT_TRUE(failures.seen.empty());
    relay.close();
    // A second close() must be harmless: no failure is reported and no count changes.
    relay.close();
    EXPECT_EQ(relay.droppedDatagrams(), 0);
    EXPECT_TRUE(failures.seen.empty());
}

// No resolver is passed, so the relay's default one has to turn "localhost" into an address. The
// board listens on IPv4 loopback alone, so the arrival of the packet also shows that an IPv4
// address was picked.
TEST(BroadcastDataRelay, ResolvesTheBoardNameThroughTheSystemLookup) {
    FakeBoardInput board;
    Failures failures;
    BroadcastDataRelay relay(failures.callback(), false);
    const QUrl loopback =
        runTask(relay.start(QUrl(QStringLiteral("udp://localhost:%1").arg(board.socket->localPort()))));
    Sender sender(relay);
    sender.send(loopback, videoPacket(3));
    ASSERT_TRUE(waitUntil([&] { return board.datagrams.size() == 1; }));
}

TEST(BroadcastDataRelay, StartFailuresAreThrownAndLeaveNoSocketOpen) {
    struct Case {
        const char* name;
        HostResolver resolver;
        // Number of the bind that fails, counted from 1. The relay binds its output first and its
        // input second, so 1 hits the output and 2 the input.
        std::optional<int> failBind;
        DvbUdpRelayFailure failure;
        std::optional<int> code;
    };
    const auto answer = [](std::vector<QHostAddress> addresses) -> HostResolver {
        return [addresses](const QString&) -> QCoro::Task<std::vector<QHostAddress>> { co_return addresses; };
    };
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of coming out of the awaited task.
    const HostResolver failing = [](const QString&) -> QCoro::Task<std::vector<QHostAddress>> {
        throw SocketError("lookup failed", 11);
        co_return {};
    };
    // The silent resolver holds this by reference, so it is declared outside the loop and outlives
    // the relays that wait on it.
    telvor::testing::Stall stall;
    const HostResolver silent = [&stall](const QString&) -> QCoro::Task<std::vector<QHostAddress>> {
        co_await stall.wait();
        co_return {};
    };
    const QHostAddress local(QHostAddress::LocalHost);
    // The cases follow the steps of start(): four end at the lookup, one at the output bind and
    // one at the input bind. A code is expected only where a system error stands behind the
    // failure, so the lookup error carries its 11 through while an empty answer, an IPv6-only
    // answer and a time-out carry none.
    const Case cases[] = {
        {"lookup error", failing, std::nullopt, DvbUdpRelayFailure::boardAddress, 11},
        {"no address", answer({}), std::nullopt, DvbUdpRelayFailure::boardAddress, std::nullopt},
        {"IPv6 only", answer({QHostAddress("::1")}), std::nullopt, DvbUdpRelayFailure::boardAddress, std::nullopt},
        {"lookup time-out", silent, std::nullopt, DvbUdpRelayFailure::boardAddress, std::nullopt},
        {"output bind", answer({local}), 1, DvbUdpRelayFailure::outputSocket, EADDRINUSE},
        {"input bind", answer({local}), 2, DvbUdpRelayFailure::inputSocket, EADDRINUSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockableBinder binder;
        binder.failBindNumber = c.failBind;
        Failures failures;
        BroadcastDataRelay relay(failures.callback(), true,
                                 {.binder = binder.binder(), .resolver = c.resolver, .lookupTimeout = 100ms});
        try {
            runTask(relay.start(QUrl("udp://board.test:1234")));
            ADD_FAILURE() << "started";
        } catch (const DvbUdpRelayException& e) {
            EXPECT_EQ(e.failure(), c.failure);
            EXPECT_EQ(e.osErrorCode(), c.code);
            EXPECT_EQ(e.what(), std::string(c.failure.message()));
        }
        // After the input bind fails, the output socket that was already bound must be closed too.
        // An entry may be null, which counts as closed.
        for (const auto& s : binder.sockets) EXPECT_TRUE(!s || s->closed());
        EXPECT_FALSE(relay.isOpen());
        EXPECT_TRUE(failures.seen.empty());
    }
}

// Relay with data enabled on blockable sockets: sockets[0] is the output, sockets[1] the input.
struct DataRelay {
    // Members are built in this order, and each later one leans on the earlier ones: the relay
    // takes the failure callback, the binder and the clock, loopback runs start() towards the
    // board, and the sender needs the started relay. Reordering them would use members before they
    // exist.
    FakeBoardInput board;
    Failures failures;
    BlockableBinder binder;
    // None of the tests here moves this clock forward.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    BroadcastDataRelay relay{failures.callback(), true, {.binder = binder.binder(), .clock = clock}};
    QUrl loopback = runTask(relay.start(board.uri()));
    Sender sender{relay};
    telvor::testing::BlockableUdpSocket& output() { return *binder.sockets.at(0); }
    telvor::testing::BlockableUdpSocket& input() { return *binder.sockets.at(1); }
};

TEST(BroadcastDataRelay, EachFailureAfterStartIsReportedOnceAndCloses) {
    struct Case {
        const char* name;
        std::function<void(DataRelay&)> provoke;
        DvbUdpRelayFailure failure;
        std::optional<int> code;
    };
    // The first two cases arm a socket to fail at its next receive or send, so they need a
    // datagram to set it off. The last two report an error on the socket with no traffic at all.
    const Case cases[] = {
        {"receive error",
         [](DataRelay& r) {
             r.input().failNextReceive(ECONNRESET);
             r.sender.send(r.loopback, videoPacket(1));
         },
         DvbUdpRelayFailure::inputSocket, ECONNRESET},
        {"send error",
         [](DataRelay& r) {
             r.output().failNextSend(ENETUNREACH);
             r.sender.send(r.loopback, videoPacket(1));
         },
         DvbUdpRelayFailure::outputSocket, ENETUNREACH},
        {"input error event", [](DataRelay& r) { r.input().reportError(EIO); }, DvbUdpRelayFailure::inputSocket, EIO},
        {"output error event", [](DataRelay& r) { r.output().reportError(EPIPE); }, DvbUdpRelayFailure::outputSocket,
         EPIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataRelay r;
        // These are taken before the failure because the relay closes on it; the null checks below
        // allow for a socket that is gone by then.
        auto input = r.binder.sockets.at(1);
        auto output = r.binder.sockets.at(0);
        c.provoke(r);
        ASSERT_TRUE(waitUntil([&] { return !r.failures.seen.empty(); }));
        EXPECT_EQ(r.failures.seen[0].failure(), c.failure);
        EXPECT_EQ(r.failures.seen[0].osErrorCode(), c.code);
        EXPECT_FALSE(r.relay.isOpen());
        // Later trouble finds the relay closed.
        if (input) input->reportError(EIO);
        if (output) output->reportError(EIO);
        r.sender.send(r.loopback, QByteArray(5, 'x'));
        // Leaves time for a second report to turn up before the count is checked.
        spinFor(30ms);
        EXPECT_EQ(r.failures.seen.size(), 1u);
        r.relay.close();
        EXPECT_EQ(r.failures.seen.size(), 1u);
    }
}

// FFmpeg's own datagram that is no transport stream costs only itself: it is dropped with a line in the log, and the
// board gets what follows.
TEST(BroadcastDataRelay, AnOwnDatagramThatIsNoTransportStreamIsDroppedAndTheRelayGoesOn) {
    QTemporaryDir folder;
    AppLogOptions logOptions;
    logOptions.folder = folder.path();
    // The log is put in place before the relay exists, so that the line about the dropped
    // datagrams lands in it.
    AppLogFile log(logOptions);
    ScopedAppLog scopedLog(log);
    QByteArray wrongSync = videoPacket(1);
    wrongSync[0] = 0x48;
    // One datagram for each way to be wrong: 1317 bytes of 0x47 have the right first byte but are
    // one byte too long for seven packets, the second has the right length but a wrong sync byte,
    // and 460 bytes fit neither test, lying between two packets (376) and three (564).
    const QByteArray bad[] = {QByteArray(1317, 0x47), wrongSync, QByteArray(460, 'y')};
    DataRelay r;
    for (const QByteArray& datagram : bad) r.sender.send(r.loopback, datagram);
    const QByteArray good = videoPacket(2);
    r.sender.send(r.loopback, good);
    // The good packet is sent last, so once it is at the board the three bad ones have been dealt
    // with and the counter can be read without a further wait.
    ASSERT_TRUE(waitUntil([&] { return r.board.joined().contains(good); }));
    EXPECT_TRUE(r.failures.seen.empty());
    EXPECT_TRUE(r.relay.isOpen());
    EXPECT_EQ(r.relay.invalidDatagrams(), 3);
    EXPECT_FALSE(r.board.joined().contains(QByteArray(188, 'y')));
    int lines = 0;
    for (const std::string& line : log.pendingLines()) lines += line.find("no transport stream") != std::string::npos;
    // Three datagrams were dropped but one line is expected, so a steady run of bad input does not
    // fill the log.
    EXPECT_EQ(lines, 1);
}

// Another local account that knows the relay's port (it is on FFmpeg's command line) puts nothing on the air,
// neither transport-stream datagrams nor one that is none, from an ordinary port or from one that it shares with a
// wildcard socket of the station's account (SO_REUSEADDR), and the transmission goes on: with and without broadcast
// data, that is whether the relay looks into the datagrams or forwards them as they are. The relay's socket takes
// the encoder's port alone, so the kernel drops all of it before the relay could read it.
TEST(BroadcastDataRelay, AnotherAccountPutsNothingOnTheAirAndTheRelayGoesOn) {
    // Needs a second account on the machine; where there is none the test is skipped with the
    // reason.
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    for (const bool data : {false, true}) {
        SCOPED_TRACE(data ? "with broadcast data" : "without");
        FakeBoardInput board;
        Failures failures;
        BroadcastDataRelay relay(failures.callback(), data);
        const QUrl loopback = runTask(relay.start(board.uri()));
        Sender own(relay);
        own.send(loopback, videoPacket(1));
        ASSERT_TRUE(waitUntil([&] { return board.joined().contains(videoPacket(1)); }));

        QByteArray injected;
        // Seven packets with a proper sync byte make 1316 bytes that would pass as a transport
        // stream. A look at the content could not keep them out, so only their origin can.
        for (int i = 0; i < 7; ++i) {
            QByteArray p(188, 'x');
            p[0] = 0x47;
            injected += p;
        }
        OtherAccountDatagrams stranger(quint16(loopback.port()));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(stranger.send(injected));
        ASSERT_TRUE(stranger.send(QByteArray(460, 'y')));
        WildcardReusedPort responder;
        ASSERT_NE(responder.port(), 0);
        OtherAccountSpoof spoof(quint16(loopback.port()), responder.port());
        ASSERT_TRUE(spoof.waitForEnd()) << spoof.errors().toStdString();
        // Sent after all the foreign datagrams; its arrival shows that the relay still forwards.
        own.send(loopback, videoPacket(2));
        ASSERT_TRUE(waitUntil([&] { return board.joined().contains(videoPacket(2)); }));
        spinFor(20ms);
        // A run of 100 is shorter than the 187 filler bytes of one injected packet, so even a
        // single packet that slipped through would be found.
        EXPECT_FALSE(board.joined().contains(QByteArray(100, 'x')));
        EXPECT_FALSE(board.joined().contains(QByteArray(100, 'y')));
        // Zero here means that the datagrams did not even reach the relay's own check, unlike in
        // the next test, where they come from the expected port and are counted.
        EXPECT_EQ(relay.foreignDatagrams(), 0);
        EXPECT_TRUE(stranger.running());
        EXPECT_TRUE(failures.seen.empty());
        EXPECT_TRUE(relay.isOpen());
        relay.close();
    }
}

// Another account that takes the port named for the encoder's launch before the encoder binds it (the encoder
// then fails) sends from it: the socket there is none of the encoder's, and nothing of it goes on the air.
TEST(BroadcastDataRelay, AStrangerOnTheEncodersPortPutsNothingOnTheAir) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    FakeBoardInput board;
    Failures failures;
    BroadcastDataRelay relay(failures.callback(), false);
    const QUrl loopback = runTask(relay.start(board.uri()));
    const QUrl output = relay.encoderOutput();
    // No Sender is built, so the named port stays free for the stranger. The relay is told this
    // process's id, which does not own the socket that the stranger binds there.
    relay.encoderStarted(QCoreApplication::applicationPid());
    telvor::testing::OtherAccountProgram stranger(
        telvor::testing::fixtureProgram("datagram_spoofer", "datagram_spoofer"),
        {"--bind", "127.0.0.1:" + QUrlQuery(output).queryItemValue("localport"), "--to",
         QString("127.0.0.1:%1").arg(loopback.port()), "--count", "20"});
    ASSERT_TRUE(stranger.waitForEnd());
    ASSERT_EQ(stranger.exitCode(), 0) << stranger.errors().toStdString();
    // These datagrams do carry the expected source port, so they get as far as the relay, which
    // must count all 20 as foreign and forward none.
    EXPECT_TRUE(waitUntil([&] { return relay.foreignDatagrams() == 20; })) << relay.foreignDatagrams();
    EXPECT_TRUE(board.datagrams.empty());
    EXPECT_TRUE(failures.seen.empty());
}

// Every launch of the encoder (a relaunch with other options, the next key-up) sends from a port of its own, and
// the relay takes each one's stream in turn.
TEST(BroadcastDataRelay, EachLaunchOfTheEncoderIsTakenFromItsOwnPort) {
    FakeBoardInput board;
    Failures failures;
    BroadcastDataRelay relay(failures.callback(), false);
    runTask(relay.start(board.uri()));
    std::set<QString> ports;
    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(launch);
        const std::size_t before = board.datagrams.size();
        // Asked anew for each launch, since each call has to name a fresh port; the set must hold
        // three different ones at the end.
        const QUrl output = relay.encoderOutput();
        ports.insert(QUrlQuery(output).queryItemValue("localport"));
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg.start(installedProgram("ffmpeg"), ffmpegMpegTsToUdp(output, 1));
        ASSERT_TRUE(ffmpeg.waitForStarted());
        // The process id is valid only once the process has started, hence the wait before it.
        relay.encoderStarted(ffmpeg.processId());
        // QProcess::waitForFinished would block this thread, and its sockets would not be served
        // while ffmpeg sends.
        ASSERT_TRUE(waitUntil([&] { return ffmpeg.state() == QProcess::NotRunning; }, 60s));
        ASSERT_EQ(ffmpeg.exitCode(), 0);
        EXPECT_TRUE(waitUntil([&] { return board.datagrams.size() > before + 50; })) << board.datagrams.size() - before;
    }
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(relay.foreignDatagrams(), 0);
    EXPECT_TRUE(failures.seen.empty());
}

// An owner may drop the relay from its failure callback, here from inside the forwarding of a datagram.
TEST(BroadcastDataRelay, TheFailureCallbackMayDestroyTheRelay) {
    FakeBoardInput board;
    BlockableBinder binder;
    std::unique_ptr<BroadcastDataRelay> relay;
    int failures = 0;
    relay = std::make_unique<BroadcastDataRelay>(
        [&](const DvbUdpRelayException&) {
            ++failures;
            // Destroys the relay while its own forwarding code is still on the stack, so the relay
            // must not touch its members once the callback has returned.
            relay.reset();
        },
        true, BroadcastDataRelayOptions{.binder = binder.binder()});
    const QUrl loopback = runTask(relay->start(board.uri()));
    // The failure is set on the output socket, so it strikes while the relay is passing on the
    // datagram sent below.
    binder.sockets.at(0)->failNextSend(ENETUNREACH);
    Sender sender(*relay);
    sender.send(loopback, videoPacket(1));
    ASSERT_TRUE(waitUntil([&] { return failures == 1; }));
    spinFor(30ms);
    EXPECT_EQ(relay, nullptr);
    EXPECT_EQ(failures, 1);
}

TEST(BroadcastDataRelay, AStalledBoardKeepsThirtyTwoDatagramsAndCountsTheRest) {
    FakeBoardInput board;
    Failures failures;
    BlockableBinder binder;
    BroadcastDataRelay relay(failures.callback(), false, {.binder = binder.binder()});
    const QUrl loopback = runTask(relay.start(board.uri()));
    auto output = binder.sockets.at(0);
    output->block();
    Sender sender(relay);
    for (int i = 0; i < 100; ++i) {
        sender.send(loopback, videoPacket(i));
        if (i % 10 == 9) spinFor(5ms);  // keep the loopback receive buffer from overflowing
    }
    // Dropped plus queued reaching 100 means that every datagram has come in, so the split between
    // the two is final.
    ASSERT_TRUE(waitUntil([&] { return relay.droppedDatagrams() + int(relay.queuedDatagrams()) == 100; }));
    EXPECT_EQ(relay.queuedDatagrams(), 32u);
    EXPECT_EQ(relay.droppedDatagrams(), 68);
    EXPECT_TRUE(board.datagrams.empty());
    output->unblock();
    ASSERT_TRUE(waitUntil([&] { return board.datagrams.size() == 32; }));
    // When the queue is full the oldest datagram goes. Of the numbers 0 to 99 the first 68 are
    // lost, and 68 to 99 come out in their order.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(board.datagrams[std::size_t(i)], videoPacket(68 + i));
    EXPECT_EQ(relay.queuedDatagrams(), 0u);
    // Flowing again: the next datagram goes straight out.
    sender.send(loopback, videoPacket(200));
    ASSERT_TRUE(waitUntil([&] { return board.datagrams.size() == 33; }));
    relay.close();
    EXPECT_EQ(relay.droppedDatagrams(), 68);
    EXPECT_TRUE(failures.seen.empty());
}

TEST(BroadcastDataRelay, AHeldRelaySendsTheBoardNothingAndLetsOnlyWhatFollowsTheOpeningThrough) {
    FakeBoardInput board;
    Failures failures;
    BroadcastDataRelay relay(failures.callback(), false);
    // Held before start(), so there is no moment in which a datagram could pass.
    relay.hold();
    const QUrl loopback = runTask(relay.start(board.uri()));
    Sender sender(relay);
    for (int i = 0; i < 5; ++i) sender.send(loopback, videoPacket(i));
    // All five must be counted before open() is called; one still on its way would otherwise
    // arrive at an open relay and be forwarded.
    ASSERT_TRUE(waitUntil([&] { return relay.withheldDatagrams() == 5; }));
    spinFor(50ms);
    EXPECT_TRUE(board.datagrams.empty());
    relay.open();
    sender.send(loopback, videoPacket(7));
    ASSERT_TRUE(waitUntil([&] { return !board.datagrams.empty(); }));
    spinFor(50ms);
    // Only the datagram sent after the opening: the held ones never follow it.
    EXPECT_EQ(board.datagrams, std::vector<QByteArray>{videoPacket(7)});
    EXPECT_EQ(relay.withheldDatagrams(), 5);
    EXPECT_EQ(relay.droppedDatagrams(), 0);
    relay.close();
    EXPECT_TRUE(failures.seen.empty());
}

// ---- with real FFmpeg -------------------------------------------------------------------------------

int pidOf(const QByteArray& packet) { return ((quint8(packet[1]) & 0x1F) << 8) | quint8(packet[2]); }

// Steps through the stream 188 bytes at a time from its first byte, so the stream has to begin on
// a packet boundary. An incomplete packet at the end is left out.
std::vector<QByteArray> packetsOf(const QByteArray& stream, int pid) {
    std::vector<QByteArray> out;
    for (qsizetype i = 0; i + 188 <= stream.size(); i += 188) {
        const QByteArray p = stream.mid(i, 188);
        if (pidOf(p) == pid) out.push_back(p);
    }
    return out;
}

TEST(BroadcastDataRelay, CarriesTheMessageThroughRealFfmpegOutput) {
    FakeBoardInput board;
    Failures failures;
    BlockableBinder binder;
    BroadcastDataRelay relay(failures.callback(), true, {.binder = binder.binder()});
    const BroadcastMessage message(std::string(300, 'm'), std::nullopt);  // three sections
    relay.mux().setMessage(message);
    const QUrl loopback = runTask(relay.start(board.uri()));

    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(installedProgram("ffmpeg"), ffmpegMpegTsToUdp(relay.encoderOutput(), 4));
    ASSERT_TRUE(ffmpeg.waitForStarted());
    relay.encoderStarted(ffmpeg.processId());
    ASSERT_TRUE(waitUntil([&] { return ffmpeg.state() == QProcess::NotRunning; }, 60s));
    ASSERT_EQ(ffmpeg.exitCode(), 0);
    // Lets the last datagrams of ffmpeg pass through before the relay is closed.
    spinFor(200ms);
    relay.close();
    ASSERT_TRUE(failures.seen.empty());

    // What FFmpeg sent (as the relay's input saw it) against what the board got.
    QByteArray original;
    // If the input socket is not there the list is empty, and the size check below fails the test
    // instead of a null pointer being followed.
    for (const auto& d :
         binder.sockets.size() > 1 && binder.sockets[1] ? binder.sockets[1]->received() : std::vector<QByteArray>{}) {
        original += d;
    }
    const QByteArray captured = board.joined();
    ASSERT_GT(original.size(), 188 * 100);

    // Every PMT is FFmpeg's own with the data entry appended, the version raised and the CRC renewed.
    const auto pmtsIn = packetsOf(original, 0x0640);
    const auto pmtsOut = packetsOf(captured, 0x0640);
    ASSERT_FALSE(pmtsIn.empty());
    ASSERT_EQ(pmtsIn.size(), pmtsOut.size());
    for (std::size_t k = 0; k < pmtsIn.size(); ++k) {
        SCOPED_TRACE(k);
        const QByteArray& in = pmtsIn[k];
        const QByteArray& out = pmtsOut[k];
        // Start of the PMT section: four header bytes, the pointer field, and as many bytes as
        // that field says. A pointer of 0 gives 5.
        const int s = 5 + quint8(in[4]);
        // The 12-bit section length counts the bytes after the length field, so the whole section
        // is length + 3 bytes, with the CRC in its last four.
        const int length = ((quint8(in[s + 1]) & 0x0F) << 8) | quint8(in[s + 2]);
        EXPECT_EQ(out.left(s + 1), in.left(s + 1));
        EXPECT_EQ(((quint8(out[s + 1]) & 0x0F) << 8) | quint8(out[s + 2]), length + 11);
        EXPECT_EQ(quint8(out[s + 1]) & 0xF0, quint8(in[s + 1]) & 0xF0);
        EXPECT_EQ(out.mid(s + 3, 2), in.mid(s + 3, 2));
        // The version sits in bits 1 to 5 and wraps after 31; the mask 0xC1 keeps the bits around
        // it. 0xC1 (version 0) becomes 0xC3, and 0xFF (version 31) becomes 0xC1.
        EXPECT_EQ(quint8(out[s + 5]), (quint8(in[s + 5]) & 0xC1) | ((((quint8(in[s + 5]) >> 1) + 1) & 0x1F) << 1));
        EXPECT_EQ(out.mid(s + 6, length - 3 - 4), in.mid(s + 6, length - 3 - 4));
        // The new entry takes the place where the old CRC began. With s = 5 and length 23, the old
        // section fills bytes 5 to 30 with its CRC at 27; the 11-byte entry then takes 27 to 37,
        // the new CRC 38 to 41, and padding goes on from 42.
        EXPECT_EQ(out.mid(s + length - 1, 11), broadcastDataPmtEntry());
        // A CRC taken over a section together with its own CRC field comes out as 0 when the field
        // is right.
        EXPECT_EQ(mpegCrc(out.mid(s, length + 3 + 11)), 0u);
        EXPECT_EQ(out.mid(s + length + 14), in.mid(s + length + 14));
    }
    // Everything else of FFmpeg's arrives unchanged and in order.
    QByteArray withoutData;
    for (qsizetype i = 0; i + 188 <= captured.size(); i += 188) {
        const QByteArray p = captured.mid(i, 188);
        if (pidOf(p) != 0x0640 && pidOf(p) != kBroadcastDataPid) withoutData += p;
    }
    QByteArray originalWithoutPmt;
    for (qsizetype i = 0; i + 188 <= original.size(); i += 188) {
        const QByteArray p = original.mid(i, 188);
        if (pidOf(p) != 0x0640) originalWithoutPmt += p;
    }
    // Compared as a plain bool, so a mismatch does not print both streams in full.
    EXPECT_TRUE(withoutData == originalWithoutPmt);

    // The data packets: whole sections in carousel order with a running continuity counter, in their own datagrams.
    const auto data = packetsOf(captured, kBroadcastDataPid);
    // The second pass is due 2 s after the first PMT; 4 s of stream leave room for a slow FFmpeg start.
    ASSERT_GE(data.size(), 6u);
    for (std::size_t k = 0; k < data.size(); ++k) {
        // The section repeats every 3 packets and the four-bit counter every 16, and the counter
        // runs on from one pass to the next. Packet 16, for example, is section 1 with counter 0.
        EXPECT_EQ(data[k], broadcastDataPacket(message.sections()[k % 3], int(k % 16)));
    }
    for (const auto& d : board.datagrams) {
        const auto dataPackets = packetsOf(d, kBroadcastDataPid);
        EXPECT_TRUE(dataPackets.empty() || int(dataPackets.size()) * 188 == d.size());
    }

    // The decoder reads the message back whole, once.
    std::vector<BroadcastMessage> decoded;
    int invalid = 0;
    BroadcastDataDecoder decoder([&](const BroadcastMessage& m) { decoded.push_back(m); }, [&] { ++invalid; });
    // The capture holds at least two passes of the carousel, since six data packets were required
    // above, yet the message must be delivered once.
    decoder.add(captured);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], message);
    EXPECT_EQ(invalid, 0);

    // ffprobe lists the added data stream.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("capture.ts"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(captured);
    // Closed first, so that ffprobe finds all the bytes on disk.
    file.close();
    QProcess ffprobe;
    ffprobe.start(installedProgram("ffprobe"),
                  {"-hide_banner", "-loglevel", "error", "-show_entries", "stream=index,id,codec_type,codec_tag_string",
                   "-of", "csv=p=0", file.fileName()});
    ASSERT_TRUE(waitUntil([&] { return ffprobe.state() == QProcess::NotRunning; }, 60s));
    const QString streams = QString::fromUtf8(ffprobe.readAllStandardOutput());
    // ffprobe can name this stream only if it accepts the altered PMT, so this checks the new
    // entry with a parser other than the project's own decoder.
    EXPECT_TRUE(streams.contains("0x643")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("TLVT")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("video")) << streams.toStdString();
}

}  // namespace
}  // namespace telvor
