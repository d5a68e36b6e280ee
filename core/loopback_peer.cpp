#include "core/loopback_peer.h"

#include "core/app_log.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What the kernel said about one socket.
enum class Asked { found, none, unanswered };

struct Answer {
    Asked asked = Asked::unanswered;
    inet_diag_msg socket{};
};

// Asks the kernel for the one socket whose own end is `own` and whose other end is `other` (for UDP: the socket a
// datagram from `other` to `own` would reach). The kernel answers an exact request at once, within the call. No
// netlink socket, no answer, or an error other than "no such socket": unanswered.
Answer findSocket(LoopbackTransport transport, const Endpoint& own, const Endpoint& other) {
    NetlinkSocket netlink;
    if (netlink.fd() < 0) return {};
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
    if (sent != ssize_t(sizeof message)) return {};

    alignas(nlmsghdr) char answer[8192];
    ssize_t received;
    do {
        received = ::recv(netlink.fd(), answer, sizeof answer, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return {};
    int length = int(received);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, length)) return {};
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        nlmsgerr error;
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
        // ENOENT: no such socket. A kernel without diagnostics for the protocol says the same, which only the
        // check against a socket of the station's own (peerCheckWorks) tells apart.
        return {error.error == -ENOENT ? Asked::none : Asked::unanswered, {}};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
    Answer found{Asked::found, {}};
    std::memcpy(&found.socket, NLMSG_DATA(header), sizeof found.socket);
    // A socket no process holds (inode 0) is a closed connection's remainder, whose owner is not reported.
    if (found.socket.id.idiag_sport != own.port || found.socket.idiag_inode == 0) return {Asked::none, {}};
    if (transport == LoopbackTransport::tcp &&
        (found.socket.id.idiag_dport != other.port || deadTcpState(found.socket.idiag_state)))
        return {Asked::none, {}};
    return found;
}

Answer ask(LoopbackTransport transport, const QHostAddress& local, quint16 localPort, const QHostAddress& peer,
           quint16 peerPort) {
    Endpoint own;
    Endpoint other;
    if (!toEndpoints(peer, peerPort, local, localPort, own, other)) return {Asked::none, {}};
    return findSocket(transport, own, other);
}

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Binds `fd` to 127.0.0.1 at a port the system chooses and gives the address.
bool bindLoopback(int fd, sockaddr_in& address) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

Endpoint endpoint(const sockaddr_in& address) {
    Endpoint e;
    e.family = AF_INET;
    e.address[0] = address.sin_addr.s_addr;
    e.port = address.sin_port;
    return e;
}

std::uint64_t inodeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? std::uint64_t(status.st_ino) : 0;
}

// Asks the kernel about a socket of this process's own: whether it finds it, with its inode.
bool kernelFindsOwnSocket(LoopbackTransport transport) {
    const int type = transport == LoopbackTransport::tcp ? SOCK_STREAM : SOCK_DGRAM;
    Descriptor listener(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    Descriptor client(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in listenerAddress{};
    sockaddr_in clientAddress{};
    if (listener.fd() < 0 || client.fd() < 0 || !bindLoopback(listener.fd(), listenerAddress)) return false;
    if (transport == LoopbackTransport::tcp) {
        // A connection to a listener of its own on loopback is made within the call, before any accept.
        socklen_t length = sizeof clientAddress;
        if (::listen(listener.fd(), 1) != 0 ||
            ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&listenerAddress), sizeof listenerAddress) != 0 ||
            ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&clientAddress), &length) != 0)
            return false;
    } else if (!bindLoopback(client.fd(), clientAddress)) {
        return false;
    }
    const Answer answer = findSocket(transport, endpoint(clientAddress), endpoint(listenerAddress));
    return answer.asked == Asked::found && answer.socket.idiag_inode == inodeOf(client.fd()) &&
           uid_t(answer.socket.idiag_uid) == ::geteuid();
}

// Whether TCP and UDP sockets can be asked about; the log says once what cannot.
std::pair<bool, bool> checkOnce() {
    const bool tcp = kernelFindsOwnSocket(LoopbackTransport::tcp);
    const bool udp = kernelFindsOwnSocket(LoopbackTransport::udp);
    if (!tcp || !udp) {
        AppLog::log("loopback", std::string("the kernel cannot tell which account holds a loopback ") +
                                    (!tcp && !udp ? "TCP or UDP"
                                     : !tcp       ? "TCP"
                                                  : "UDP") +
                                    " socket (socket diagnostics over netlink do not answer): " +
                                    (!tcp ? "the loopback servers rely on their random paths alone" : "") +
                                    (!tcp && !udp ? ", and " : "") +
                                    (!udp ? "the UDP relays take the first loopback sender of each child" : ""));
    }
    return {tcp, udp};
}

// Whether process `pid` holds the socket with this inode among its descriptors.
bool processHoldsSocket(qint64 pid, std::uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool held = false;
    char target[64];
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
        if (n == ssize_t(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
            held = true;
            break;
        }
    }
    ::closedir(descriptors);
    return held;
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
    const Answer answer = ask(transport, local, localPort, peer, peerPort);
    if (answer.asked != Asked::found) return std::nullopt;
    return uid_t(answer.socket.idiag_uid);
}

bool loopbackPeerIsOwn(LoopbackTransport transport, const QHostAddress& local, quint16 localPort,
                       const QHostAddress& peer, quint16 peerPort) {
    const Answer answer = ask(transport, local, localPort, peer, peerPort);
    if (answer.asked == Asked::found) return uid_t(answer.socket.idiag_uid) == ::geteuid();
    return !peerCheckWorks(transport);
}

bool peerCheckWorks(LoopbackTransport transport) {
    static const std::pair<bool, bool> works = checkOnce();
    return transport == LoopbackTransport::tcp ? works.first : works.second;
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

DatagramSender datagramSenderOf(const QHostAddress& local, quint16 localPort, const QHostAddress& sender,
                                quint16 senderPort, qint64 pid) {
    const Answer answer = ask(LoopbackTransport::udp, local, localPort, sender, senderPort);
    if (answer.asked == Asked::found)
        return processHoldsSocket(pid, answer.socket.idiag_inode) ? DatagramSender::child : DatagramSender::foreign;
    if (!peerCheckWorks(LoopbackTransport::udp)) return DatagramSender::unchecked;
    return answer.asked == Asked::none ? DatagramSender::gone : DatagramSender::foreign;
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

// ---- ChildDatagramSender ----------------------------------------------------------------------------

ChildDatagramSender::ChildDatagramSender(QString channel) : channel_(std::move(channel)) {}

void ChildDatagramSender::forget(UdpSocket& socket) {
    if (source_ && source_->verified) previous_ = std::make_pair(source_->address, source_->port);
    if (source_) socket.disconnectPeer();
    source_.reset();
    pid_.reset();
    namedPort_.reset();
    namedPortForeign_ = false;
    strangers_.clear();
    nextStranger_ = 0;
}

void ChildDatagramSender::loseSource(UdpSocket& socket) {
    if (namedPort_) {
        // Still connected to the named port, whose next socket is looked up afresh.
        source_ = Source{QHostAddress(QHostAddress::LocalHost), *namedPort_};
        return;
    }
    socket.disconnectPeer();
    source_.reset();
}

void ChildDatagramSender::expect(UdpSocket& socket, std::optional<quint16> port) {
    forget(socket);
    if (!port) return;
    // The child sends from its port to 127.0.0.1: from here on no other source reaches the relay's socket.
    if (socket.connectTo(QHostAddress(QHostAddress::LocalHost), *port)) {
        namedPort_ = port;
        source_ = Source{QHostAddress(QHostAddress::LocalHost), *port};
    }
}

void ChildDatagramSender::started(qint64 pid) {
    if (pid > 0) pid_ = pid;
}

void ChildDatagramSender::ended(UdpSocket& socket) { forget(socket); }

void ChildDatagramSender::newTurn(UdpSocket& socket) {
    lookupsThisTurn_ = 0;
    if (!source_) return;
    if (source_->gone) {
        loseSource(socket);
        return;
    }
    source_->askedThisTurn = false;
}

bool ChildDatagramSender::isStranger(const UdpDatagram& datagram) const {
    for (const auto& [address, port] : strangers_) {
        if (port == datagram.senderPort && address == datagram.sender) return true;
    }
    return false;
}

void ChildDatagramSender::rememberStranger(const UdpDatagram& datagram) {
    if (strangers_.size() < kRememberedStrangers) {
        strangers_.emplace_back(datagram.sender, datagram.senderPort);
        return;
    }
    strangers_[nextStranger_] = {datagram.sender, datagram.senderPort};
    nextStranger_ = (nextStranger_ + 1) % kRememberedStrangers;
}

bool ChildDatagramSender::accepts(UdpSocket& socket, const UdpDatagram& datagram) {
    // The end of the last child's stream, read after the next one was expected: no stranger's, and not counted.
    if (previous_ && datagram.senderPort == previous_->second && datagram.sender == previous_->first &&
        !(source_ && source_->port == datagram.senderPort && source_->address == datagram.sender))
        return false;
    if (source_) {
        // What waited in the socket from before its connection may come from anywhere.
        if (datagram.senderPort != source_->port || datagram.sender != source_->address) return drop();
        if (source_->verified && source_->askedThisTurn) return true;
        if (!pid_ || namedPortForeign_) return drop();
        if (!source_->verified && lookupsThisTurn_++ >= kLookupsPerTurn) return drop();
        switch (
            datagramSenderOf(socket.localAddress(), socket.localPort(), datagram.sender, datagram.senderPort, *pid_)) {
            case DatagramSender::child:
            case DatagramSender::unchecked:
                source_->verified = true;
                source_->askedThisTurn = true;
                return true;
            case DatagramSender::gone:
                // The child's last datagrams, read after it closed its socket, end its stream; a socket never
                // found to be the child's is owed nothing.
                if (!source_->verified) return drop();
                source_->gone = true;
                source_->askedThisTurn = true;
                return true;
            case DatagramSender::foreign:
                if (namedPort_) {
                    // Another socket held the port the station named (the child could not bind it): nothing from
                    // it in this child's time, and the connection keeps every other source away still.
                    namedPortForeign_ = true;
                } else {
                    rememberStranger(datagram);
                    loseSource(socket);
                }
                return drop();
        }
        return drop();
    }
    if (!pid_ || !datagram.sender.isLoopback() || isStranger(datagram) || lookupsThisTurn_ >= kLookupsPerTurn)
        return drop();
    ++lookupsThisTurn_;
    const DatagramSender sender =
        datagramSenderOf(socket.localAddress(), socket.localPort(), datagram.sender, datagram.senderPort, *pid_);
    if (sender == DatagramSender::foreign || sender == DatagramSender::gone) {
        rememberStranger(datagram);
        return drop();
    }
    // The child's socket (or, where the kernel cannot be asked, the first loopback sender of this child's time):
    // the kernel keeps the rest away from here on.
    socket.connectTo(datagram.sender, datagram.senderPort);
    source_ = Source{datagram.sender, datagram.senderPort, true, true};
    return true;
}

bool ChildDatagramSender::drop() {
    ++dropped_;
    if ((dropped_ & (dropped_ - 1)) == 0) {
        AppLog::log("loopback", "dropped datagrams to the " + channel_.toStdString() +
                                    " that did not come from its own child (" + std::to_string(dropped_) + " so far)");
    }
    return false;
}

}  // namespace telvor
