// Whom the station's loopback channels serve: its own children and player, which all run under the station's own
// account. Every local account can reach 127.0.0.1, and a child's command line (with a channel's address and random
// path) is readable by all of them, so each channel also asks the kernel who owns the socket at the other end: the
// one socket with exactly that pair of addresses and ports (sock_diag over netlink), never a scan of the system's
// socket table. A socket of another account, or one already gone, is foreign.
//
// TCP channels listen through LoopbackTcpServer, which closes a foreign connection before anything is read from
// it; datagram relays pass each datagram through OwnDatagramSenders.
#pragma once

#include "core/udp_socket.h"

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace telvor {

enum class LoopbackTransport { tcp, udp };

// The account owning the live socket at the far end of a loopback exchange: for TCP the connected socket whose
// own address is `peer` and whose far end is `local`; for UDP the socket bound at `peer` that a datagram from
// `local` would reach (the sender of a datagram that arrived at `local`). Nothing when there is no such socket
// (it is gone, or is only a closed connection's remainder) or the kernel cannot be asked.
std::optional<uid_t> loopbackPeerOwner(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                                       const QHostAddress& peer, quint16 peerPort);

// Whether that socket belongs to this process's own account.
bool loopbackPeerIsOwn(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                       const QHostAddress& peer, quint16 peerPort);

// Whether the far end of a connected TCP socket (an accepted descriptor) belongs to this process's own account.
bool tcpPeerIsOwn(qintptr descriptor);

// A QTcpServer that takes only connections from the station's own account: any other is closed as soon as it is
// accepted, before a byte of it is read, and counted; the first refusal and then every thousandth is logged.
class LoopbackTcpServer : public QTcpServer {
    Q_OBJECT
public:
    // `channel` names the channel in the log ("camera relay", "RTMP proxy").
    explicit LoopbackTcpServer(QString channel, QObject* parent = nullptr);

    void setChannel(QString channel) { channel_ = std::move(channel); }
    // Connections of other accounts closed so far.
    std::int64_t refusedConnections() const { return refused_; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QString channel_;
    std::int64_t refused_ = 0;
};

// The datagram senders a relay takes from: sockets of the station's own account. An unknown sender is asked about
// at its first datagram; the one found own is asked about again once per turn of reading (the first datagram of it
// after newTurn()). Once it is gone, what it sent before it went (the end of an encoder's stream, read after the
// encoder has exited) is still taken in that turn, and then it is forgotten, so another account that takes its port
// afterwards is unknown, and foreign. Foreign datagrams are dropped and counted, the first and then every thousandth
// logged.
class OwnDatagramSenders {
public:
    explicit OwnDatagramSenders(QString channel);

    // Called before each turn of reading the relay's socket.
    void newTurn();
    // Whether a datagram that arrived at the relay's `socket` came from its own account.
    bool accepts(const UdpSocket& socket, const UdpDatagram& datagram);
    // Datagrams dropped as foreign so far.
    std::int64_t dropped() const { return dropped_; }

private:
    struct Sender {
        QHostAddress address;
        quint16 port = 0;
        bool askedThisTurn = true;
        bool gone = false;
    };
    bool drop();

    QString channel_;
    std::optional<Sender> known_;
    std::int64_t dropped_ = 0;
};

}  // namespace telvor
