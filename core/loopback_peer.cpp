#include "core/loopback_peer.h"

#include "core/app_log.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace telvor {
namespace {

// The states of a TCP socket that is no one's live end of a connection: a listener, a closed socket, a request
// not yet accepted, and what stays of a closed connection (whose owner the kernel no longer reports).
constexpr bool deadTcpState(int state) {
    return state == TCP_LISTEN || state == TCP_CLOSE || state == TCP_TIME_WAIT || state == 12 /* NEW_SYN_RECV */;
}

struct Endpoint {
    int family = AF_UNSPEC;
    __be32 address[4]{};
    __be16 port = 0;
};

// Both ends in one family: IPv4 when both are (IPv4-mapped addresses count as IPv4), else IPv6.
bool toEndpoints(const QHostAddress& first, quint16 firstPort, const QHostAddress& second, quint16 secondPort,
                 Endpoint& a, Endpoint& b) {
    bool firstV4 = false;
    bool secondV4 = false;
    const quint32 first4 = first.toIPv4Address(&firstV4);
    const quint32 second4 = second.toIPv4Address(&secondV4);
    a.port = htons(firstPort);
    b.port = htons(secondPort);
    if (firstV4 && secondV4) {
        a.family = b.family = AF_INET;
        a.address[0] = htonl(first4);
        b.address[0] = htonl(second4);
        return true;
    }
    if (first.protocol() != QAbstractSocket::IPv6Protocol || second.protocol() != QAbstractSocket::IPv6Protocol) {
        return false;
    }
    a.family = b.family = AF_INET6;
    const Q_IPV6ADDR first6 = first.toIPv6Address();
    const Q_IPV6ADDR second6 = second.toIPv6Address();
    std::memcpy(a.address, first6.c, 16);
    std::memcpy(b.address, second6.c, 16);
    return true;
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Asks the kernel for the one socket whose own end is `own` and whose other end is `other` (for UDP: the socket a
// datagram from `other` to `own` would reach). The kernel answers an exact request at once, within the call.
std::optional<inet_diag_msg> findSocket(LoopbackTransport transport, const Endpoint& own, const Endpoint& other) {
    NetlinkSocket netlink;
    if (netlink.fd() < 0) return std::nullopt;
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = std::uint8_t(own.family);
    request.sdiag_protocol = transport == LoopbackTransport::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (transport == LoopbackTransport::tcp) {
        // The connection's lookup: source is the wanted socket's own end.
        request.id.idiag_sport = own.port;
        request.id.idiag_dport = other.port;
        std::memcpy(request.id.idiag_src, own.address, sizeof own.address);
        std::memcpy(request.id.idiag_dst, other.address, sizeof other.address);
    } else {
        // The datagram lookup runs as for a datagram arriving: its destination is the wanted socket's own end.
        request.id.idiag_sport = other.port;
        request.id.idiag_dport = own.port;
        std::memcpy(request.id.idiag_src, other.address, sizeof other.address);
        std::memcpy(request.id.idiag_dst, own.address, sizeof own.address);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(netlink.fd(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof message)) return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    ssize_t received;
    do {
        received = ::recv(netlink.fd(), answer, sizeof answer, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return std::nullopt;
    int length = int(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        // An error (ENOENT: no such socket) or anything but the one answer: nothing found.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        inet_diag_msg found;
        std::memcpy(&found, NLMSG_DATA(header), sizeof found);
        // A socket no process holds (inode 0) is a closed connection's remainder, whose owner is not reported.
        if (found.id.idiag_sport != own.port || found.idiag_inode == 0) return std::nullopt;
        if (transport == LoopbackTransport::tcp &&
            (found.id.idiag_dport != other.port || deadTcpState(found.idiag_state)))
            return std::nullopt;
        return found;
    }
    return std::nullopt;
}

bool endpointOf(int fd, bool peer, QHostAddress& address, quint16& port) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return false;
    address.setAddress(raw);
    port = storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return !address.isNull();
}

bool logged(std::int64_t count) { return count == 1 || count % 1000 == 0; }

}  // namespace

std::optional<uid_t> loopbackPeerOwner(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                                       const QHostAddress& peer, quint16 peerPort) {
    Endpoint own;
    Endpoint other;
    if (!toEndpoints(peer, peerPort, local, localPort, own, other)) return std::nullopt;
    const std::optional<inet_diag_msg> found = findSocket(transport, own, other);
    if (!found) return std::nullopt;
    return uid_t(found->idiag_uid);
}

bool loopbackPeerIsOwn(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                       const QHostAddress& peer, quint16 peerPort) {
    const std::optional<uid_t> owner = loopbackPeerOwner(transport, local, localPort, peer, peerPort);
    return owner && *owner == ::geteuid();
}

bool tcpPeerIsOwn(qintptr descriptor) {
    QHostAddress local;
    QHostAddress peer;
    quint16 localPort = 0;
    quint16 peerPort = 0;
    if (!endpointOf(int(descriptor), false, local, localPort) || !endpointOf(int(descriptor), true, peer, peerPort))
        return false;
    return loopbackPeerIsOwn(LoopbackTransport::tcp, local, localPort, peer, peerPort);
}

// ---- LoopbackTcpServer ------------------------------------------------------------------------------

LoopbackTcpServer::LoopbackTcpServer(QString channel, QObject* parent)
    : QTcpServer(parent), channel_(std::move(channel)) {}

void LoopbackTcpServer::incomingConnection(qintptr descriptor) {
    if (tcpPeerIsOwn(descriptor)) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    ::close(int(descriptor));
    if (logged(++refused_)) {
        AppLog::log("loopback", "refused a connection to the " + channel_.toStdString() + " from another account (" +
                                    std::to_string(refused_) + " so far)");
    }
}

// ---- OwnDatagramSenders -----------------------------------------------------------------------------

OwnDatagramSenders::OwnDatagramSenders(QString channel) : channel_(std::move(channel)) {}

void OwnDatagramSenders::newTurn() {
    if (!known_) return;
    if (known_->gone) {
        known_.reset();
        return;
    }
    known_->askedThisTurn = false;
}

bool OwnDatagramSenders::accepts(const UdpSocket& socket, const UdpDatagram& datagram) {
    const auto owner = [&] {
        return loopbackPeerOwner(LoopbackTransport::udp, socket.localAddress(), socket.localPort(), datagram.sender,
                                 datagram.senderPort);
    };
    if (known_ && known_->port == datagram.senderPort && known_->address == datagram.sender) {
        if (known_->askedThisTurn) return true;
        known_->askedThisTurn = true;
        const std::optional<uid_t> now = owner();
        if (!now) {
            known_->gone = true;
            return true;
        }
        if (*now == ::geteuid()) return true;
        known_.reset();
        return drop();
    }
    if (owner() != ::geteuid()) return drop();
    known_ = Sender{datagram.sender, datagram.senderPort};
    return true;
}

bool OwnDatagramSenders::drop() {
    if (logged(++dropped_)) {
        AppLog::log("loopback", "dropped a datagram to the " + channel_.toStdString() + " from another account (" +
                                    std::to_string(dropped_) + " so far)");
    }
    return false;
}

}  // namespace telvor
