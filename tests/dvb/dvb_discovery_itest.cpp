// SSDP discovery against fake boards. Multicast never touches the machine's own interfaces: each test runs
// itself again inside a private network namespace (support/private_network.h).
#include "dvb/dvb_client.h"
#include "fake_board.h"
#include "support/private_network.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <set>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

namespace {

std::unique_ptr<FakeBoard> boardAt(int n, const std::string& uuid, fake::SsdpOptions ssdp = {}) {
    auto board = std::make_unique<FakeBoard>();
    board->identity.uuid = uuid;
    board->identity.friendlyName = "Board " + std::to_string(n);
    EXPECT_TRUE(board->listen(net(n), 8087));
    EXPECT_TRUE(board->startSsdp(std::move(ssdp)));
    return board;
}

DvbClientOptions quick() {
    DvbClientOptions o;
    o.discoveryWindow = 600ms;
    return o;
}

const std::string kA = "aaaaaaaa-0000-0000-0000-000000000001";
const std::string kB = "bbbbbbbb-0000-0000-0000-000000000002";

}  // namespace

TEST(DvbDiscovery, FindsSeveralBoardsOncePerUuidAndHost) {
    RUN_IN_PRIVATE_NETWORK();
    auto a = boardAt(2, kA);  // LOCATION with /description.xml
    fake::SsdpOptions json;
    json.useLocation = false;  // X-DVBT-DEVICE-JSON
    json.copies = 3;
    auto b = boardAt(3, kB, json);
    auto again = boardAt(4, kA);  // the same uuid on another address is kept beside A, never in its place
    again->identity.friendlyName = "Board A again";
    // B is stored after A whatever order the replies and reads happen in: its description waits until both
    // boards with A's uuid have answered theirs.
    Reply heldBack = Reply::json(200, b->description());
    heldBack.holdUntil = [&] { return a->requestCount("/device.json") > 0 && again->requestCount("/device.json") > 0; };
    b->script("/device.json", heldBack);

    // The window is the one time here: long enough for three boards to answer on a busy machine.
    DvbClientOptions options = quick();
    options.discoveryWindow = 2s;
    DvbClient client(options);
    const auto boards = runTask(client.discover());
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[0].uuid(), kA);
    EXPECT_EQ(boards[1].uuid(), kA);
    EXPECT_EQ((std::set<std::string>{boards[0].host(), boards[1].host()}),
              (std::set<std::string>{"10.211.0.2", "10.211.0.4"}));
    EXPECT_EQ(boards[2].uuid(), kB);
    EXPECT_EQ(boards[2].host(), "10.211.0.3");
    // Each description read once, though every board heard several searches and answered each.
    EXPECT_EQ(a->requestCount("/device.json"), 1);
    EXPECT_EQ(b->requestCount("/device.json"), 1);
    EXPECT_EQ(again->requestCount("/device.json"), 1);
    EXPECT_GE(b->searchesSeen(), 2);
    EXPECT_EQ(b->searchDatagrams().at(0),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-rizeze-dvbt:device:DvbtTransceiver:1\r\nUSER-AGENT: TELVOR/1.0 UPnP/1.1\r\n\r\n");
}

TEST(DvbDiscovery, RepliesThatPointAwayOrLookWrongAreIgnored) {
    RUN_IN_PRIVATE_NETWORK();
    // One responder sends a whole set of bad replies; none of them may lead to a request.
    auto decoy = std::make_unique<FakeBoard>();
    ASSERT_TRUE(decoy->listen(net(5), 8087));
    FakeBoard elsewhere;  // the host some replies point to
    ASSERT_TRUE(elsewhere.listen(net(6), 8087));
    fake::SsdpOptions bad;
    auto reply = [](const QByteArray& status, const QByteArray& header) {
        return status + "\r\nST: urn:schemas-rizeze-dvbt:device:DvbtTransceiver:1\r\n" + header + "\r\n\r\n";
    };
    bad.replies = {
        reply("HTTP/1.1 200 OK", "LOCATION: http://10.211.0.6:8087/description.xml"),   // another host
        reply("HTTP/1.1 200 OK", "X-DVBT-DEVICE-JSON: http://10.211.0.5/device.json"),  // no port
        reply("HTTP/1.1 200 OK", "X-DVBT-DEVICE-JSON: http://10.211.0.5:8088/device.json"),
        reply("HTTP/1.1 200 OK", "X-DVBT-DEVICE-JSON: http://10.211.0.5:8087/device.json/"),
        reply("HTTP/1.1 200 OK", "X-DVBT-DEVICE-JSON: https://10.211.0.5:8087/device.json"),
        reply("HTTP/1.1 404 Not Found", "X-DVBT-DEVICE-JSON: http://10.211.0.5:8087/device.json"),
        reply("HTTP/1.0 200 OK", "X-DVBT-DEVICE-JSON: http://10.211.0.5:8087/device.json"),
        reply("HTTP/1.1 200 OK", ":X-DVBT-DEVICE-JSON: http://10.211.0.5:8087/device.json"),  // not a header
        QByteArray("\xff\xfe garbage"),
    };
    ASSERT_TRUE(decoy->startSsdp(bad));

    DvbClient client(quick());
    EXPECT_TRUE(runTask(client.discover()).empty());
    EXPECT_GE(decoy->searchesSeen(), 1);
    EXPECT_TRUE(decoy->requests().empty());
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(DvbDiscovery, HeaderNamesInAnyCaseAndLocationRewrite) {
    RUN_IN_PRIVATE_NETWORK();
    auto board = std::make_unique<FakeBoard>();
    ASSERT_TRUE(board->listen(net(2), 8087));
    fake::SsdpOptions lower;
    lower.replies = {"HTTP/1.1 200 OK\r\nlocation:   http://10.211.0.2:8087/description.xml  \r\n\r\n"};
    ASSERT_TRUE(board->startSsdp(lower));
    DvbClient client(quick());
    const auto boards = runTask(client.discover());
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(board->requests().at(0).path, "/device.json");
}

TEST(DvbDiscovery, UnreadableBoardsAreSkippedAndSlowOnesAwaited) {
    RUN_IN_PRIVATE_NETWORK();
    auto broken = boardAt(2, kA);
    broken->script("/device.json", Reply::text(500, "<html>", "text/html"));
    auto slow = boardAt(3, kB);
    Reply late = Reply::json(200, slow->description());
    late.delay = 900ms;  // answers after the window has closed
    slow->script("/device.json", late);
    DvbClient client(quick());
    const auto boards = runTask(client.discover());
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].uuid(), kB);
    EXPECT_EQ(broken->requestCount("/device.json"), 1);
}

TEST(DvbDiscovery, NothingToSearchOn) {
    RUN_IN_PRIVATE_NETWORK();
    DvbClientOptions none = quick();
    none.addressLister = [] { return std::vector<QHostAddress>{}; };
    DvbClient empty(none);
    try {
        runTask(empty.discover());
        ADD_FAILURE() << "no error";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.message(), "No IPv4 network interfaces are available.");
    }

    // An address on no interface cannot be selected for sending.
    DvbClientOptions absent = quick();
    absent.addressLister = [] {
        return std::vector<QHostAddress>{QHostAddress("10.99.0.1"), QHostAddress("10.99.0.1")};
    };
    DvbClient unsendable(absent);
    try {
        runTask(unsendable.discover());
        ADD_FAILURE() << "no error";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.message(), "Could not send DVB discovery on any IPv4 network interface.");
    }
}

namespace {

// Runs a discovery and writes how it ended: "boards", or the error it raised.
QCoro::Task<> searchInto(DvbClient* client, std::optional<std::string>* outcome) {
    try {
        co_await client->discover();
        *outcome = "boards";
    } catch (const std::exception& e) {
        *outcome = describeError(e);
    }
}

}  // namespace

TEST(DvbDiscovery, ReadsThatOutliveTheClientDoNotCrash) {
    RUN_IN_PRIVATE_NETWORK();
    auto slow = boardAt(2, kA);
    Reply never = Reply::never();
    slow->script("/device.json", never);
    auto client = std::make_unique<DvbClient>(quick());
    std::optional<std::string> outcome;
    auto waiting = searchInto(client.get(), &outcome);
    ASSERT_TRUE(waitUntil([&] { return slow->requestCount("/device.json") == 1; }));
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
}

// Closing the client and destroying it without a close both end a search in flight.
class DvbDiscoveryEnd : public ::testing::TestWithParam<bool> {};

TEST_P(DvbDiscoveryEnd, EndsASearchInFlightAndFreesItsSocketAtOnce) {
    const bool destroy = GetParam();
    RUN_IN_PRIVATE_NETWORK();
    auto board = boardAt(2, kA);
    DvbClientOptions options;
    options.discoveryWindow = 10min;  // only the close can end this search within the test
    quint16 port = 0;
    options.socketBinder = [&port] {
        auto socket = std::make_unique<QUdpSocket>();
        EXPECT_TRUE(socket->bind(QHostAddress::AnyIPv4, 0));
        port = socket->localPort();
        return socket;
    };
    auto client = std::make_unique<DvbClient>(options);
    std::optional<std::string> outcome;
    auto waiting = searchInto(client.get(), &outcome);
    ASSERT_TRUE(waitUntil([&] { return board->searchesSeen() >= 1; }));
    ASSERT_NE(port, 0);
    if (destroy)
        client.reset();
    else
        runTask(client->close());

    // The search's port is free again as soon as the close (or the destruction) returns.
    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress::AnyIPv4, port)) << probe.errorString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_NE(*outcome, "boards");
    EXPECT_NE(outcome->find("closed"), std::string::npos) << *outcome;
    if (destroy) return;

    // A closed client searches no more.
    port = 0;
    try {
        runTask(client->discover());
        ADD_FAILURE() << "no error";
    } catch (const ClosedError& e) {
        EXPECT_EQ(e.message(), "The DVB board client was closed.");
    }
    EXPECT_EQ(port, 0) << "a closed client bound a discovery socket";
}

INSTANTIATE_TEST_SUITE_P(DvbDiscovery, DvbDiscoveryEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Destroyed" : "Closed";
                         });
