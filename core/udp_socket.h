// A small non-blocking UDP socket with what QUdpSocket lacks for paced forwarding: a send that says "would block"
// instead of queueing or failing, and a write-ready event to resume on. Created through a binder function so
// components take the binder as a constructor parameter and tests can put a socket of their own behind it.
#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/errors.h"

namespace telvor {

struct UdpDatagram {
    QByteArray data;
    QHostAddress sender;
    quint16 senderPort = 0;
};

class UdpSocket : public QObject {
    Q_OBJECT
public:
    ~UdpSocket() override = default;

    virtual QHostAddress localAddress() const = 0;
    virtual quint16 localPort() const = 0;

    // The next waiting datagram; nullopt when none is waiting. Throws SocketError.
    virtual std::optional<UdpDatagram> receive() = 0;
    // The bytes the system took, or nullopt when the socket would block. Throws SocketError.
    virtual std::optional<qint64> sendTo(QByteArrayView data, const QHostAddress& address, quint16 port) = 0;

    // Whether `readable` / `writable` are emitted while data waits / while a send would go through.
    virtual void setReadEvents(bool enabled) = 0;
    virtual void setWriteEvents(bool enabled) = 0;

    // Asks the system for a receive buffer of this size (it may grant less); false when refused.
    virtual bool setReceiveBufferSize(int /*bytes*/) { return false; }

    // Takes datagrams from this one source only: the kernel drops what any other sends. False when refused.
    virtual bool connectTo(const QHostAddress& /*address*/, quint16 /*port*/) { return false; }
    // Takes datagrams from any source again; the socket keeps its address and port.
    virtual bool disconnectPeer() { return false; }

    // Idempotent; no events afterwards.
    virtual void close() = 0;

Q_SIGNALS:
    void readable();
    void writable();
    // An error the socket reported by itself (not in answer to a call).
    void failed(int osErrorCode);
};

// Binds a new socket; throws SocketError when the system refuses.
using UdpSocketBinder = std::function<std::unique_ptr<UdpSocket>(const QHostAddress& address, quint16 port)>;

// The system's non-blocking datagram socket (IPv4 or IPv6 by the address). Read events are on, write events off.
std::unique_ptr<UdpSocket> bindUdpSocket(const QHostAddress& address, quint16 port);

}  // namespace telvor
