// The pairing client and the board readout monitor against the fake board over real loopback sockets.
#include "dvb/sdr_board_client.h"
#include "dvb/sdr_board_monitor.h"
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

// Short limits let the tests with silent boards finish quickly. Scripted delays are chosen against
// these 300 ms: a gap of 800 ms must fail, a delay of 200 ms must pass.
SdrBoardClientOptions quick() {
    SdrBoardClientOptions o;
    o.connectLimit = 300ms;
    o.headLimit = 300ms;
    o.gapLimit = 300ms;
    return o;
}

// Runs a request that is expected to fail and hands back its exception, so that a test can check
// kind, message, status and wait together. Exceptions of another type pass through and fail the
// test.
template <typename T>
SdrBoardException failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const SdrBoardException& e) {
        return e;
    }
    ADD_FAILURE() << "no SdrBoardException";
    return SdrBoardException(SdrBoardError(SdrBoardErrorValue::failed), "none");
}

class SdrBoardTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test uses a null client. The
    // client gets the address of one endpoint, yet the tests find its requests at other paths too,
    // such as /api/pair and /rx/api/status.
    void SetUp() override {
        ASSERT_TRUE(board.listen(fake::loopbackForTest()));
        client = std::make_unique<SdrBoardClient>(board.url("/api/tx/status"), quick());
    }

    // Members are destroyed in reverse order, so the client goes before the board it talks to.
    FakeBoard board;
    std::unique_ptr<SdrBoardClient> client;
};

}  // namespace

TEST_F(SdrBoardTest, PairsStatusesAndUnpairs) {
    const SdrPairing pairing = runTask(client->pair(std::nullopt, "  TELVOR on Linux\t"));
    EXPECT_EQ(pairing.name(), "TELVOR on Linux");
    EXPECT_TRUE(SdrPairing::validToken(pairing.token()));
    // Taken as a copy, because more requests are recorded before its headers are checked again at
    // the end of the test.
    const auto sent = board.requests("/api/pair").at(0);
    EXPECT_EQ(sent.body, "{\"name\":\"TELVOR on Linux\"}");
    EXPECT_EQ(sent.header("accept").value_or(""), "application/json");
    EXPECT_EQ(sent.header("content-type").value_or(""), "application/json; charset=utf-8");
    // Pairing happens before a token exists, so the request must not carry one.
    EXPECT_FALSE(sent.header("authorization").has_value());

    const SdrPairStatus status = runTask(client->status(pairing.token()));
    EXPECT_TRUE(status.paired);
    EXPECT_EQ(status.id, pairing.id());
    EXPECT_EQ(status.name, "TELVOR on Linux");
    EXPECT_EQ(status.devices, 1);
    // An empty token is allowed: the request goes out without an authorization header and the
    // board answers that the app is not paired.
    EXPECT_FALSE(runTask(client->status("")).paired);
    EXPECT_FALSE(board.requests("/api/pair/status").back().header("authorization").has_value());

    runTask(client->unpair(pairing.token()));
    EXPECT_EQ(board.requests("/api/pair/unpair").at(0).header("authorization").value_or(""),
              QByteArray::fromStdString("Bearer " + pairing.token()));
    EXPECT_EQ(board.requests("/api/pair/unpair").at(0).body, "{}");
    // The token was given up by the first call, so the board now refuses it with a 401.
    EXPECT_EQ(failureOf(client->unpair(pairing.token())).kind(), SdrBoardError::authRequired);

    // Every request on a connection of its own, closed after the reply.
    EXPECT_EQ(board.connections(), static_cast<int>(board.requests().size()));
    EXPECT_EQ(sent.header("connection").value_or(""), "close");
}

TEST_F(SdrBoardTest, EmptyNameIsRefusedBeforeAnyRequest) {
    // The name is two accented letters in UTF-8 followed by blanks. Nothing usable is left of it
    // after cleaning, so the call fails on the client's side.
    EXPECT_THROW(runTask(client->pair(std::nullopt, "\xc3\xa9\xc3\xa9  ")), FormatError);
    EXPECT_TRUE(board.requests().empty());
}

TEST_F(SdrBoardTest, CodeRequiredWrongCodesAndTheWait) {
    // The fake board now asks for a code and, after two wrong ones, refuses further attempts with
    // a wait of 30 s.
    board.pairing.codeRequired = true;
    board.pairing.maxWrongCodes = 2;
    board.pairing.retryAfterSec = 30;
    auto e = failureOf(client->pair(std::nullopt, "Station"));
    EXPECT_EQ(e.kind(), SdrBoardError::codeRequired);
    EXPECT_EQ(e.message(), "Enter the pairing code.");
    EXPECT_EQ(e.statusCode(), std::optional<int>(403));
    // Both wrong codes still count as a plain demand for the code; the limit shows from the next
    // attempt on.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(failureOf(client->pair("000000", "Station")).kind(), SdrBoardError::codeRequired);
    // This is the right code, as the success further down shows. During the wait it is refused
    // like any other.
    e = failureOf(client->pair("123456", "Station"));
    EXPECT_EQ(e.kind(), SdrBoardError::tooManyAttempts);
    EXPECT_EQ(e.message(), "Too many wrong codes.");
    EXPECT_EQ(e.retryAfter(), std::optional<std::chrono::milliseconds>(30s));

    // Clearing the board's counter takes the place of waiting out the 30 s.
    board.pairing.wrongCodes = 0;
    const SdrPairing ok = runTask(client->pair("123456", "Station"));
    EXPECT_EQ(board.requests("/api/pair").back().body, "{\"name\":\"Station\",\"code\":\"123456\"}");
    EXPECT_EQ(ok.name(), "Station");
}

TEST_F(SdrBoardTest, EachRefusalHasItsKind) {
    struct Case {
        const char* name;
        Reply reply;
        SdrBoardError kind;
        std::string message;
    };
    // The status selects the kind, and for a 403 or a refused 200 a non-blank error text from the
    // board, trimmed, replaces the standard message. A 401 means a lost pairing only if
    // auth_required is true. The redirect is reported as a 302 and not followed. The last two
    // replies have no "ok" at all and still get as far as the pairing check, where a token of 63
    // characters instead of 64, or an id with the non-hex letter g, is refused.
    const std::vector<Case> cases = {
        {"disabled", Reply::json(400, {{"ok", false}}), SdrBoardError::pairingDisabled, "Pairing is turned off."},
        {"devices", Reply::json(409, Json::object()), SdrBoardError::tooManyDevices, "Too many paired devices."},
        {"storage", Reply::json(500, Json::object()), SdrBoardError::storage, "The board could not save the pairing."},
        {"code with blanks", Reply::json(403, {{"error", "  Code expired.  "}}), SdrBoardError::codeRequired,
         "Code expired."},
        {"code blank error", Reply::json(403, {{"error", "   "}}), SdrBoardError::codeRequired,
         "Enter the pairing code."},
        {"401 not auth", Reply::json(401, {{"auth_required", false}}), SdrBoardError::failed,
         "The board request failed (401)."},
        {"401 auth", Reply::json(401, {{"auth_required", true}}), SdrBoardError::authRequired,
         "This app is not paired with the board."},
        {"418", Reply::text(418, "teapot"), SdrBoardError::failed, "The board request failed (418)."},
        {"redirect", Reply::redirect("http://127.0.0.1:1/"), SdrBoardError::failed, "The board request failed (302)."},
        {"ok false", Reply::json(200, {{"ok", false}}), SdrBoardError::invalidResponse,
         "The board returned an invalid reply."},
        {"ok false with error", Reply::json(200, {{"ok", false}, {"error", "busy"}}), SdrBoardError::invalidResponse,
         "busy"},
        {"html", Reply::text(200, "<html></html>", "text/html"), SdrBoardError::invalidResponse,
         "The board returned an invalid reply."},
        {"no token", Reply::json(200, {{"ok", true}, {"id", "0a1b2c3d"}}), SdrBoardError::invalidResponse,
         "The board returned an invalid pairing."},
        {"short token", Reply::json(200, {{"token", std::string(63, 'a')}, {"id", "0a1b2c3d"}}),
         SdrBoardError::invalidResponse, "The board returned an invalid pairing."},
        {"bad id", Reply::json(200, {{"token", std::string(64, 'a')}, {"id", "0a1b2c3g"}}),
         SdrBoardError::invalidResponse, "The board returned an invalid pairing."},
    };
    for (const auto& c : cases) {
        board.script("/api/pair", c.reply);
        const auto e = failureOf(client->pair("123456", "Station"));
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
        // None of these replies is a 429, so none may suggest a wait.
        EXPECT_FALSE(e.retryAfter().has_value()) << c.name;
    }
    // A 200 {"ok": false} carries its status; a bad pairing carries none.
    board.script("/api/pair", Reply::json(200, {{"ok", false}}));
    EXPECT_EQ(failureOf(client->pair(std::nullopt, "S")).statusCode(), std::optional<int>(200));
    board.script("/api/pair", Reply::json(200, {{"token", 1}}));
    // The token is a JSON number here, which is refused as an invalid pairing without an attempt
    // to convert it.
    EXPECT_FALSE(failureOf(client->pair(std::nullopt, "S")).statusCode().has_value());
}

TEST_F(SdrBoardTest, WaitAfterTooManyWrongCodes) {
    struct Case {
        const char* name;
        std::optional<QByteArray> header;
        Json body;
        std::optional<std::chrono::milliseconds> wait;
    };
    // A whole number in the header comes first; otherwise the body is searched, with retry_after
    // before retry_after_s, and a negative value passed over in favour of the next key. Fractions
    // are accepted in the body but not in the header: 12.3456 s becomes 12345.6 ms and is rounded
    // to 12346, while a header of "1.5" with an empty body gives no wait. Values too large to be
    // sensible, even those that overflow an integer, end up as 24 hours.
    const std::vector<Case> cases = {
        {"header", QByteArray("30"), Json::object(), 30s},
        {"header with blanks", QByteArray(" 7 "), Json::object(), 7s},
        {"header not a number, body wait", QByteArray("soon"), Json{{"wait_s", 12.3456}}, 12346ms},
        {"first body key wins", std::nullopt, Json{{"retry_after_s", 2}, {"retry_after", 1}}, 1s},
        {"negative skipped", std::nullopt, Json{{"retry_after", -1}, {"wait_s", 3}}, 3s},
        {"header fraction", QByteArray("1.5"), Json::object(), std::nullopt},
        {"neither", std::nullopt, Json::object(), std::nullopt},
        {"huge header", QByteArray("99999999999999999999999"), Json::object(), std::chrono::hours(24)},
        {"huge body", std::nullopt, Json{{"wait_s", 1e300}}, std::chrono::hours(24)},
    };
    for (const auto& c : cases) {
        Reply r = Reply::json(429, c.body);
        // Rows without a header must send none, since an empty one would be a different case.
        if (c.header) r.headers.append(fake::Header{"Retry-After", *c.header});
        board.script("/api/pair", r);
        const auto e = failureOf(client->pair("1", "S"));
        EXPECT_EQ(e.kind(), SdrBoardError::tooManyAttempts) << c.name;
        EXPECT_EQ(e.retryAfter(), c.wait) << c.name;
    }
}

TEST_F(SdrBoardTest, SilentOrUnreachableBoards) {
    struct Case {
        const char* name;
        Reply reply;
        std::string message;
    };
    // The reply begins and then pauses for 800 ms between two halves of its JSON. That is longer
    // than the 300 ms gap limit, so the client gives up although data has already arrived.
    Reply gap;
    gap.pieces = {"{\"ok\":", "true}"};
    gap.pieceGap = 800ms;
    const std::vector<Case> cases = {
        {"no head", Reply::never(), "The board did not answer."},
        {"gap in the body", gap, "The board did not answer."},
    };
    for (const auto& c : cases) {
        board.script("/api/pair/status", c.reply);
        const auto e = failureOf(client->status(""));
        EXPECT_EQ(e.kind(), SdrBoardError::unreachable) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
        // Even the reply that broke off in its body leaves no status behind: an unreachable board
        // is reported without one.
        EXPECT_FALSE(e.statusCode().has_value());
    }

    // Here the connection itself does not come about, so the connect limit has to end the request.
    // The message is the same as for a board that accepts and then stays silent.
    fake::ConnectStall stall(board.address());
    ASSERT_TRUE(stall.ok());
    SdrBoardClient stalled(QUrl(QStringLiteral("http://%1:%2").arg(board.host()).arg(stall.port())), quick());
    EXPECT_EQ(failureOf(stalled.status("")).message(), "The board did not answer.");

    // The port comes from a board that really listened on it and is destroyed at the end of the
    // block. Nothing listens there afterwards, so the connection is refused at once, which has a
    // message of its own.
    quint16 closedPort;
    {
        FakeBoard gone;
        ASSERT_TRUE(gone.listen(board.address()));
        closedPort = gone.port();
    }
    SdrBoardClient refused(QUrl(QStringLiteral("http://%1:%2").arg(board.host()).arg(closedPort)), quick());
    const auto e = failureOf(refused.status(""));
    EXPECT_EQ(e.kind(), SdrBoardError::unreachable);
    EXPECT_EQ(e.message(), "Could not reach the board.");
}

TEST_F(SdrBoardTest, RepliesAreCappedAtSixtyFourKibibytes) {
    // 64 KiB are 65536 bytes. Exactly that many are accepted, and one more is refused.
    board.script("/api/pair/status", Reply::sized(65536));
    EXPECT_NO_THROW(runTask(client->status("")));
    board.script("/api/pair/status", Reply::sized(65537));
    auto e = failureOf(client->status(""));
    EXPECT_EQ(e.kind(), SdrBoardError::invalidResponse);
    EXPECT_EQ(e.message(), "The board reply is too large.");
    // A chunked reply announces no total length, so the limit has to hold while the bytes are
    // counted as they arrive.
    Reply streamed = Reply::sized(200000);
    streamed.chunked = true;
    board.script("/api/pair/status", streamed);
    EXPECT_EQ(failureOf(client->status("")).message(), "The board reply is too large.");
}

TEST_F(SdrBoardTest, CodeAndTokenNeverComeBackInMessages) {
    // The board repeats the submitted code in its error text. The client must replace it before
    // the text becomes an exception message, which may end up in a log or on the screen.
    board.script("/api/pair", Reply::json(403, {{"error", "code 424242 is wrong"}}));
    EXPECT_EQ(failureOf(client->pair("424242", "S")).message(), "code [redacted] is wrong");
    const std::string token(64, 'b');
    // The same must hold for the token of the current call, even in a reply with status 200.
    board.script("/api/pair/status", Reply::json(200, {{"ok", false}, {"error", "unknown " + token}}));
    EXPECT_EQ(failureOf(client->status(token)).message(), "unknown [redacted]");
}

TEST_F(SdrBoardTest, ReadoutOfTransmitterAndReceiver) {
    board.tx.onAir = true;
    board.rxStatus["ts_locked"] = false;
    // One readout makes two requests in a fixed order, transmitter first and then receiver, and
    // combines the answers.
    SdrBoardReadout r = runTask(client->readout("t"));
    EXPECT_EQ(r.onAir, std::optional<bool>(true));
    EXPECT_TRUE(r.rxReachable);
    EXPECT_EQ(r.tsLocked, std::optional<bool>(false));
    EXPECT_EQ(board.requests().at(0).path, "/api/tx/status");
    EXPECT_EQ(board.requests().at(1).path, "/rx/api/status");
    EXPECT_EQ(board.requests().at(1).header("authorization").value_or(""), "Bearer t");

    board.identity.rxPresent = false;  // 404 on the receiver
    // The value 1 is a number and not a JSON boolean, so the on-air state stays unknown and is not
    // taken as true. Together with the 404 of the missing receiver this still gives a readout, not
    // an exception.
    board.script("/api/tx/status", Reply::json(200, {{"on_air", 1}}));
    r = runTask(client->readout("t"));
    EXPECT_EQ(r, (SdrBoardReadout{std::nullopt, false, std::nullopt}));

    // A missing receiver is a normal result, but a refused token fails the readout as a whole, so
    // that the caller learns of the lost pairing.
    board.script("/rx/api/status", Reply::json(401, {{"auth_required", true}}));
    EXPECT_EQ(failureOf(client->readout("t")).kind(), SdrBoardError::authRequired);
    // Silence differs from a 404: the board has not answered, and the whole readout counts as
    // unreachable.
    board.script("/rx/api/status", Reply::never());
    EXPECT_EQ(failureOf(client->readout("t")).kind(), SdrBoardError::unreachable);
    // The receiver is still scripted to stay silent, which would give unreachable. The kind
    // storage therefore shows that the transmitter's failure ends the readout first.
    board.script("/api/tx/status", Reply::json(500, Json::object()));
    EXPECT_EQ(failureOf(client->readout("t")).kind(), SdrBoardError::storage);
}

TEST_F(SdrBoardTest, CloseEndsTheRequestInFlight) {
    board.script("/api/pair/status", Reply::never());
    std::optional<std::string> outcome;
    // The coroutine uses its captures through the closure object, so the closure needs a name and
    // must live until the coroutine has ended. Calling a temporary lambda here would leave
    // dangling references after the first suspension.
    auto body = [&]() -> QCoro::Task<> {
        try {
            co_await client->status("");
            outcome = "answered";
        } catch (const std::exception& e) {
            outcome = describeError(e);
        }
    };
    auto waiting = body();
    // Closing before the board has seen the request would test a different case, so the test waits
    // until it is really in flight.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/pair/status") == 1; }));
    runTask(client->close());
    // The waiting coroutine may resume only after close has finished, so its outcome is awaited
    // separately.
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_NE(*outcome, "answered");
}

// ---- monitor ---------------------------------------------------------------------------------------

namespace {

// Collects what the monitor reports. An empty entry in readouts stands for a cycle in which the
// board gave no answer, so it differs from no entry at all.
struct MonitorRun {
    std::vector<std::optional<SdrBoardReadout>> readouts;
    int authLost = 0;
};

// The callbacks keep a reference to the run and the monitor gets a bare client pointer. Both must
// outlive the monitor, which is why the tests declare the run first.
std::unique_ptr<SdrBoardMonitor> monitorOf(SdrBoardClient* client, MonitorRun& run, std::chrono::milliseconds period) {
    return std::make_unique<SdrBoardMonitor>(
        client, "tok", [&run](const std::optional<SdrBoardReadout>& r) { run.readouts.push_back(r); },
        [&run] { ++run.authLost; }, period);
}

}  // namespace

TEST_F(SdrBoardTest, MonitorReadsEveryPeriod) {
    MonitorRun run;
    board.identity.rxPresent = false;
    auto monitor = monitorOf(client.get(), run, 100ms);
    monitor->start();
    monitor->start();  // a second start does nothing
    ASSERT_TRUE(waitUntil([&] { return run.readouts.size() >= 3; }));
    monitor->stop();
    for (const auto& r : run.readouts) {
        // A board without a receiver still answers, so each cycle must report a readout and not an
        // empty entry.
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->rxReachable);
        EXPECT_FALSE(r->tsLocked.has_value());
    }
    // One cycle at a time: requests alternate between transmitter and receiver.
    const auto& requests = board.requests();
    // Steps through the requests in pairs. The bound leaves out an unpaired last request, which is
    // there if the stop came between the two halves of a cycle. Two loops running side by side, as
    // from a second start, could put two transmitter requests next to each other.
    for (std::size_t i = 0; i + 1 < requests.size(); i += 2) {
        EXPECT_EQ(requests[i].path, "/api/tx/status");
        EXPECT_EQ(requests[i + 1].path, "/rx/api/status");
    }
    const auto seen = board.requests().size();
    // Three periods pass here, enough for a monitor that was still running to send more requests.
    spinFor(300ms);
    EXPECT_EQ(board.requests().size(), seen);  // stopped in the wait: nothing more
    monitor->start();                          // and not restarted
    spinFor(150ms);
    EXPECT_EQ(board.requests().size(), seen);
}

TEST_F(SdrBoardTest, MonitorStoppedBeforeItsFirstStartStaysStopped) {
    MonitorRun run;
    auto monitor = monitorOf(client.get(), run, 50ms);
    // Stopping is final even if nothing has run yet, so a start that comes late, after its owner
    // has already shut it down, has no effect.
    monitor->stop();
    monitor->start();
    EXPECT_FALSE(monitor->isRunning());
    spinFor(200ms);
    EXPECT_TRUE(board.requests().empty());
    EXPECT_TRUE(run.readouts.empty());
}

TEST_F(SdrBoardTest, MonitorReportsNoneForASilentBoardAndGoesOnAtOnce) {
    MonitorRun run;
    board.script("/api/tx/status", Reply::never());
    // Each cycle takes the 300 ms head limit, longer than the period: the next follows without a pause.
    auto monitor = monitorOf(client.get(), run, 200ms);
    monitor->start();
    // Two entries are needed: the first shows that a silent board is reported, the second that the
    // monitor goes on afterwards.
    ASSERT_TRUE(waitUntil([&] { return run.readouts.size() >= 2; }));
    monitor->stop();
    EXPECT_FALSE(run.readouts[0].has_value());
    EXPECT_FALSE(run.readouts[1].has_value());
    // Silence must not be taken for a lost pairing, which would end the monitoring for good.
    EXPECT_EQ(run.authLost, 0);
}

TEST_F(SdrBoardTest, MonitorStopsOnceWhenThePairingIsLost) {
    MonitorRun run;
    // The transmitter still answers normally. The refusal comes in the second half of the cycle,
    // so the half-finished readout must be dropped as well.
    board.script("/rx/api/status", Reply::json(401, {{"auth_required", true}}));
    auto monitor = monitorOf(client.get(), run, 50ms);
    monitor->start();
    ASSERT_TRUE(waitUntil([&] { return run.authLost > 0; }));
    // Four periods give a monitor that failed to stop the time to report the loss again or to send
    // another request.
    spinFor(200ms);
    EXPECT_EQ(run.authLost, 1);
    EXPECT_TRUE(run.readouts.empty());
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_EQ(board.requestCount("/rx/api/status"), 1);
}

TEST_F(SdrBoardTest, MonitorDropsTheReadoutInFlightWhenStopped) {
    MonitorRun run;
    Reply slow = Reply::json(200, {{"on_air", false}});
    // The delay stays below the 300 ms head limit, so the readout in flight ends with an answer
    // and not with a timeout, and there is a real result to hold back.
    slow.delay = 200ms;
    board.script("/api/tx/status", slow);
    auto monitor = monitorOf(client.get(), run, 2s);
    monitor->start();
    // The stop has to fall between the arrival of the request and its delayed answer.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") == 1; }));
    monitor->stop();
    // Long enough for the delayed answer and for the receiver request that follows it.
    spinFor(500ms);
    // The readout finishes (its receiver request included) but reaches no one, and no cycle follows.
    EXPECT_TRUE(run.readouts.empty());
    EXPECT_EQ(board.requestCount("/api/tx/status"), 1);
}
