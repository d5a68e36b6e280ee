// Misbehaving local peers for tests and benchmarks of the loopback servers: a crowd of TCP clients on a
// thread of its own that send a request (at once or a byte at a time), never read, and connect again
// whenever they are cut; a UDP sender that feeds a transport-stream relay at a steady rate; and the
// process's resident memory. Plain sockets, so the crowd costs the process under test next to nothing.
#pragma once

#include "support/raw_http_client.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvor::testing {

// The process's resident memory (VmRSS) and its peak (VmHWM) in bytes.
inline std::int64_t residentBytes(const char* field = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
    }
    return 0;
}
inline std::int64_t peakResidentBytes() { return residentBytes("VmHWM:"); }

inline int connectLoopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A small receive buffer: what the server sends piles up on its side, not in this one's kernel buffer.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

class HostileCrowd {
public:
    struct Options {
        quint16 port = 0;
        QByteArray request;
        int clients = 64;
        // Zero sends the whole request at once; otherwise one byte of it per interval.
        std::chrono::milliseconds byteInterval{0};
        std::chrono::milliseconds tick{10};
        // Non-zero: each connection is given up and made again after this long, whether it was cut or not
        // (a client that never reads cannot see that it was cut).
        std::chrono::milliseconds lifetime{0};
    };

    explicit HostileCrowd(Options options) : options_(std::move(options)) {
        thread_ = std::thread([this] { run(); });
    }
    ~HostileCrowd() {
        stop_ = true;
        thread_.join();
    }
    HostileCrowd(const HostileCrowd&) = delete;
    HostileCrowd& operator=(const HostileCrowd&) = delete;

    // Connections opened so far, the first ones included.
    int connects() const { return connects_; }
    // Connections open now.
    int open() const { return open_; }

private:
    struct Peer {
        int fd = -1;
        qsizetype sent = 0;
        std::chrono::steady_clock::time_point nextByte;
        std::chrono::steady_clock::time_point openedAt;
    };

    void run() {
        std::vector<Peer> peers(size_t(options_.clients));
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            int open = 0;
            for (Peer& peer : peers) {
                if (peer.fd < 0) {
                    peer.fd = connectLoopback(options_.port);
                    if (peer.fd < 0) continue;
                    ++connects_;
                    peer.sent = 0;
                    peer.nextByte = now;
                    peer.openedAt = now;
                }
                const bool expired = options_.lifetime.count() > 0 && now - peer.openedAt >= options_.lifetime;
                if (expired || cut(peer.fd) || !sendSome(peer, now)) {
                    ::close(peer.fd);
                    peer.fd = -1;
                    continue;
                }
                ++open;
            }
            open_ = open;
            std::this_thread::sleep_for(options_.tick);
        }
        for (Peer& peer : peers) {
            if (peer.fd >= 0) ::close(peer.fd);
        }
    }

    static bool cut(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    bool sendSome(Peer& peer, std::chrono::steady_clock::time_point now) {
        const QByteArray& request = options_.request;
        if (peer.sent >= request.size() || now < peer.nextByte) return true;
        const qsizetype count = options_.byteInterval.count() == 0 ? request.size() - peer.sent : 1;
        const ssize_t n = ::send(peer.fd, request.constData() + peer.sent, size_t(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        peer.sent += n;
        peer.nextByte = now + options_.byteInterval;
        return true;
    }

    Options options_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::atomic<int> open_{0};
    std::thread thread_;
};

// A well-behaved player: sends `request` and waits for the head and `bodyBytes` of the answer, trying
// again at once whenever it is cut. The time from its first try to that point, or nothing past `limit`.
inline std::optional<std::chrono::milliseconds> timeToServe(quint16 port, const QByteArray& request,
                                                            qsizetype bodyBytes, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        RawHttpClient client(port);
        client.send(request);
        const auto left = std::chrono::milliseconds(std::max<qint64>(1, limit.count() - clock.elapsed()));
        if (waitUntil([&] { return client.closed() || client.bodySize() >= bodyBytes; }, left) &&
            client.bodySize() >= bodyBytes) {
            return std::chrono::milliseconds(clock.elapsed());
        }
    }
    return std::nullopt;
}

// Sends transport-stream datagrams (7 packets of 188 bytes) to a UDP port on 127.0.0.1 at a steady rate.
class PacedTsSender {
public:
    PacedTsSender(quint16 port, std::int64_t bytesPerSecond) {
        thread_ = std::thread([this, port, bytesPerSecond] { run(port, bytesPerSecond); });
    }
    ~PacedTsSender() {
        stop_ = true;
        thread_.join();
    }
    PacedTsSender(const PacedTsSender&) = delete;
    PacedTsSender& operator=(const PacedTsSender&) = delete;

private:
    void run(quint16 port, std::int64_t bytesPerSecond) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QByteArray datagram(7 * 188, 'p');
        for (int i = 0; i < 7; ++i) datagram[i * 188] = char(0x47);
        const auto start = std::chrono::steady_clock::now();
        std::int64_t sent = 0;
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = std::int64_t(elapsed * double(bytesPerSecond));
            for (int i = 0; sent < due && i < 256; ++i) {
                ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&address),
                         sizeof address);
                sent += datagram.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace telvor::testing
