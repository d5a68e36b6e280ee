#include "dvb/ts_relay.h"
#include "core/logging.h"

#include "core/async.h"
#include "core/errors.h"

#include <QLoggingCategory>

#include <utility>

namespace telvor {
namespace {

constexpr qsizetype kPacketSize = 188;
constexpr Micros kLockWindow = std::chrono::seconds(2);
// Room for a burst of datagrams while the event loop is busy elsewhere (a repaint, a settings save).
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
// Datagrams taken per read event. What waits beyond them is read on the next turn of the event loop, so a
// flood cannot keep the loop from the clients' sockets.
constexpr int kMaxDatagramsPerRead = 64;
// Below this a socket write copies the bytes for each client; from it on every client shares one array.
constexpr qsizetype kSharedWriteBytes = 4096;
// The longest a datagram waits for others to make up a shared write.
constexpr auto kFlushDelay = std::chrono::milliseconds(5);

}  // namespace

const QByteArray& TsRelay::nullPacket() {
    static const QByteArray packet = [] {
        QByteArray p(kPacketSize, '\0');
        p[0] = char(0x47);
        p[1] = char(0x1F);
        p[2] = char(0xFF);
        p[3] = char(0x10);
        return p;
    }();
    return packet;
}

bool TsRelay::acceptsDatagram(const QHostAddress& sender, const QByteArray& datagram) {
    if (!sender.isLoopback()) return false;
    if (datagram.isEmpty() || datagram.size() % kPacketSize != 0) return false;
    return static_cast<unsigned char>(datagram[0]) == 0x47;
}

QCoro::Task<std::unique_ptr<TsRelay>> TsRelay::bind(ClockPtr clock, HttpServerLimits limits) {
    std::unique_ptr<UdpSocket> socket;
    try {
        socket = bindUdpSocket(QHostAddress(QHostAddress::LocalHost), 0);
    } catch (const SocketError& error) {
        throw StateError(std::string("Could not bind the transport-stream relay to 127.0.0.1: ") + error.what());
    }
    socket->setReceiveBufferSize(kReceiveBufferBytes);
    // The relay owns the socket from here on: a failing listen below frees (and closes) it.
    std::unique_ptr<TsRelay> relay(new TsRelay(std::move(socket), clock ? clock : steadyClock(), limits));
    relay->server_->listen();
    co_return relay;
}

TsRelay::TsRelay(std::unique_ptr<UdpSocket> socket, ClockPtr clock, HttpServerLimits limits)
    : socket_(std::move(socket)), clock_(std::move(clock)) {
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const HttpRequest& request, HttpResponse* response) { serve(request, response); }, limits);
    // Only the station's own player and receivers are given the address.
    server_->requireSecretPath();
    server_->setChannel(QStringLiteral("transport-stream relay"));
    connect(socket_.get(), &UdpSocket::readable, this, &TsRelay::readDatagrams);
    flushTimer_.setSingleShot(true);
    flushTimer_.setTimerType(Qt::PreciseTimer);
    connect(&flushTimer_, &QTimer::timeout, this, &TsRelay::flush);
}

TsRelay::~TsRelay() {
    if (socket_) socket_->close();
    if (server_) server_->close();
}

quint16 TsRelay::udpPort() const { return socket_->localPort(); }

QUrl TsRelay::streamUri() const { return server_->url(QStringLiteral("/stream.ts")); }

bool TsRelay::receivedWithin() const { return lastDatagramAt_ && clock_->now() - *lastDatagramAt_ <= kLockWindow; }

int TsRelay::clientCount() const {
    int count = 0;
    for (const auto& client : clients_) {
        if (client && client->isOpen()) ++count;
    }
    return count;
}

void TsRelay::serve(const HttpRequest& request, HttpResponse* response) {
    if (lifetime_.isClosed() || request.method != "GET" || request.path != QStringLiteral("/stream.ts")) {
        response->respond(404);
        return;
    }
    // Output buffering off: what the relay hands over goes out at once (datagrams wait at most 5 ms to be
    // handed over together).
    response->setFlushOnWrite(true);
    response->setHeader("Content-Type", "video/mp2t");
    response->setHeader("Cache-Control", "no-store");
    response->beginStream(200);
    clients_.emplace_back(response);
    connect(response, &HttpResponse::ended, this, [this, response] { forget(response); });
    if (!response->write(nullPacket())) forget(response);
}

void TsRelay::forget(HttpResponse* response) {
    std::erase_if(clients_, [response](const QPointer<HttpResponse>& c) { return !c || c == response; });
}

void TsRelay::readDatagrams() {
    // Everything waiting now goes out together: one write per client instead of one per datagram, the
    // bytes unchanged and in order.
    QByteArray batch;
    senders_.newTurn(*socket_);
    for (int i = 0; i < kMaxDatagramsPerRead && !lifetime_.isClosed(); ++i) {
        std::optional<UdpDatagram> datagram;
        try {
            datagram = socket_->receive();
        } catch (const SocketError& error) {
            qCWarning(lcDvbt) << "transport-stream receive failed:" << error.what();
            break;
        }
        if (!datagram) break;
        if (!acceptsDatagram(datagram->sender, datagram->data) || !senders_.accepts(*socket_, *datagram)) continue;
        if (batch.isEmpty())
            batch = std::move(datagram->data);
        else
            batch.append(datagram->data);
    }
    // Accepted datagrams are never empty: an empty batch means nothing came in.
    if (batch.isEmpty()) return;
    lastDatagramAt_ = clock_->now();
    if (pending_.isEmpty())
        pending_ = std::move(batch);
    else
        pending_.append(batch);
    if (pending_.size() >= kSharedWriteBytes) {
        flush();
    } else if (!flushTimer_.isActive()) {
        flushTimer_.start(kFlushDelay);
    }
}

void TsRelay::feederStarted(qint64 pid) {
    if (lifetime_.isClosed()) return;
    senders_.expect(*socket_);
    senders_.started(pid);
}

void TsRelay::feederEnded() {
    if (!lifetime_.isClosed()) senders_.ended(*socket_);
}

void TsRelay::flush() {
    flushTimer_.stop();
    if (pending_.isEmpty() || lifetime_.isClosed()) return;
    const QByteArray batch = std::exchange(pending_, QByteArray());
    // A snapshot: a client that fails here leaves the list while the others still get the data.
    const auto snapshot = clients_;
    for (const auto& client : snapshot) {
        if (!client || !client->write(batch)) forget(client);
    }
}

QCoro::Task<> TsRelay::close() {
    if (lifetime_.isClosed()) co_return;
    lifetime_.close();
    flushTimer_.stop();
    socket_->close();
    const auto live = lifetime_.watch();
    const auto clients = std::move(clients_);
    clients_.clear();
    for (const auto& client : clients) {
        if (!client) continue;
        auto done = client->done();
        client->close(std::chrono::seconds(1));
        co_await withTimeout(done, std::chrono::milliseconds(1100));
        if (!live.exists()) co_return;
    }
    server_->close();
    qCDebug(lcDvbt) << "transport-stream relay closed";
}

}  // namespace telvor
