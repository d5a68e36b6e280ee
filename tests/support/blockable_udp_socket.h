// A real UDP socket that a test can make block, fail or report errors on demand; handed to components through
// their socket-binder parameter. It also keeps a copy of every datagram received through it.
#pragma once

#include <QByteArray>
#include <QPointer>

#include <cerrno>
#include <utility>

#include <memory>
#include <optional>
#include <vector>

#include "core/udp_socket.h"

namespace telvor::testing {

class BlockableUdpSocket final : public UdpSocket {
public:
    explicit BlockableUdpSocket(std::unique_ptr<UdpSocket> inner) : inner_(std::move(inner)) {
        connect(inner_.get(), &UdpSocket::readable, this, [this] { Q_EMIT readable(); });
        connect(inner_.get(), &UdpSocket::writable, this, [this] { Q_EMIT writable(); });
        connect(inner_.get(), &UdpSocket::failed, this, [this](int code) { Q_EMIT failed(code); });
    }

    // While blocked every send would block and no write event comes; unblocking delivers the awaited event.
    void block() {
        blocked_ = true;
        inner_->setWriteEvents(false);
    }
    void unblock() {
        blocked_ = false;
        inner_->setWriteEvents(wantWrite_);
    }
    void failNextSend(int code) { sendError_ = code; }
    void failNextReceive(int code) { receiveError_ = code; }
    void reportError(int code) { Q_EMIT failed(code); }

    bool closed() const { return closed_; }
    const std::vector<QByteArray>& received() const { return received_; }

    QHostAddress localAddress() const override { return inner_->localAddress(); }
    quint16 localPort() const override { return inner_->localPort(); }

    std::optional<UdpDatagram> receive() override {
        if (receiveError_) {
            const int code = *std::exchange(receiveError_, std::nullopt);
            throw SocketError("injected receive failure", code);
        }
        auto datagram = inner_->receive();
        if (datagram) received_.push_back(datagram->data);
        return datagram;
    }

    std::optional<qint64> sendTo(QByteArrayView data, const QHostAddress& address, quint16 port) override {
        if (sendError_) {
            const int code = *std::exchange(sendError_, std::nullopt);
            throw SocketError("injected send failure", code);
        }
        if (blocked_) return std::nullopt;
        return inner_->sendTo(data, address, port);
    }

    bool connectTo(const QHostAddress& address, quint16 port) override { return inner_->connectTo(address, port); }
    bool disconnectPeer() override { return inner_->disconnectPeer(); }
    void setReadEvents(bool enabled) override { inner_->setReadEvents(enabled); }
    void setWriteEvents(bool enabled) override {
        wantWrite_ = enabled;
        inner_->setWriteEvents(enabled && !blocked_);
    }
    void close() override {
        closed_ = true;
        inner_->close();
    }

private:
    std::unique_ptr<UdpSocket> inner_;
    bool blocked_ = false;
    bool wantWrite_ = false;
    bool closed_ = false;
    std::optional<int> sendError_;
    std::optional<int> receiveError_;
    std::vector<QByteArray> received_;
};

// A binder that makes BlockableUdpSocket wrappers and remembers them in binding order. The sockets belong to the
// component; the pointers stay valid until it frees them.
struct BlockableBinder {
    std::vector<QPointer<BlockableUdpSocket>> sockets;
    int bindCalls = 0;
    std::optional<int> failBindNumber;  // 1-based bind call that fails
    int failCode = EADDRINUSE;

    UdpSocketBinder binder() {
        return [this](const QHostAddress& address, quint16 port) -> std::unique_ptr<UdpSocket> {
            ++bindCalls;
            if (failBindNumber && *failBindNumber == bindCalls) throw SocketError("injected bind failure", failCode);
            auto socket = std::make_unique<BlockableUdpSocket>(bindUdpSocket(address, port));
            sockets.emplace_back(socket.get());
            return socket;
        };
    }
};

}  // namespace telvor::testing
