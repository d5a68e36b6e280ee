// A relay on loopback in front of a repeater that now and then is slow to take a connection: of the
// connections it accepts, about half wait 2 to 8 s before the relay connects on to the repeater (the client's
// first bytes stay unread meanwhile) and then pass bytes both ways; a client that hangs up during the wait is
// let go. It runs on threads of its own, so the program's event loop may sleep or spin as it likes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace telvor::bench {

class SlowAcceptRelay {
public:
    SlowAcceptRelay(std::uint16_t upstreamPort, std::uint32_t seed) : upstream_(upstreamPort), random_(seed) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) return;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SlowAcceptRelay() {
        if (stop_[1] >= 0) {
            [[maybe_unused]] const auto written = ::write(stop_[1], "x", 1);
        }
        if (acceptor_.joinable()) acceptor_.join();
        {
            // A pump blocked in a write to a peer that reads nothing wakes when its sockets shut.
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    SlowAcceptRelay(const SlowAcceptRelay&) = delete;
    SlowAcceptRelay& operator=(const SlowAcceptRelay&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    int delayed() const { return delayed_; }
    // Clients that hung up while their connection waited.
    int leftWaiting() const { return leftWaiting_; }
    // Connections that have carried a stream to the repeater (more than its first kilobytes, the handshake's),
    // so far and open now.
    int streams() const { return streams_; }
    int streaming() const { return streaming_; }

private:
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            const int waitMs = random_() % 100 < 50 ? 0 : int(2000 + random_() % 6000);
            ++accepted_;
            if (waitMs > 0) ++delayed_;
            open_.insert(client);
            threads_.emplace_back([this, client, waitMs] { serve(client, waitMs); });
        }
    }

    void closeSocket(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
    }

    void serve(int client, int waitMs) {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd fds[2] = {{client, POLLRDHUP, 0}, {stop_[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, int(left));
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0 && (fds[1].revents || (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
                if (!fds[1].revents) ++leftWaiting_;
                closeSocket(client);
                return;
            }
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(upstream_);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (upstream >= 0) ::close(upstream);
            closeSocket(client);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            open_.insert(upstream);
        }
        pump(client, upstream);
        closeSocket(client);
        closeSocket(upstream);
    }

    // `a` is the client, `b` the repeater.
    void pump(int a, int b) {
        static constexpr std::int64_t streamBytes = 16 * 1024;
        std::int64_t up = 0;
        struct Done {
            SlowAcceptRelay& relay;
            const std::int64_t& up;
            ~Done() {
                if (up > streamBytes) --relay.streaming_;
            }
        } done{*this, up};
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (got <= 0 || !writeAll(fds[1 - i].fd, buffer.data(), std::size_t(got))) return;
                if (i == 0 && up <= streamBytes && (up += got) > streamBytes) {
                    ++streams_;
                    ++streaming_;
                }
            }
        }
    }

    static bool writeAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            data += sent;
            size -= std::size_t(sent);
        }
        return true;
    }

    std::uint16_t upstream_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mt19937 random_;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    std::atomic<int> accepted_{0};
    std::atomic<int> delayed_{0};
    std::atomic<int> leftWaiting_{0};
    std::atomic<int> streams_{0};
    std::atomic<int> streaming_{0};
};

}  // namespace telvor::bench
