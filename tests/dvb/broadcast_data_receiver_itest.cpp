#include "dvb/broadcast_data_receiver.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

#include "core/http_client.h"
#include "support/broadcast_data_fixtures.h"
#include "support/qt_test_helpers.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using Receiving = telvor::testing::BroadcastReception;
using telvor::testing::runTask;
using telvor::testing::spinFor;
using telvor::testing::waitUntil;

// A plain HTTP/1.1 peer on 127.0.0.1: each connection gets the next scripted answer.
struct StreamServer {
    struct Answer {
        int status = 200;
        QByteArray body;
        bool endStream = true;  // close after the body; otherwise keep the connection open
        bool silent = false;    // never answer
    };
    QTcpServer server;
    std::vector<Answer> answers;
    std::vector<QByteArray> requests;
    std::vector<QPointer<QTcpSocket>> open;

    StreamServer() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (auto* socket = server.nextPendingConnection()) {
                open.emplace_back(socket);
                auto head = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
                    *head += socket->readAll();
                    if (!head->contains("\r\n\r\n")) return;
                    const std::size_t n = requests.size();
                    requests.push_back(*head);
                    const Answer a = n < answers.size() ? answers[n] : Answer{404, {}, true, false};
                    if (a.silent) return;
                    QByteArray reply = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\n";
                    // Streams are chunked, so an ended one ends at its last chunk before the connection
                    // closes: the client's network stack may send a GET again by itself when a body that
                    // only the close delimits ends, and that would take the next scripted answer.
                    reply += a.status == 200
                                 ? "Content-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 : "Content-Length: 9\r\nConnection: close\r\n\r\nnot found";
                    if (a.status == 200 && !a.body.isEmpty())
                        reply += QByteArray::number(a.body.size(), 16) + "\r\n" + a.body + "\r\n";
                    if (a.status == 200 && a.endStream) reply += "0\r\n\r\n";
                    socket->write(reply);
                    if (a.endStream) socket->disconnectFromHost();
                });
            }
        });
    }
    QUrl uri() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/stream.ts").arg(server.serverPort())); }
};

QByteArray streamOf(const BroadcastMessage& m) {
    QByteArray out;
    int cc = 0;
    for (const auto& s : m.sections()) out += broadcastDataPacket(s, cc++);
    return out;
}

TEST(BroadcastDataReceiver, DeliversTheMessageThenRetriesWhenTheStreamEnds) {
    StreamServer server;
    const BroadcastMessage message(std::string(300, 'r'), std::nullopt);
    server.answers = {{200, streamOf(message), true, false}, {200, streamOf(message), false, false}};
    Receiving r;
    runTask(r.receiver.start(server.uri(), {{"Authorization", "Bearer token-1"}}));
    ASSERT_TRUE(waitUntil([&] { return !r.errors.empty(); }));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], message);
    EXPECT_EQ(r.errors[0], "Broadcast data stream ended.");
    EXPECT_TRUE(server.requests[0].startsWith("GET /stream.ts HTTP/1.1\r\n"));
    EXPECT_TRUE(server.requests[0].contains("Authorization: Bearer token-1\r\n"));
    // The retry asks again with the same headers; the repeated carousel is not delivered twice.
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 2 && r.receiver.isStreaming(); }));
    EXPECT_TRUE(server.requests[1].contains("Authorization: Bearer token-1\r\n"));
    spinFor(50ms);
    EXPECT_EQ(r.messages.size(), 1u);
    runTask(r.receiver.close());
    EXPECT_FALSE(r.receiver.isStreaming());
    spinFor(300ms);
    EXPECT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(r.errors.size(), 1u);
}

// The flow callback tells that stream bytes reach the decoder: once per request that brings any, never for a
// refusal or a stream that ends before its first byte.
TEST(BroadcastDataReceiver, TellsOncePerRequestThatItsBytesFlow) {
    StreamServer server;
    const BroadcastMessage message(std::string(300, 'f'), std::nullopt);
    QByteArray twice = streamOf(message);
    twice += twice;
    server.answers = {{404, {}, true, false},
                      {200, {}, true, false},
                      {200, twice, true, false},
                      {200, streamOf(message), false, false}};
    Receiving r;
    int flows = 0;
    r.receiver.setFlowCallback([&] { ++flows; });
    runTask(r.receiver.start(server.uri()));
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == 4 && r.receiver.isStreaming(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return flows == 2; }));
    EXPECT_EQ(r.errors.size(), 3u);
    spinFor(50ms);
    EXPECT_EQ(flows, 2);
    runTask(r.receiver.close());
}

TEST(BroadcastDataReceiver, NotFoundIsUnavailableAndCloseCancelsThePendingRetry) {
    StreamServer server;
    server.answers = {{404, {}, true, false}};
    Receiving r;
    runTask(r.receiver.start(server.uri()));
    // start returns once the retry is scheduled.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "Broadcast data stream unavailable.");
    EXPECT_TRUE(r.receiver.retryPending());
    runTask(r.receiver.close());
    EXPECT_FALSE(r.receiver.retryPending());
    spinFor(300ms);
    EXPECT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(r.errors.size(), 1u);
}

TEST(BroadcastDataReceiver, ANoAnswerIsATimeOutAndAClosedReceiverIgnoresTheOldRequest) {
    StreamServer server;
    server.answers = {{200, {}, true, true}};
    {
        BroadcastDataReceiver receiver{{.connectTimeout = 2s, .responseTimeout = 200ms, .retryDelay = 10s}};
        std::vector<std::string> errors;
        receiver.setErrorCallback([&](std::exception_ptr e) { errors.push_back(describeError(e)); });
        runTask(receiver.start(server.uri()));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(receiver.retryPending());
        runTask(receiver.close());
    }
    // Closed while the request is out: its late answer does nothing.
    StreamServer slow;
    slow.answers = {{200, {}, true, true}};
    Receiving r;
    bool started = false;
    auto starting = [&]() -> QCoro::Task<> {
        co_await r.receiver.start(slow.uri());
        started = true;
    };
    spawn(starting());
    ASSERT_TRUE(waitUntil([&] { return slow.requests.size() == 1; }));
    runTask(r.receiver.close());
    ASSERT_TRUE(waitUntil([&] { return started; }));
    for (auto& s : slow.open) {
        if (s) s->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    }
    spinFor(300ms);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(r.receiver.retryPending());
}

// A restart waits for the old stream to end; whatever came in meanwhile is the newer wish and holds.
TEST(BroadcastDataReceiver, ACloseOrNewerStartDuringARestartWins) {
    StreamServer server;
    server.answers = {{200, {}, false, false}, {200, {}, false, false}, {200, {}, false, false}};
    const QUrl older = server.uri();
    QUrl newer = server.uri();
    newer.setQuery(QStringLiteral("newer"));
    Receiving r;
    runTask(r.receiver.start(older));
    ASSERT_TRUE(r.receiver.isStreaming());

    // Closed while the restart waits for the running stream to end: nothing is requested again.
    bool restarted = false;
    auto restart = [](BroadcastDataReceiver* receiver, QUrl uri, bool* done) -> QCoro::Task<> {
        co_await receiver->start(std::move(uri));
        *done = true;
    };
    spawn(restart(&r.receiver, older, &restarted));
    runTask(r.receiver.close());
    ASSERT_TRUE(waitUntil([&] { return restarted; }));
    spinFor(200ms);
    EXPECT_EQ(server.requests.size(), 1u);
    EXPECT_FALSE(r.receiver.isStreaming());
    EXPECT_FALSE(r.receiver.retryPending());

    // Two restarts in a row: the second one's stream is the one that runs, and both return.
    runTask(r.receiver.start(older));
    ASSERT_EQ(server.requests.size(), 2u);
    bool first = false;
    bool second = false;
    spawn(restart(&r.receiver, older, &first));
    spawn(restart(&r.receiver, newer, &second));
    ASSERT_TRUE(waitUntil([&] { return first && second; }, 5s));
    spinFor(200ms);
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_TRUE(server.requests[2].startsWith("GET /stream.ts?newer HTTP/1.1\r\n"));
    EXPECT_TRUE(r.receiver.isStreaming());
    runTask(r.receiver.close());
}

TEST(BroadcastDataReceiver, DestroyingAStreamingReceiverIsSafe) {
    StreamServer server;
    server.answers = {{200, streamOf(BroadcastMessage("x")), false, false}};
    auto receiving = std::make_unique<Receiving>();
    runTask(receiving->receiver.start(server.uri()));
    EXPECT_TRUE(receiving->receiver.isStreaming());
    receiving.reset();
    spinFor(100ms);
}

// Destroyed while its request is out: a start waiting for the answer returns at once instead of never.
TEST(BroadcastDataReceiver, DestroyingAStartingReceiverReturnsItsStart) {
    StreamServer silent;
    silent.answers = {{200, {}, true, true}};
    auto doomed = std::make_unique<BroadcastDataReceiver>(
        BroadcastDataReceiverOptions{.connectTimeout = 2s, .responseTimeout = 10s, .retryDelay = 10s});
    bool returned = false;
    auto waiting = [&](BroadcastDataReceiver* receiver) -> QCoro::Task<> {
        co_await receiver->start(silent.uri());
        returned = true;
    };
    spawn(waiting(doomed.get()));
    ASSERT_TRUE(waitUntil([&] { return silent.requests.size() == 1; }));
    doomed.reset();
    EXPECT_TRUE(waitUntil([&] { return returned; }, 1s));
}

// An address the client refuses fails inside start(), before the request goes out, and the error callback may
// destroy the receiver right there. The receiver lives in storage of the test's own that is wiped once it is
// destroyed, so anything start() still writes into it shows.
// The report of a start that failed at once comes after that start has returned, and may destroy the receiver.
TEST(BroadcastDataReceiver, AnErrorCallbackMayDestroyTheReceiverAfterAFailedStart) {
    alignas(BroadcastDataReceiver) std::array<std::byte, sizeof(BroadcastDataReceiver)> storage{};
    auto* receiver = new (storage.data()) BroadcastDataReceiver(
        BroadcastDataReceiverOptions{.connectTimeout = 2s, .responseTimeout = 2s, .retryDelay = 10s});
    std::vector<std::string> errors;
    receiver->setErrorCallback([&](std::exception_ptr e) {
        errors.push_back(describeError(e));
        receiver->~BroadcastDataReceiver();
        receiver = nullptr;
        storage.fill(std::byte{0});
    });
    runTask(receiver->start(QUrl(QStringLiteral("ftp://127.0.0.1/stream.ts"))));
    EXPECT_TRUE(errors.empty()) << "the error callback ran inside start()";
    const bool destroyed = waitUntil([&] { return receiver == nullptr; }, 5s);
    if (receiver) receiver->~BroadcastDataReceiver();  // the storage is this test's stack
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](std::byte b) { return b == std::byte{0}; }));
}

// The decoder that delivers a message may be dropped by the message callback; it stays alive until it returns.
TEST(BroadcastDataReceiver, AMessageCallbackMayDropTheDecoderThatCallsIt) {
    StreamServer server;
    server.answers = {{200, streamOf(BroadcastMessage("swap")), false, false}};
    int messages = 0;
    bool inCallback = false;
    bool freed = false;
    bool freedInCallback = false;
    BroadcastDataReceiver receiver{{.connectTimeout = 2s, .responseTimeout = 2s, .retryDelay = 10s}};
    std::shared_ptr<BroadcastDataDecoder> decoder(new BroadcastDataDecoder(
                                                      [&](const BroadcastMessage&) {
                                                          ++messages;
                                                          inCallback = true;
                                                          receiver.setDecoder(nullptr);
                                                          inCallback = false;
                                                      },
                                                      {}),
                                                  [&](BroadcastDataDecoder* d) {
                                                      freed = true;
                                                      freedInCallback = inCallback;
                                                      delete d;
                                                  });
    receiver.setDecoder(std::move(decoder));
    runTask(receiver.start(server.uri()));
    ASSERT_TRUE(waitUntil([&] { return freed; }));
    EXPECT_EQ(messages, 1);
    EXPECT_FALSE(freedInCallback);
    runTask(receiver.close());
}

}  // namespace
}  // namespace telvor
