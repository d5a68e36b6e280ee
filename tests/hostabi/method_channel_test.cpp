// Method channels: queued delivery on the main thread, the three kinds of answer, malformed bytes, and
// the same glue across the C ABI between a host bridge and an application bridge.
#include "hostabi/abi_bridge.h"
#include "hostabi/method_channel.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QThread>

#include <optional>
#include <thread>

using namespace telvor;
using namespace telvor::testing;

namespace {

const std::string diagnostics = "net.velmar.zaviredud/windows_diagnostics";

// Answers "version" with a map, "fail" with an error, "later" from a worker thread, anything else not
// implemented.
void installDiagnosticsHandler(BinaryMessenger& side, std::vector<MethodCall>* seen = nullptr) {
    MethodChannel(side, diagnostics).setMethodCallHandler([seen](const MethodCall& call, MethodReply reply) {
        if (seen) seen->push_back(call);
        if (call.method == "version") {
            reply(MethodResult::success(MethodValue::map({{"major", std::int64_t{6}}, {"kernel", "Linux 6.1"}})));
        } else if (call.method == "fail") {
            reply(MethodResult::error("io", "could not read", call.arguments));
        } else if (call.method == "later") {
            std::thread([reply] {
                QThread::msleep(20);
                reply(MethodResult::success("from a worker"));
                reply(MethodResult::success("second answer is ignored"));
            }).detach();
        } else {
            reply(MethodResult::notImplemented());
        }
    });
}

// Connects a host bridge and an application bridge the way the host connects app.so.
struct BridgedPair {
    HostAbiBridge host{{"--a", "ü"}, false, nullptr, {}};
    std::unique_ptr<AppAbiBridge> app;
    int shutdowns = 0;
    BridgedPair() {
        app = std::make_unique<AppAbiBridge>(host.hostApi(), host.appApi());
        app->setShutdownHandler([this] { ++shutdowns; });
    }
};

}  // namespace

TEST(MethodChannel, AnswersSuccessErrorAndNotImplemented) {
    InProcessMessenger link;
    std::vector<MethodCall> seen;
    installDiagnosticsHandler(link.host(), &seen);
    MethodChannel client(link.app(), diagnostics);

    const MethodResult version = runTask(client.call("version"));
    ASSERT_TRUE(version.isSuccess());
    EXPECT_EQ(*version.value().find("major")->asInt64(), 6);

    const MethodResult failed = runTask(client.call("fail", MethodValue::map({{"why", std::int32_t{3}}})));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().code, "io");
    EXPECT_EQ(failed.error().message, "could not read");
    EXPECT_EQ(*failed.error().details.find("why")->asInt32(), 3);

    EXPECT_TRUE(runTask(client.call("reboot")).isNotImplemented());
    // No handler on a channel at all reads the same way.
    EXPECT_TRUE(runTask(MethodChannel(link.app(), "nobody/listens").call("version")).isNotImplemented());

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].method, "fail");
}

TEST(MethodChannel, DeliversQueuedOnTheMainThread) {
    InProcessMessenger link;
    bool handled = false;
    Qt::HANDLE handlerThread = nullptr;
    MethodChannel(link.host(), diagnostics).setMethodCallHandler([&](const MethodCall&, MethodReply reply) {
        handled = true;
        handlerThread = QThread::currentThreadId();
        reply(MethodResult::success());
    });
    installDiagnosticsHandler(link.app());
    bool answered = false;
    MethodChannel(link.app(), diagnostics).invokeMethod("x", {}, [&](MethodResult) { answered = true; });
    EXPECT_FALSE(handled) << "a send must not run the handler before it returns";
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_EQ(handlerThread, QThread::currentThreadId());

    // An answer given on a worker thread arrives on the main thread, once.
    installDiagnosticsHandler(link.host());
    int answers = 0;
    Qt::HANDLE answerThread = nullptr;
    std::string value;
    MethodChannel(link.app(), diagnostics).invokeMethod("later", {}, [&](MethodResult r) {
        ++answers;
        answerThread = QThread::currentThreadId();
        value = *r.value().asString();
    });
    ASSERT_TRUE(waitUntil([&] { return answers > 0; }));
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(value, "from a worker");
    EXPECT_EQ(answerThread, QThread::currentThreadId());
}

TEST(MethodChannel, BothSidesCallEachOther) {
    InProcessMessenger link;
    std::vector<MethodCall> appSeen;
    // The application side answers the window lifecycle; the host side answers diagnostics.
    MethodChannel(link.app(), "net.velmar.zaviredud/window_lifecycle")
        .setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
            appSeen.push_back(call);
            reply(MethodResult::success());
        });
    installDiagnosticsHandler(link.host());
    MethodChannel(link.host(), "net.velmar.zaviredud/window_lifecycle").invokeMethod("closeRequested");
    EXPECT_TRUE(runTask(MethodChannel(link.app(), diagnostics).call("version")).isSuccess());
    ASSERT_TRUE(waitUntil([&] { return !appSeen.empty(); }));
    EXPECT_EQ(appSeen[0].method, "closeRequested");
    EXPECT_TRUE(appSeen[0].arguments.isNull());
}

TEST(MethodChannel, MalformedBytesGiveClearErrors) {
    InProcessMessenger link;
    // A host that answers with garbage.
    link.host().setMessageHandler(diagnostics, [](const QByteArray&, BinaryMessenger::BinaryReply reply) {
        reply(
            QByteArray("\x00\x07\x05"
                       "ab",
                       5));
    });
    MethodChannel client(link.app(), diagnostics);
    EXPECT_THROW(runTask(client.call("version")), MethodCodecError);
    std::optional<MethodResult> viaCallback;
    client.invokeMethod("version", {}, [&](MethodResult r) { viaCallback = r; });
    ASSERT_TRUE(waitUntil([&] { return viaCallback.has_value(); }));
    ASSERT_TRUE(viaCallback->isError());
    EXPECT_EQ(viaCallback->error().code, "malformed_reply");
    EXPECT_NE(viaCallback->error().message->find("truncated a string"), std::string::npos);

    // A call that does not decode never reaches the handler; the sender gets an error answer.
    bool handlerRan = false;
    MethodChannel(link.host(), diagnostics).setMethodCallHandler([&](const MethodCall&, MethodReply reply) {
        handlerRan = true;
        reply(MethodResult::success());
    });
    std::optional<QByteArray> raw;
    link.app().send(diagnostics, QByteArray("\x03", 1), [&](QByteArray r) { raw = r; });
    ASSERT_TRUE(waitUntil([&] { return raw.has_value(); }));
    EXPECT_FALSE(handlerRan);
    const MethodResult refused = decodeMethodResult(*raw);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.error().code, "malformed_call");
}

TEST(MethodChannel, HandlerFailureBecomesAnErrorAnswer) {
    InProcessMessenger link;
    MethodChannel(link.host(), diagnostics).setMethodCallHandler([](const MethodCall&, MethodReply) {
        throw std::runtime_error("no such file");
    });
    const MethodResult r = runTask(MethodChannel(link.app(), diagnostics).call("version"));
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.error().code, "handler_failed");
    EXPECT_EQ(r.error().message, "no such file");
}

TEST(MethodChannel, RemovedHandlerAndDestroyedEndpointDeliverNothing) {
    auto link = std::make_unique<InProcessMessenger>();
    installDiagnosticsHandler(link->host());
    MethodChannel(link->host(), diagnostics).setMethodCallHandler({});
    EXPECT_FALSE(link->host().hasMessageHandler(diagnostics));
    EXPECT_TRUE(runTask(MethodChannel(link->app(), diagnostics).call("version")).isNotImplemented());

    bool handled = false;
    bool answered = false;
    MethodChannel(link->host(), diagnostics).setMethodCallHandler([&](const MethodCall&, MethodReply reply) {
        handled = true;
        reply(MethodResult::success());
    });
    MethodChannel(link->app(), diagnostics).invokeMethod("version", {}, [&](MethodResult) { answered = true; });
    link.reset();  // both ends go before the queued message is handed over
    spinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(handled);
    EXPECT_FALSE(answered);
}

TEST(AbiBridge, CarriesChannelsBothWaysAcrossTheCAbi) {
    BridgedPair pair;
    ASSERT_TRUE(pair.app->valid());
    ASSERT_TRUE(pair.host.attach());
    EXPECT_EQ(pair.app->arguments(), (std::vector<std::string>{"--a", "ü"}));
    EXPECT_FALSE(pair.app->boardTaskManager());

    installDiagnosticsHandler(pair.host.messenger());
    const MethodResult version = runTask(MethodChannel(pair.app->messenger(), diagnostics).call("version"));
    ASSERT_TRUE(version.isSuccess());
    EXPECT_EQ(*version.value().find("kernel")->asString(), "Linux 6.1");
    EXPECT_TRUE(runTask(MethodChannel(pair.app->messenger(), diagnostics).call("hardware")).isNotImplemented());
    EXPECT_EQ(runTask(MethodChannel(pair.app->messenger(), diagnostics).call("later")).value(),
              MethodValue("from a worker"));

    std::vector<MethodCall> appSeen;
    MethodChannel(pair.app->messenger(), "net.velmar.zaviredud/window_lifecycle")
        .setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
            appSeen.push_back(call);
            reply(MethodResult::success(std::int32_t{1}));
        });
    const MethodResult closed =
        runTask(MethodChannel(pair.host.messenger(), "net.velmar.zaviredud/window_lifecycle").call("closeRequested"));
    EXPECT_EQ(closed.value(), MethodValue(std::int32_t{1}));
    ASSERT_EQ(appSeen.size(), 1u);

    // Shutdown runs once; afterwards the host sends nothing more to the application.
    pair.host.shutdownApplication();
    pair.host.shutdownApplication();
    EXPECT_EQ(pair.shutdowns, 1);
    EXPECT_TRUE(
        runTask(MethodChannel(pair.host.messenger(), "net.velmar.zaviredud/window_lifecycle").call("closeRequested"))
            .isNotImplemented());
    EXPECT_EQ(appSeen.size(), 1u);
}

// The host frees what it keeps for an answer only when the answer comes: a message the application still owes an
// answer when it goes is answered empty, once, which reads as not implemented. The handler let go of its answer,
// the answer was given but not yet carried back, or the message was not yet handed over.
TEST(AbiBridge, AMessageTheApplicationGoesAwayWithIsAnsweredEmpty) {
    enum class Left { heldByTheHandler, givenButNotCarried, notHandedOver };
    const std::string lifecycle = "net.velmar.zaviredud/window_lifecycle";
    for (const Left left : {Left::heldByTheHandler, Left::givenButNotCarried, Left::notHandedOver}) {
        SCOPED_TRACE(static_cast<int>(left));
        BridgedPair pair;
        ASSERT_TRUE(pair.host.attach());
        std::optional<MethodReply> held;
        MethodChannel(pair.app->messenger(), lifecycle).setMethodCallHandler([&](const MethodCall&, MethodReply reply) {
            held = std::move(reply);
        });
        std::vector<MethodResult> answers;
        MethodChannel(pair.host.messenger(), lifecycle).invokeMethod("closeRequested", {}, [&](MethodResult r) {
            answers.push_back(std::move(r));
        });
        if (left != Left::notHandedOver) {
            ASSERT_TRUE(waitUntil([&] { return held.has_value(); }));
        }
        if (left == Left::givenButNotCarried) (*held)(MethodResult::success());
        pair.app.reset();
        held.reset();
        ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
        spinFor(std::chrono::milliseconds(50));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].isNotImplemented());
    }
}

TEST(AbiBridge, RefusesAnotherAbiVersion) {
    HostAbiBridge host({}, true, nullptr, {});
    TelvorHostApi older = *host.hostApi();
    older.abi_version = TELVOR_HOST_ABI_VERSION - 1;
    TelvorAppApi app{};
    EXPECT_FALSE(AppAbiBridge(&older, &app).valid());
    EXPECT_FALSE(AppAbiBridge(nullptr, &app).valid());
    EXPECT_EQ(app.receive_message, nullptr);

    // An application table of another version is not attached.
    AppAbiBridge fine(host.hostApi(), host.appApi());
    EXPECT_TRUE(fine.boardTaskManager());
    host.appApi()->abi_version = TELVOR_HOST_ABI_VERSION + 1;
    EXPECT_FALSE(host.attach());
}
