// What both board clients do with a board that ends the exchange badly: no request ever reaches the board
// twice, and an unusual refusal status is a refusal like any other.
#include "dvb/dvb_client.h"
#include "dvb/sdr_board_client.h"
#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

namespace {

// All three limits are one second, so an exchange with the fake board that stalls ends in an error
// soon instead of holding up the test run.
DvbClientOptions quickDvb() {
    DvbClientOptions o;
    o.connectLimit = 1s;
    o.headLimit = 1s;
    o.bodyLimit = 1s;
    return o;
}

SdrBoardClientOptions quickSdr() {
    SdrBoardClientOptions o;
    o.connectLimit = 1s;
    o.headLimit = 1s;
    o.gapLimit = 1s;
    return o;
}

// Reads the request, then closes the connection without a word.
Reply hangUp() {
    Reply r;
    // No bytes at all go out, not even a status line, so the client sees the connection end where
    // a reply should begin.
    r.raw = QByteArray();
    r.closeAfter = true;
    return r;
}

// Both clients for one board. The pairing client needs only the base URL, but the control client's
// calls take a device, so the constructor connects first. That connection itself sends traffic to
// the board, which a test must clear before it counts requests.
struct Clients {
    explicit Clients(FakeBoard& board) : sdr(board.url("/"), quickSdr()) {
        device = runTask(dvb.connect(board.descriptionUrl()));
    }
    DvbClient dvb{quickDvb()};
    SdrBoardClient sdr;
    std::optional<DvbDevice> device;
};

// One request of either client, run to its end; gives the error it raised.
using Call = std::function<std::exception_ptr(Clients&)>;

// Runs the task to its end and turns a thrown exception into a value, so calls with different
// result types fit one table. The result itself is dropped, and a null pointer means the call
// succeeded.
template <typename T>
std::exception_ptr outcomeOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

struct BoardCall {
    const char* name;
    QByteArray path;
    Call call;
    bool sdr;  // the pairing client (else the control client)
};

// The path must be the one its call requests, because the tests both script the reply and count
// requests by it. The control calls dereference the device unchecked, so Clients must have
// connected before they run.
std::vector<BoardCall> boardCalls() {
    return {
        {"GET tx status", "/api/tx/status", [](Clients& c) { return outcomeOf(c.dvb.txStatus(*c.device)); }, false},
        {"POST tx stop", "/api/tx/stop", [](Clients& c) { return outcomeOf(c.dvb.stopTx(*c.device)); }, false},
        {"POST tx inhibit", "/api/tx/inhibit", [](Clients& c) { return outcomeOf(c.dvb.setInhibit(*c.device, true)); },
         false},
        {"GET pair status", "/api/pair/status", [](Clients& c) { return outcomeOf(c.sdr.status("")); }, true},
        {"POST pair", "/api/pair", [](Clients& c) { return outcomeOf(c.sdr.pair(std::nullopt, "TELVOR")); }, true},
    };
}

class BoardExchangeTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a board that is not listening.
    void SetUp() override { ASSERT_TRUE(board.listen(fake::loopbackForTest())); }
    FakeBoard board;
};

}  // namespace

TEST_F(BoardExchangeTest, ARequestTheBoardHungUpOnIsAConnectionErrorAndIsNotSentAgain) {
    for (const auto& c : boardCalls()) {
        // New clients for each call, so no connection or state carries over. Their connecting is
        // finished before the record is cleared, which leaves only the call under test to be
        // counted.
        Clients clients(board);
        board.clearRequests();
        board.script(c.path, hangUp());
        const std::exception_ptr error = c.call(clients);
        // This must stop the test, since rethrowing a null exception pointer is undefined.
        ASSERT_TRUE(error) << c.name << ": reported as success";
        try {
            std::rethrow_exception(error);
        } catch (const HttpError& e) {
            // The exception type shows which client raised it, and the flag checks that this is
            // the client the table row meant.
            EXPECT_FALSE(c.sdr) << c.name;
            EXPECT_EQ(e.kind(), HttpFailure::io) << c.name;
            EXPECT_EQ(e.typeName(), "SocketException") << c.name;
        } catch (const SdrBoardException& e) {
            EXPECT_TRUE(c.sdr) << c.name;
            EXPECT_EQ(e.kind(), SdrBoardError::unreachable) << c.name;
            EXPECT_EQ(e.message(), "Could not reach the board.") << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << describeError(e);
        }
        // Give a second attempt the time to arrive before counting.
        spinFor(100ms);
        EXPECT_EQ(board.requestCount(c.path), 1) << c.name;
    }
}

TEST_F(BoardExchangeTest, ProxyAuthenticationStatusIsARefusalLikeAnyOther) {
    struct Case {
        const char* name;
        Reply reply;
        std::string dvbMessage;
        std::string sdrMessage;
    };
    // A text in the reply body is passed on by both clients. Without one each falls back to its
    // own wording, and only the pairing client's includes the status number.
    const std::vector<Case> cases = {
        {"with the board's text", Reply::json(407, {{"error", "proxy says no"}}), "proxy says no", "proxy says no"},
        {"without a text", Reply::json(407, Json::object()), "DVB board request failed.",
         "The board request failed (407)."},
    };
    for (const auto& c : cases) {
        Clients clients(board);
        board.script("/api/tx/stop", c.reply);
        board.script("/api/pair/status", c.reply);
        try {
            runTask(clients.dvb.stopTx(*clients.device));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DvbApiException& e) {
            EXPECT_EQ(e.statusCode(), 407) << c.name;
            EXPECT_EQ(e.message(), c.dvbMessage) << c.name;
        }
        try {
            runTask(clients.sdr.status(""));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SdrBoardException& e) {
            EXPECT_EQ(e.kind(), SdrBoardError::failed) << c.name;
            EXPECT_EQ(e.statusCode(), 407) << c.name;
            EXPECT_EQ(e.message(), c.sdrMessage) << c.name;
        }
        EXPECT_EQ(board.requestCount("/api/tx/stop"), 1) << c.name;
        // The board outlives the round, so without this the second case would count 2 stop
        // requests instead of 1.
        board.clearRequests();
    }
}
