// The board control client against the fake board over real loopback sockets.
#include "dvb/dvb_client.h"
#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

namespace {

// Drives the control client one call at a time against a scripted board on a loopback socket, then
// compares the result, the thrown error or the request the board recorded. The fixture first makes
// the board listen and connects, because later calls take the device that connect() returned. A
// reply set with script() stays in force for its path until replaced, while replies given to
// scriptOnce() are used up in order. Errors are caught by failureOf, so a test can check both
// their type and their exact text. The 64-character token below is used wherever pairing or
// redaction is tested.
const std::string kToken(64, 'a');

// Short limits keep the tests with a silent board quick. Limits not set here keep the client's own
// values, so a test about the heartbeat or receiver status limit sets that one itself.
DvbClientOptions quickOptions() {
    DvbClientOptions o;
    o.connectLimit = 1s;
    o.headLimit = 1s;
    o.bodyLimit = 1s;
    o.lookupLimit = 200ms;
    // A 20 ms pause inside a 300 ms limit leaves room for about fifteen polls, well above the two
    // that the last-session test asks for.
    o.lastSessionPoll = 20ms;
    o.lastSessionLimit = 300ms;
    return o;
}

// Runs the task to its end and hands back the expected exception as a value, so it can be examined
// after the handler is gone. E has to be named by the caller; T follows from the task. Any other
// ending leaves by an exception, since there is no E to return.
template <typename E, typename T>
E failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const E& e) {
        // This handler must stand before the one for std::exception, which would otherwise catch
        // an E derived from it and report it as the wrong error.
        return e;
    } catch (const std::exception& e) {
        // The failure is recorded with the text of the real error before the rethrow, so the
        // report tells what came instead of E.
        ADD_FAILURE() << "other error: " << describeError(e);
        throw;
    }
    // Reached only when the task ended without throwing. The throw that follows stops the test, as
    // checks on a missing error would mean nothing.
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

class DvbClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // board that isn't listening.
        ASSERT_TRUE(board.listen(fake::loopbackForTest()));
        // This leaves a /device.json request in the board's record, which a test has to clear
        // before it can claim that nothing was sent.
        device = runTask(client.connect(board.descriptionUrl()));
    }

    // The board is declared before the client, so it is destroyed after it and outlives the client
    // that talks to it.
    FakeBoard board;
    DvbClient client{quickOptions()};
    // Optional because a device exists only once connect() has succeeded; the tests dereference it
    // without a check, relying on SetUp.
    std::optional<DvbDevice> device;
};

}  // namespace

// Makes no call of its own: both the device and the recorded GET come from the connect in SetUp.
TEST_F(DvbClientTest, ConnectReadsTheDescription) {
    EXPECT_EQ(device->host(), board.host().toStdString());
    EXPECT_EQ(device->uuid(), board.identity.uuid);
    EXPECT_EQ(device->txApiBase(), board.url("/api/tx/"));
    EXPECT_TRUE(device->isPluto());
    EXPECT_EQ(board.requests("/device.json").at(0).method, "GET");
}

TEST_F(DvbClientTest, ConnectRefusesBadAddressesBeforeAnyRequest) {
    // Drops the request made by SetUp, so that an empty record at the end can only mean that these
    // addresses sent nothing.
    board.clearRequests();
    const QString base = QStringLiteral("%1:%2").arg(board.host()).arg(board.port());
    // Each address departs from the accepted form in one way: scheme, trailing slash, path, query,
    // fragment or user name. The host and port are those of the listening board, so a plain http
    // request that did go out would be recorded.
    for (const QString& text : {QStringLiteral("https://%1/device.json"), QStringLiteral("http://%1/device.json/"),
                                QStringLiteral("http://%1/other.json"), QStringLiteral("http://%1/device.json?x=1"),
                                QStringLiteral("http://%1/device.json#f"), QStringLiteral("http://user@%1/device.json"),
                                QStringLiteral("rtmp://%1/device.json")}) {
        const auto e = failureOf<FormatError>(client.connect(QUrl(text.arg(base))));
        EXPECT_EQ(e.message(), "Enter a valid DVB board address.") << text.toStdString();
    }
    EXPECT_TRUE(board.requests().empty());
}

TEST_F(DvbClientTest, ConnectChecksTheReportedAddress) {
    // A board that claims another address than the one contacted (an address, so the lookup gives itself).
    board.identity.ip = "127.0.0.254";
    // The URLs must move along with the reported address. If they kept the old host, the RTMP URL
    // rule would refuse the description with its own message, and the address check would not be
    // what is tested.
    board.identity.urlHost = "127.0.0.254";
    DvbClientOptions options = quickOptions();
    std::vector<QString> looked;
    // The resolver notes what it was asked and gives the same address back. The host is taken by
    // value, so the coroutine owns its copy for as long as it runs.
    options.resolver = [&](QString host) -> QCoro::Task<std::vector<QHostAddress>> {
        looked.push_back(host);
        co_return std::vector<QHostAddress>{QHostAddress(host)};
    };
    DvbClient checking(options);
    EXPECT_EQ(failureOf<FormatError>(checking.connect(board.descriptionUrl())).message(),
              "The DVB board address does not match the connected device.");
    // One lookup, and for the contacted host, not for the address the board claims. The assertion
    // also guards the index below.
    ASSERT_EQ(looked.size(), 1u);
    EXPECT_EQ(looked[0], board.host());

    // Every description rule reaches the caller.
    board.identity = fake::Identity{};
    // Now only the URLs name another host, so the refusal comes from the description rules and not
    // from the address comparison.
    board.identity.urlHost = "127.0.0.254";
    EXPECT_EQ(failureOf<FormatError>(checking.connect(board.descriptionUrl())).message(),
              "The DVB board returned an invalid RTMP ingest URL.");
    // The URL host is still the wrong one here, so getting the UUID message shows that the UUID is
    // checked before the RTMP URL.
    Json broken = board.description();
    broken["uuid"] = "nope";
    board.script("/device.json", Reply::json(200, broken));
    EXPECT_EQ(failureOf<FormatError>(checking.connect(board.descriptionUrl())).message(),
              "The DVB board returned an invalid UUID.");
}

TEST(DvbClientNames, BoardNamedByHostNameMustResolveToItsAddress) {
    // "localhost" is answered from the hosts file; the address check goes through the injected resolver.
    FakeBoard board;
    ASSERT_TRUE(board.listen(QHostAddress::LocalHost));
    QUrl url = board.descriptionUrl();
    url.setHost("localhost");

    struct Case {
        const char* name;
        std::function<QCoro::Task<std::vector<QHostAddress>>(QString)> resolver;
        bool accepted;
    };
    // Declared before the cases because one resolver keeps a reference to it.
    telvor::testing::Stall stall;
    const std::vector<Case> cases = {
        {"resolves to it",
         [](QString) -> QCoro::Task<std::vector<QHostAddress>> {
             // The matching address comes second, so one match anywhere in the answer is enough.
             co_return std::vector<QHostAddress>{QHostAddress("127.0.0.9"), QHostAddress("127.0.0.1")};
         },
         true},
        {"resolves elsewhere",
         [](QString) -> QCoro::Task<std::vector<QHostAddress>> {
             co_return std::vector<QHostAddress>{QHostAddress("127.0.0.9")};
         },
         false},
        {"lookup fails",
         [](QString) -> QCoro::Task<std::vector<QHostAddress>> {
             // The co_return after the throw makes this lambda a coroutine. The exception is
             // therefore kept in the task and appears when the client awaits it, not at the moment
             // the resolver is called.
             throw SocketError("no such host");
             co_return std::vector<QHostAddress>{};
         },
         false},
        {"lookup too slow",
         [&stall](QString) -> QCoro::Task<std::vector<QHostAddress>> {
             // Nothing in this test releases the stall, so the client's 200 ms lookup limit has to
             // end the wait.
             co_await stall.wait();
             co_return std::vector<QHostAddress>{QHostAddress("127.0.0.1")};
         },
         false},
    };
    for (const auto& c : cases) {
        DvbClientOptions options = quickOptions();
        options.resolver = c.resolver;
        // The resolver is part of the options given at construction, hence a new client for each
        // case.
        DvbClient client(options);
        if (c.accepted) {
            // The device carries the board's numeric address even though the URL named it
            // "localhost".
            EXPECT_EQ(runTask(client.connect(url)).host(), "127.0.0.1") << c.name;
        } else {
            // A failed or overdue lookup gives the same error as a wrong address: the SocketError
            // thrown by the resolver does not reach the caller.
            EXPECT_EQ(failureOf<FormatError>(client.connect(url)).message(),
                      "The DVB board address does not match the connected device.")
                << c.name;
        }
    }
}

TEST_F(DvbClientTest, RefusalsCarryStatusMessageAndAuthFlag) {
    std::vector<std::string> hooked;
    client.setOnAuthLost([&](const std::string& host) { hooked.push_back(host); });
    struct Case {
        const char* name;
        Reply reply;
        int status;
        std::string message;
        bool auth;
    };
    // Pairing counts as lost only for a 401 whose auth_required is the boolean true; the text
    // "true" does not count. The board's own error text replaces the general one, except for a
    // 403, which has a fixed message. A redirect is reported as a refusal with its own status.
    const std::vector<Case> cases = {
        {"401 auth", Reply::json(401, {{"auth_required", true}}), 401, "Pair this app with the DVB board in Settings.",
         true},
        {"401 auth with error", Reply::json(401, {{"auth_required", true}, {"error", "revoked"}}), 401, "revoked",
         true},
        {"401 without flag", Reply::json(401, Json::object()), 401, "DVB board request failed.", false},
        {"401 flag not a boolean", Reply::json(401, {{"auth_required", "true"}}), 401, "DVB board request failed.",
         false},
        {"403 with error", Reply::json(403, {{"error", "go away"}}), 403, "Not allowed by the DVB board.", false},
        {"500 empty", Reply::text(500, "", "application/json"), 500, "DVB board request failed.", false},
        {"404 empty error", Reply::json(404, {{"error", ""}}), 404, "", false},
        {"302 not followed", Reply::redirect("http://127.0.0.1:1/elsewhere"), 302, "DVB board request failed.", false},
    };
    for (const auto& c : cases) {
        // Emptied per case, so the count below belongs to this refusal alone.
        hooked.clear();
        board.script("/api/tx/stop", c.reply);
        const auto e = failureOf<DvbApiException>(client.stopTx(*device));
        EXPECT_EQ(e.statusCode(), c.status) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
        EXPECT_EQ(e.authRequired(), c.auth) << c.name;
        // The hook runs from a later turn of the loop, after the refusal has reached the caller.
        spinFor(20ms);
        // Exactly one notice per lost pairing and none for other refusals, even another 401.
        EXPECT_EQ(hooked.size(), c.auth ? 1u : 0u) << c.name;
        if (c.auth) {
            EXPECT_EQ(hooked.at(0), board.host().toStdString());
        }
    }
    EXPECT_EQ(board.requestCount("/elsewhere"), 0);
}

TEST_F(DvbClientTest, UnreadableRepliesAreFormatErrors) {
    struct Case {
        const char* name;
        Reply reply;
        std::string message;
    };
    // An HTML page sent with status 500 gives the JSON error and not a DvbApiException, so an
    // unreadable body outweighs the status. The cap is 1 << 20 = 1048576 bytes, and the last case
    // is one byte over it.
    const std::vector<Case> cases = {
        {"HTML error page", Reply::text(500, "<html>oops</html>", "text/html"), "The DVB board returned invalid JSON."},
        {"array", Reply::json(200, Json::array({1, 2})), "The DVB board returned invalid JSON."},
        {"not UTF-8", Reply::text(200, "{\"a\":\"\xff\"}", "application/json"),
         "The DVB board returned text that is not UTF-8."},
        {"over the cap", Reply::sized((1 << 20) + 1), "The DVB board reply is too large."},
    };
    for (const auto& c : cases) {
        board.script("/api/tx/status", c.reply);
        EXPECT_EQ(failureOf<FormatError>(client.txStatus(*device)).message(), c.message) << c.name;
    }
    // Exactly 1048576 bytes is still accepted, so the cap itself is an allowed size.
    board.script("/api/tx/status", Reply::sized(1 << 20));
    EXPECT_NO_THROW(runTask(client.txStatus(*device)));
}

TEST_F(DvbClientTest, TokensGoToTheirHostOnly) {
    // The host is stored in a tidied form: given here with blanks around it and in upper case, it
    // must still be found for requests to the plain host.
    client.setToken("  " + board.host().toUpper().toStdString() + " ", kToken);
    board.requireToken = true;
    board.tokens.insert(kToken);
    runTask(client.txHeartbeat(*device));
    EXPECT_EQ(board.requests("/api/tx/heartbeat").back().header("authorization").value_or(""),
              QByteArray::fromStdString("Bearer " + kToken));
    EXPECT_EQ(client.authHeaders(board.url("/rx/stream.ts")).at("authorization"), "Bearer " + kToken);
    // Another host gets no header at all, although a token is stored. This keeps one board's token
    // from being sent to a different one.
    EXPECT_TRUE(client.authHeaders(QUrl("http://127.0.0.1/x")).empty());

    client.setToken(board.host().toStdString(), "");
    EXPECT_TRUE(client.authHeaders(board.url("/")).empty());
    const auto e = failureOf<DvbApiException>(client.txHeartbeat(*device));
    EXPECT_TRUE(e.authRequired());
    // Once the token is removed the header is left out entirely, and not sent with an empty value.
    EXPECT_FALSE(board.requests("/api/tx/heartbeat").back().header("authorization").has_value());
}

TEST_F(DvbClientTest, BoardEchoingTheTokenDoesNotGetItIntoTheMessage) {
    client.setToken(board.host().toStdString(), kToken);
    // The board's error text is shown to the caller as it came, so a token inside it would be
    // shown too unless the client took it out.
    board.script("/api/tx/inhibit", Reply::json(400, {{"error", "bad token " + kToken}}));
    const auto e = failureOf<DvbApiException>(client.setInhibit(*device, true));
    EXPECT_EQ(e.message(), "bad token [redacted]");
}

// Every call, every way a board refuses it (a status outside 2xx, or "ok": false inside a 200 where the call
// reads it): a board that echoes the token has it taken out of the refusal the screen and the log show.
TEST_F(DvbClientTest, NoRefusalOfAnyCallCarriesTheToken) {
    client.setToken(board.host().toStdString(), kToken);
    // The words on both sides of the token let the exact comparison below prove that the token
    // alone is cut and the rest of the text stays.
    const std::string echo = "busy " + kToken + " again";
    struct Call {
        const char* name;
        QByteArray path;
        bool readsOk;  // the call reads "ok" in a 2xx reply
        std::function<QCoro::Task<>()> run;
    };
    // The lambdas hold their own copy of the device and a reference to the client. They are
    // coroutines whose captures live in the lambda object, and the vector keeps those objects
    // until the loops are done.
    const DvbDevice d = *device;
    DvbClient& c = client;
    // Six of the ten calls read "ok". The refusal by "ok" is skipped for the other four, which
    // leaves 10 * 4 - 4 = 36 combinations.
    const std::vector<Call> calls = {
        {"start", "/api/tx/start", true,
         [&c, d]() -> QCoro::Task<> { co_await c.startTx(d, "PA3XYZ", DvbTxConfig(), false, -10, 0); }},
        {"stop", "/api/tx/stop", false, [&c, d]() -> QCoro::Task<> { co_await c.stopTx(d); }},
        {"heartbeat", "/api/tx/heartbeat", true, [&c, d]() -> QCoro::Task<> { co_await c.txHeartbeat(d); }},
        {"inhibit", "/api/tx/inhibit", false, [&c, d]() -> QCoro::Task<> { co_await c.setInhibit(d, true); }},
        {"time-out read", "/api/admin/tx_rf", true, [&c, d]() -> QCoro::Task<> { co_await c.txTimeout(d); }},
        {"time-out set", "/api/admin/tx_rf", true, [&c, d]() -> QCoro::Task<> { co_await c.setTxTimeout(d, 300); }},
        {"transmitter status", "/api/tx/status", false, [&c, d]() -> QCoro::Task<> { co_await c.txStatus(d); }},
        {"receiver status", "/rx/api/status", false, [&c, d]() -> QCoro::Task<> { co_await c.rxStatus(d); }},
        {"tuning", "/rx/api/config", true,
         [&c, d]() -> QCoro::Task<> { co_await c.tuneRx(d, std::nullopt, 8.0, 1255.0); }},
        {"port", "/rx/api/config", true, [&c, d]() -> QCoro::Task<> { co_await c.setRxPort(d, 2); }},
    };
    struct Refusal {
        const char* name;
        Reply reply;
        int status;
        bool okOnly;  // a refusal only for calls that read "ok"
    };
    const std::vector<Refusal> refusals = {
        {"200 ok false", Reply::json(200, {{"ok", false}, {"error", echo}}), 200, true},
        {"400", Reply::json(400, {{"error", echo}}), 400, false},
        {"409", Reply::json(409, {{"ok", false}, {"error", echo}}), 409, false},
        {"500", Reply::json(500, {{"error", echo}}), 500, false},
    };
    for (const Call& call : calls) {
        for (const Refusal& refusal : refusals) {
            if (refusal.okOnly && !call.readsOk) continue;
            // One use per reply, so nothing is left over for the next combination. Tuning first
            // reads the receiver status, which is not scripted here; it asks for 1255 MHz while
            // the board reports 437 MHz, so the configuration is really posted and can be refused.
            board.scriptOnce(call.path, refusal.reply);
            const auto e = failureOf<DvbApiException>(call.run());
            EXPECT_EQ(e.statusCode(), refusal.status) << call.name << ", " << refusal.name;
            EXPECT_EQ(e.message(), "busy [redacted] again") << call.name << ", " << refusal.name;
            // what() is checked apart from message(), because code that catches a plain
            // std::exception sees only the former.
            EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos) << call.name << ", " << refusal.name;
        }
    }
}

TEST_F(DvbClientTest, TokenClearedByTheAuthLostHookIsStillRedacted) {
    client.setToken(board.host().toStdString(), kToken);
    // The hook takes away the very token that the refusal text contains. Redaction must therefore
    // not depend on the token still being stored when the text is read.
    client.setOnAuthLost([this](const std::string& host) { client.setToken(host, ""); });
    board.script("/api/tx/inhibit", Reply::json(401, {{"auth_required", true}, {"error", "revoked " + kToken}}));
    const auto e = failureOf<DvbApiException>(client.setInhibit(*device, true));
    EXPECT_TRUE(e.authRequired());
    EXPECT_EQ(e.message().find(kToken), std::string::npos);
    EXPECT_EQ(e.message(), "revoked [redacted]");
    // The hook runs in a later turn of the loop than the refusal, so the removal has to be waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return client.authHeaders(board.url("/")).empty(); }));
}

TEST_F(DvbClientTest, TransmitterCallsSendTheirBodies) {
    // The two power settings lie outside their ranges on purpose; the body sent must match
    // startBody, which limits them.
    runTask(client.startTx(*device, "PA3XYZ", DvbTxConfig(), true, -95, 25));
    const auto start = board.requests("/api/tx/start").at(0);
    EXPECT_EQ(start.method, "POST");
    EXPECT_EQ(start.header("content-type").value_or(""), "application/json; charset=utf-8");
    EXPECT_EQ(start.body.toStdString(), DvbClient::startBody("PA3XYZ", DvbTxConfig(), true, -95, 25).dump());
    EXPECT_TRUE(board.tx.onAir);

    runTask(client.setInhibit(*device, false));
    EXPECT_EQ(board.requests("/api/tx/inhibit").at(0).body, "{\"inhibit\":false}");
    runTask(client.stopTx(*device));
    // Stopping still sends a JSON object, though it has nothing to say.
    EXPECT_EQ(board.requests("/api/tx/stop").at(0).body, "{}");
    EXPECT_FALSE(board.tx.onAir);

    const DvbTxStatus status = runTask(client.txStatus(*device));
    EXPECT_FALSE(status.onAir);
    ASSERT_TRUE(status.session.has_value());
    EXPECT_TRUE(status.session->valid);
}

TEST_F(DvbClientTest, AStartAnsweredWithOkFalseIsARefusal) {
    // When a 200 refuses without usable text, the call supplies its own sentence. The status in
    // the error stays 200, so callers can't tell a refusal from the status alone.
    for (const Json& refusal : {Json{{"ok", false}, {"error", ""}}, Json{{"ok", false}}}) {
        board.script("/api/tx/start", Reply::json(200, refusal));
        const auto e = failureOf<DvbApiException>(client.startTx(*device, "PA3XYZ", DvbTxConfig(), true, -10, 0));
        EXPECT_EQ(e.message(), "The DVB board refused to start transmitting.");
        EXPECT_EQ(e.statusCode(), 200);
        EXPECT_FALSE(e.authRequired());
    }
    board.script("/api/tx/start", Reply::json(200, {{"ok", false}, {"error", "Transmitter busy"}}));
    EXPECT_EQ(failureOf<DvbApiException>(client.startTx(*device, "PA3XYZ", DvbTxConfig(), true, -10, 0)).message(),
              "Transmitter busy");
    // Only the value false refuses: a reply without "ok", or with another value, is an acceptance.
    for (const Json& accepted : {Json::object(), Json{{"ok", true}}, Json{{"ok", "false"}}}) {
        board.script("/api/tx/start", Reply::json(200, accepted));
        EXPECT_NO_THROW(runTask(client.startTx(*device, "PA3XYZ", DvbTxConfig(), true, -10, 0)));
    }
}

TEST_F(DvbClientTest, HeartbeatRefusalsAndTimeLimit) {
    runTask(client.txHeartbeat(*device));
    EXPECT_EQ(board.tx.heartbeats, 1);
    for (const Json& refusal : {Json{{"ok", false}, {"error", ""}}, Json{{"ok", false}}}) {
        board.script("/api/tx/heartbeat", Reply::json(200, refusal));
        const auto e = failureOf<DvbApiException>(client.txHeartbeat(*device));
        EXPECT_EQ(e.message(), "The DVB board rejected the heartbeat.");
        EXPECT_EQ(e.statusCode(), 200);
    }
    board.script("/api/tx/heartbeat", Reply::json(200, {{"ok", false}, {"error", "not keyed"}}));
    EXPECT_EQ(failureOf<DvbApiException>(client.txHeartbeat(*device)).message(), "not keyed");
    board.script("/api/tx/heartbeat", Reply::json(200, {{"ok", true}}));
    EXPECT_NO_THROW(runTask(client.txHeartbeat(*device)));

    // The whole heartbeat is limited, shorter than the head limit.
    DvbClientOptions options = quickOptions();
    // The head limit is raised to 5 s so that the 150 ms heartbeat limit must act first. The phase
    // checked below tells which one did: total, not head.
    options.headLimit = 5s;
    options.heartbeatLimit = 150ms;
    DvbClient limited(options);
    board.script("/api/tx/heartbeat", Reply::never());
    // The device came from the fixture's client, which works because a device is not tied to the
    // client that made it.
    const auto e = failureOf<HttpError>(limited.txHeartbeat(*device));
    EXPECT_EQ(e.kind(), HttpFailure::timeout);
    EXPECT_EQ(e.phase(), HttpPhase::total);
}

TEST_F(DvbClientTest, TimeOutTimer) {
    runTask(client.setTxTimeout(*device, 300));
    EXPECT_EQ(board.requests("/api/admin/tx_rf").at(0).body, "{\"max_tx_sec\":300}");
    EXPECT_EQ(runTask(client.txTimeout(*device)), 300);

    // Fractions are cut off, not rounded: 299.7 gives 299. A number beyond int, such as 1e300,
    // becomes the largest int, since converting it directly would be undefined.
    board.script("/api/admin/tx_rf", Reply::json(200, {{"max_tx_sec", 299.7}}));
    EXPECT_EQ(runTask(client.txTimeout(*device)), 299);
    board.script("/api/admin/tx_rf", Reply::json(200, {{"max_tx_sec", 1e300}}));
    EXPECT_EQ(runTask(client.txTimeout(*device)), std::numeric_limits<int>::max());
    // An "ok" of false wins even with a usable number beside it; a number sent as text or a
    // missing one is refused in the same way.
    for (const Json& bad : {Json{{"ok", false}, {"max_tx_sec", 10}}, Json{{"max_tx_sec", "10"}}, Json::object()}) {
        board.script("/api/admin/tx_rf", Reply::json(200, bad));
        EXPECT_EQ(failureOf<DvbApiException>(client.txTimeout(*device)).message(),
                  "The DVB board did not report its time-out timer.");
    }
}

TEST_F(DvbClientTest, LastSessionWaitsForTheCompletedOne) {
    // Active twice, then completed.
    Json active{{"on_air", true}, {"session", {{"valid", true}, {"active", true}}}};
    // The three replies are used in order. An active session and an unreadable error page both
    // lead to another poll, and the third reply ends it: a valid session without "active" counts
    // as completed. Hence three requests.
    board.scriptOnce("/api/tx/status", Reply::json(200, active));
    board.scriptOnce("/api/tx/status", Reply::text(500, "<html>", "text/html"));
    board.scriptOnce("/api/tx/status", Reply::json(200, {{"session", {{"valid", true}, {"duration_s", 12.5}}}}));
    // The function passed in tells whether the answer has become stale; returning true gives up
    // the wait.
    const auto session = runTask(client.lastSession(*device, [] { return false; }));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->durationS, 12.5);
    EXPECT_EQ(board.requestCount("/api/tx/status"), 3);

    // No session at all: at once.
    board.clearRequests();
    board.script("/api/tx/status", Reply::json(200, Json::object()));
    EXPECT_FALSE(runTask(client.lastSession(*device, [] { return false; })).has_value());
    EXPECT_EQ(board.requestCount("/api/tx/status"), 1);

    // Still active when the limit passes: nothing, after a few attempts.
    board.clearRequests();
    board.script("/api/tx/status", Reply::json(200, active));
    EXPECT_FALSE(runTask(client.lastSession(*device, [] { return false; })).has_value());
    EXPECT_GE(board.requestCount("/api/tx/status"), 2);

    // A stale answer is not even asked for.
    board.clearRequests();
    // Staleness is checked before the first request too, so the board sees none.
    EXPECT_FALSE(runTask(client.lastSession(*device, [] { return true; })).has_value());
    EXPECT_EQ(board.requestCount("/api/tx/status"), 0);
}

TEST_F(DvbClientTest, LastSessionEndsWhenTheClientCloses) {
    // A limit far beyond the wait below: only the close can end the polling in time.
    DvbClientOptions options = quickOptions();
    options.lastSessionPoll = 50ms;
    options.lastSessionLimit = std::chrono::minutes(10);
    DvbClient polling(options);
    board.script("/api/tx/status", Reply::json(200, {{"session", {{"valid", true}, {"active", true}}}}));
    // The outer optional tells that the call has returned, the inner one whether it returned a
    // session.
    std::optional<std::optional<DvbTxSession>> result;
    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must outlive it.
    auto body = [&]() -> QCoro::Task<> { result = co_await polling.lastSession(*device, [] { return false; }); };
    auto waiting = body();
    // The task began running when it was called. Two requests show that it is past the first
    // attempt and really polling when the close comes.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") >= 2; }));
    runTask(polling.close());
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    // Closing ends the polling with an empty result. Had it thrown, result would never have been
    // set and the wait above would fail.
    EXPECT_FALSE(result->has_value());
}

TEST_F(DvbClientTest, ReceiverStatusAndTuning) {
    const DvbRxStatus status = runTask(client.rxStatus(*device));
    EXPECT_EQ(status.freqHz(), std::optional<std::int64_t>(437000000));

    // Already there: no configuration posted.
    EXPECT_FALSE(runTask(client.tuneRx(*device, std::nullopt, 2.0, 437.0)));
    EXPECT_EQ(board.requestCount("/rx/api/config"), 0);
    // Another port, then another channel.
    EXPECT_TRUE(runTask(client.tuneRx(*device, 2, 2.0, 437.0)));
    EXPECT_EQ(board.rxConfigs.back()["rf_port"], 2);
    // Port 2 comes from the previous call: the configuration starts from the board's current
    // status and changes only what was asked.
    EXPECT_TRUE(runTask(client.tuneRx(*device, std::nullopt, 8.0, 1255.0)));
    EXPECT_EQ(
        board.rxConfigs.back().dump(),
        R"({"freq_mhz":1255.0,"bw_mhz":8,"fec_rate":"2/3","gi_sel":0,"rf_port":2,"gain_mode":"auto","gain_db":40})");

    // The bandwidth is derived from the sample rate, 6857143 * 7 / 8 = about 6 MHz, so changing
    // the port must post 6 to keep the tuning.
    board.rxStatus["fs_hz"] = 6857143;
    runTask(client.setRxPort(*device, 1));
    EXPECT_EQ(board.rxConfigs.back()["bw_mhz"], 6);
    EXPECT_EQ(board.rxConfigs.back()["rf_port"], 1);

    board.script("/rx/api/config", Reply::json(200, {{"ok", false}}));
    EXPECT_EQ(failureOf<DvbApiException>(client.tuneRx(*device, std::nullopt, 2.0, 435.0)).message(),
              "The DVB board did not tune the receiver.");
    EXPECT_EQ(failureOf<DvbApiException>(client.setRxPort(*device, 2)).message(),
              "The DVB board did not change the receive port.");
    EXPECT_THROW(runTask(client.setRxPort(*device, 3)), ArgumentError);

    // The frequency differs, so a configuration is needed, but the status lacks the other settings
    // to carry over. The call fails instead of inventing them.
    board.rxStatus = Json{{"freq_hz", 437000000}};
    EXPECT_EQ(failureOf<FormatError>(client.tuneRx(*device, std::nullopt, 2.0, 435.0)).message(),
              "The DVB board did not report its receive settings.");
}

TEST_F(DvbClientTest, ReceiverStatusReadIsLimited) {
    DvbClientOptions options = quickOptions();
    // Set below the 1 s head limit of quickOptions, as the board will never answer.
    options.rxStatusLimit = 150ms;
    DvbClient limited(options);
    board.script("/rx/api/status", Reply::never());
    EXPECT_EQ(failureOf<HttpError>(limited.rxStatus(*device)).kind(), HttpFailure::timeout);
}

TEST_F(DvbClientTest, CloseEndsRequestsInFlight) {
    board.script("/api/tx/status", Reply::never());
    std::optional<std::string> closed;
    auto body = [&]() -> QCoro::Task<> {
        // The error is thrown at the co_await, so it has to be caught inside the coroutine to be
        // noted.
        try {
            co_await client.txStatus(*device);
        } catch (const ClosedError& e) {
            closed = e.message();
        }
    };
    auto waiting = body();
    // The request must have reached the board before the close, or the test would not cover one in
    // flight.
    ASSERT_TRUE(waitUntil([&] { return board.requestCount("/api/tx/status") == 1; }));
    runTask(client.close());
    ASSERT_TRUE(waitUntil([&] { return closed.has_value(); }));
    EXPECT_EQ(*closed, "The DVB board client was closed.");
    EXPECT_TRUE(client.isClosed());
    // A closed client stays closed: new calls fail with the same error type as the one that was
    // interrupted.
    EXPECT_THROW(runTask(client.stopTx(*device)), ClosedError);
}
