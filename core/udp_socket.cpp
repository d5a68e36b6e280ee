/*
 * Puts a POSIX datagram socket behind the UdpSocket interface. bindUdpSocket opens and binds the
 * descriptor and hands it to a PosixUdpSocket, which owns it from then on and closes it. Two
 * QSocketNotifiers watch the descriptor, and activity turns their wake-ups into readable, writable
 * or failed. receive and sendTo handle one datagram per call and treat "would block" as an
 * ordinary answer, not an error. After close the descriptor is -1 and the notifiers are null,
 * which the methods test before using them.
 */
#include "core/udp_socket.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvor {

namespace {

// UDP's 16-bit length field keeps a datagram below this size, so recvfrom does not cut one short.
constexpr int kMaxDatagram = 65536;

std::string osText(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Returns the length that belongs to the family written, which bind, connect and sendto need
// beside the pointer. Any address that is not IPv6 is treated as IPv4. toIPv4Address gives host
// byte order, hence the htonl, while the IPv6 bytes are already in network order.
socklen_t toSockaddr(const QHostAddress& address, quint16 port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(&a6->sin6_addr, raw.c, 16);
        return sizeof(sockaddr_in6);
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof(sockaddr_in);
}

// For any other family both outputs stay untouched, so callers set them to their fallback first.
void fromSockaddr(const sockaddr_storage& in, QHostAddress& address, quint16& port) {
    if (in.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&in);
        address.setAddress(reinterpret_cast<const quint8*>(&a6->sin6_addr));
        port = ntohs(a6->sin6_port);
    } else if (in.ss_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&in);
        address.setAddress(ntohl(a4->sin_addr.s_addr));
        port = ntohs(a4->sin_port);
    }
}

class PosixUdpSocket final : public UdpSocket {
public:
    PosixUdpSocket(int fd, QHostAddress address, quint16 port) : fd_(fd), address_(std::move(address)), port_(port) {
        read_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        write_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
        // A UDP socket can nearly always be written to, so this notifier would fire without pause
        // if it were on while nobody waits to send.
        write_->setEnabled(false);
        connect(read_, &QSocketNotifier::activated, this, [this] { activity(true); });
        connect(write_, &QSocketNotifier::activated, this, [this] { activity(false); });
    }
    ~PosixUdpSocket() override { close(); }

    QHostAddress localAddress() const override { return address_; }
    quint16 localPort() const override { return port_; }

    std::optional<UdpDatagram> receive() override {
        if (fd_ < 0) return std::nullopt;
        // Allocated at the first receive and then reused; each datagram gets its own copy of just
        // the bytes received.
        if (buffer_.size() != kMaxDatagram) buffer_.resize(kMaxDatagram);
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer_.data(), kMaxDatagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            const int code = errno;
            // An interrupted call is reported like an empty queue; a datagram still waiting wakes
            // the read notifier again.
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return std::nullopt;
            throw SocketError(osText("UDP receive failed", code), code);
        }
        // A datagram of zero bytes is valid in UDP, so n == 0 gives an empty datagram and not
        // nullopt.
        UdpDatagram datagram;
        datagram.data = QByteArray(buffer_.constData(), qsizetype(n));
        fromSockaddr(from, datagram.sender, datagram.senderPort);
        return datagram;
    }

    std::optional<qint64> sendTo(QByteArrayView data, const QHostAddress& address, quint16 port) override {
        if (fd_ < 0) throw SocketError("UDP socket is closed.");
        sockaddr_storage to{};
        const socklen_t toLength = toSockaddr(address, port, to);
        for (;;) {
            const ssize_t n = ::sendto(fd_, data.data(), std::size_t(data.size()), MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&to), toLength);
            if (n >= 0) return qint64(n);
            const int code = errno;
            if (code == EINTR) continue;
            // ENOBUFS means that the system is short of buffer space for now, so it counts as
            // blocking. Nothing was taken, and the caller can send the same datagram again later.
            if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) return std::nullopt;
            throw SocketError(osText("UDP send failed", code), code);
        }
    }

    bool setReceiveBufferSize(int bytes) override {
        return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    }

    bool connectTo(const QHostAddress& address, quint16 port) override {
        if (fd_ < 0) return false;
        sockaddr_storage to{};
        const socklen_t toLength = toSockaddr(address, port, to);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), toLength) == 0;
    }

    bool disconnectPeer() override {
        if (fd_ < 0) return false;
        sockaddr none{};
        // Connecting to AF_UNSPEC dissolves the association with the peer. address_ and port_ are
        // not read again here, which relies on bindUdpSocket having bound the port by number.
        none.sa_family = AF_UNSPEC;
        return ::connect(fd_, &none, sizeof none) == 0;
    }

    void setReadEvents(bool enabled) override {
        if (read_) read_->setEnabled(enabled);
    }
    void setWriteEvents(bool enabled) override {
        if (write_) write_->setEnabled(enabled);
    }

    void close() override {
        if (fd_ < 0) return;
        // The notifiers go before the descriptor is closed; otherwise they would watch a closed
        // number, or one the system has already given to another file.
        delete read_;
        delete write_;
        read_ = nullptr;
        write_ = nullptr;
        ::close(fd_);
        fd_ = -1;
    }

private:
    void activity(bool readReady) {
        // A pending asynchronous error wakes both notifiers; report it as the socket's own failure.
        int error = 0;
        socklen_t length = sizeof error;
        // Reading SO_ERROR also clears it, so one error is reported once even when both notifiers
        // wake for it.
        if (fd_ >= 0 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
            Q_EMIT failed(error);
            return;
        }
        if (readReady) {
            Q_EMIT readable();
        } else {
            Q_EMIT writable();
        }
    }

    int fd_;
    QHostAddress address_;
    quint16 port_;
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
    QByteArray buffer_;
};

}  // namespace

std::unique_ptr<UdpSocket> bindUdpSocket(const QHostAddress& address, quint16 port) {
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    // Non-blocking mode is what makes receive and sendTo return at once with EAGAIN instead of
    // stalling the event loop.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int code = errno;
        throw SocketError(osText("UDP socket could not be created", code), code);
    }
    // A socket bound to port 0 loses the port the system gave it when its connection to one source is undone
    // (connect with AF_UNSPEC), so a port the system chooses is found first and then bound by number; another
    // socket may take it in between, and then the next one is tried.
    int code = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Stays 0 if the probe below fails, and the real bind then lets the system choose the port
        // after all.
        quint16 wanted = port;
        if (port == 0) {
            const int probe = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage any{};
            const socklen_t anyLength = toSockaddr(address, 0, any);
            sockaddr_storage given{};
            socklen_t givenLength = sizeof given;
            QHostAddress ignored;
            if (probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&any), anyLength) == 0 &&
                ::getsockname(probe, reinterpret_cast<sockaddr*>(&given), &givenLength) == 0)
                fromSockaddr(given, ignored, wanted);
            // The probe must be closed before the real bind, which would otherwise find the port
            // taken by the probe itself.
            if (probe >= 0) ::close(probe);
        }
        sockaddr_storage local{};
        const socklen_t localLength = toSockaddr(address, wanted, local);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) == 0) {
            // Clears the error of an earlier attempt. Without this, a success on the second try
            // would still be thrown as EADDRINUSE.
            code = 0;
            break;
        }
        code = errno;
        // Only a probed port that was taken in between is worth another try. A port the caller
        // named fails at once, and after 16 lost tries the last EADDRINUSE is thrown below.
        if (port != 0 || wanted == 0 || code != EADDRINUSE) break;
    }
    if (code != 0) {
        ::close(fd);
        throw SocketError(osText("UDP socket could not be bound", code), code);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // The requested values are the fallback; getsockname replaces them with what was really bound,
    // such as the number found for port 0.
    QHostAddress boundAddress = address;
    quint16 boundPort = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        fromSockaddr(bound, boundAddress, boundPort);
    }
    return std::make_unique<PosixUdpSocket>(fd, boundAddress, boundPort);
}

}  // namespace telvor
