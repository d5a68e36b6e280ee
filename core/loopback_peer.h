// Whom the station's loopback channels serve: its own children and player, which all run under the station's own
// account. Every local account can reach 127.0.0.1, and a child's command line (with a channel's address and random
// path) is readable by all of them, so each channel also asks the kernel who owns the socket at the other end: the
// one socket with exactly that pair of addresses and ports (sock_diag over netlink), never a scan of the system's
// socket table. A socket of another account, or one already gone, is foreign.
//
// TCP channels listen through LoopbackTcpServer, which closes a foreign connection before anything is read from
// it. A datagram relay takes only what a socket of its own child sends (ChildDatagramSender): the socket a reply
// would reach is no proof of who sent a datagram, since sockets of any account may share a port through
// SO_REUSEADDR, so the relay looks for the sender's socket among the child's descriptors and then has the kernel
// drop every other source.
#pragma once

#include "core/udp_socket.h"

#include <QHostAddress>
#include <QString>
#include <QTcpServer>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace telvor {

enum class LoopbackTransport { tcp, udp };

// The account owning the live socket at the far end of a loopback exchange: for TCP the connected socket whose
// own address is `peer` and whose far end is `local`; for UDP the socket bound at `peer` that a datagram from
// `local` would reach, which need not be the sender of a datagram that arrived at `local` (see ChildDatagramSender).
// Nothing when there is no such socket (it is gone, or is only a closed connection's remainder) or the kernel
// cannot be asked.
std::optional<uid_t> loopbackPeerOwner(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                                       const QHostAddress& peer, quint16 peerPort);

// Whether that socket belongs to this process's own account (was made by it: the kernel reports a socket's creator,
// not the process that holds it now), or the kernel cannot be asked at all (peerCheckWorks false).
bool loopbackPeerIsOwn(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                       const QHostAddress& peer, quint16 peerPort);

// Whether the far end of a connected TCP socket (an accepted descriptor) belongs to this process's own account, or
// the kernel cannot be asked at all (peerCheckWorks false): then the channel's random path is its only guard.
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

// Whether the kernel answers questions about the station's loopback sockets of that transport: asked once per
// process, about a socket the station has just made itself (a connection to its own listener, a datagram socket
// of its own). A kernel without the netlink family, without UDP diagnostics, or that gives no answer, cannot tell
// another account's socket from the station's own. Where it cannot, the channels go on with their random paths
// alone, and the log says so once.
bool peerCheckWorks(LoopbackTransport transport);

// What a datagram relay knows of the socket a datagram came from.
enum class DatagramSender {
    child,      // a socket that the expected child process holds
    foreign,    // any other socket
    gone,       // no socket is bound there any more
    unchecked,  // the kernel cannot be asked (peerCheckWorks false)
};

// The socket bound at `sender` that a datagram from the relay's `local` would reach, compared with the sockets
// that process `pid` holds (its descriptors in /proc). The kernel reports a socket's creator as its owner, not the
// process holding it now, so its account proves nothing about the sender; its inode among the child's own
// descriptors does.
DatagramSender datagramSenderOf(const QHostAddress& local, quint16 localPort, const QHostAddress& sender,
                                quint16 senderPort, qint64 pid);

// The one datagram sender a relay takes from: a socket of one child process of the station (FFmpeg, onair-cli).
// Once one of its datagrams has come from a socket that the child holds, the relay's socket is connected to that
// source, so that the kernel drops whatever any other socket sends before it is read. Where the station names the
// child's source port on its command line, the socket is connected to it before the child starts. Found again at
// each new child; asked about again once per turn of reading: once it is gone, what it sent before it went (the
// end of an encoder's stream) is still taken in that turn, and then nothing is until the next child. Nothing is
// looked up or logged per foreign datagram: a sender found foreign is remembered, a few are looked up per turn,
// and the count is logged at 1, 2, 4, 8, ... datagrams.
class ChildDatagramSender {
public:
    explicit ChildDatagramSender(QString channel);

    // A child is about to start: nothing is taken from the one before, nor anything until started(). `port` is the
    // source port the station named on the child's command line, when it does.
    void expect(UdpSocket& socket, std::optional<quint16> port = std::nullopt);
    // The child runs as process `pid`.
    void started(qint64 pid);
    // The child has ended (or never started): nothing is taken until the next one.
    void ended(UdpSocket& socket);

    // Called before each turn of reading the relay's socket.
    void newTurn(UdpSocket& socket);
    // Whether a datagram that arrived at the relay's `socket` came from the child.
    bool accepts(UdpSocket& socket, const UdpDatagram& datagram);
    // Datagrams dropped as not the child's so far.
    std::int64_t dropped() const { return dropped_; }
    // Whether the relay's socket takes datagrams from the child's source alone.
    bool connected() const { return source_.has_value(); }

    static constexpr int kLookupsPerTurn = 4;
    static constexpr std::size_t kRememberedStrangers = 16;

private:
    struct Source {
        QHostAddress address;
        quint16 port = 0;
        // Found to be a socket of the child's.
        bool verified = false;
        bool askedThisTurn = false;
        bool gone = false;
    };
    bool drop();
    void forget(UdpSocket& socket);
    void loseSource(UdpSocket& socket);
    bool isStranger(const UdpDatagram& datagram) const;
    void rememberStranger(const UdpDatagram& datagram);

    QString channel_;
    std::optional<qint64> pid_;
    std::optional<quint16> namedPort_;
    std::optional<Source> source_;
    // The last child's source, once the next child is expected.
    std::optional<std::pair<QHostAddress, quint16>> previous_;
    // The named port's socket was found to be no socket of the child's.
    bool namedPortForeign_ = false;
    std::vector<std::pair<QHostAddress, quint16>> strangers_;
    std::size_t nextStranger_ = 0;
    int lookupsThisTurn_ = 0;
    std::int64_t dropped_ = 0;
};

}  // namespace telvor
