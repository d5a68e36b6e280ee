// Where a key-up ends for the operator: the first coded video at the receiving end. Each probe runs on a
// thread of its own with blocking sockets, so the moment it notes does not wait for the event loop that runs
// the code under measurement.
//   UdpVideoProbe: a board's transport-stream input; notes the first datagram that starts a video packet
//   (PID 0x0641, the encoder's first elementary stream).
//   RtmpVideoProbe: a pass-through in front of the repeater; notes the first RTMP message that carries a coded
//   video frame on its way to the repeater.
#pragma once

#include "media/rtmp_chunk_reader.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace telvor::bench {

using SteadyTime = std::chrono::steady_clock::time_point;

class VideoProbe {
public:
    VideoProbe() = default;
    VideoProbe(const VideoProbe&) = delete;
    VideoProbe& operator=(const VideoProbe&) = delete;
    virtual ~VideoProbe() { stopThread(); }

    // The moment the first coded video arrived, once it has.
    std::optional<SteadyTime> firstVideo() const {
        if (!seen_.load()) return std::nullopt;
        return SteadyTime(SteadyTime::duration(at_.load()));
    }

protected:
    void noteVideo() {
        if (seen_.load()) return;
        at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        seen_.store(true);
    }
    void startThread(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
    void stopThread() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool stopping() const { return stopping_.load(); }

    static int boundSocket(int type, sockaddr_in& address) {
        const int fd = ::socket(AF_INET, type, 0);
        address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return fd;
    }
    static bool readable(int fd, int timeoutMs = 20) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

private:
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> seen_{false};
    std::atomic<SteadyTime::rep> at_{0};
};

class UdpVideoProbe : public VideoProbe {
public:
    UdpVideoProbe() {
        sockaddr_in address{};
        fd_ = boundSocket(SOCK_DGRAM, address);
        port_ = ntohs(address.sin_port);
        startThread([this] { run(); });
    }
    ~UdpVideoProbe() override {
        stopThread();
        ::close(fd_);
    }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(port_)); }

private:
    void run() {
        std::vector<std::uint8_t> datagram(65536);
        while (!stopping()) {
            if (!readable(fd_)) continue;
            const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
            for (ssize_t at = 0; at + 188 <= n; at += 188) {
                const std::uint8_t* packet = datagram.data() + at;
                const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
                if (packet[0] == 0x47 && pid == 0x0641 && (packet[1] & 0x40)) noteVideo();
            }
        }
    }

    int fd_ = -1;
    quint16 port_ = 0;
};

class RtmpVideoProbe : public VideoProbe {
public:
    // Passes everything through to the repeater listening on `repeaterPort` of 127.0.0.1.
    explicit RtmpVideoProbe(quint16 repeaterPort) : repeaterPort_(repeaterPort) {
        sockaddr_in address{};
        listener_ = boundSocket(SOCK_STREAM, address);
        ::listen(listener_, 4);
        port_ = ntohs(address.sin_port);
        startThread([this] { run(); });
    }
    ~RtmpVideoProbe() override {
        stopThread();
        ::close(listener_);
    }
    QUrl url(const QString& key) const {
        return QUrl(QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(port_).arg(key));
    }

private:
    static void noDelay(int fd) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void run() {
        while (!stopping() && !readable(listener_)) {}
        if (stopping()) return;
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in repeater{};
        repeater.sin_family = AF_INET;
        repeater.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        repeater.sin_port = htons(repeaterPort_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&repeater), sizeof repeater) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        noDelay(client);
        noDelay(server);
        std::vector<std::uint8_t> upstream;   // what the publisher sent and the reader has not taken yet
        std::size_t handshake = 1537 + 1536;  // C0 and C1, then C2, come before the first chunk
        RtmpChunkReader reader;
        bool parsing = true;
        std::vector<std::uint8_t> buffer(65536);
        while (!stopping()) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
                if (n <= 0 || ::send(server, buffer.data(), std::size_t(n), MSG_NOSIGNAL) != n) break;
                if (parsing) {
                    upstream.insert(upstream.end(), buffer.begin(), buffer.begin() + n);
                    parsing = take(upstream, handshake, reader);
                }
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n <= 0 || ::send(client, buffer.data(), std::size_t(n), MSG_NOSIGNAL) != n) break;
            }
        }
        ::close(client);
        ::close(server);
    }

    // Reads the chunks that are complete; false once the first coded video has been seen (or the stream cannot
    // be read), after which the bytes only pass through.
    bool take(std::vector<std::uint8_t>& bytes, std::size_t& handshake, RtmpChunkReader& reader) {
        const std::size_t skip = std::min(handshake, bytes.size());
        bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(skip));
        handshake -= skip;
        if (handshake > 0) return true;
        try {
            while (const auto chunk = reader.next(bytes)) {
                bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(chunk->size));
                if (chunk->video && chunk->codedFrame) {
                    noteVideo();
                    return false;
                }
            }
        } catch (...) {
            return false;
        }
        return true;
    }

    int listener_ = -1;
    quint16 port_ = 0;
    quint16 repeaterPort_ = 0;
};

}  // namespace telvor::bench
