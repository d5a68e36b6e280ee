// One transmitter heartbeat round trip against the fake board on loopback.
//
// The board runs on a thread of its own. The same request is timed twice: through DvbClient.txHeartbeat (the
// station's path: coroutine, HttpClient on its socket, JSON decoding) and as raw bytes over a blocking
// socket (what the board and the loopback cost by themselves). The difference of the medians is what the client
// adds; it must stay under 1 ms.
#include "dvb/dvb_client.h"
#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

using namespace telvor;
using Stopwatch = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'e');

struct BoardThread {
    fake::FakeBoard* boardPtr = new fake::FakeBoard;
    fake::FakeBoard& board = *boardPtr;
    QThread thread;
    BoardThread() {
        board.requireToken = true;
        board.tokens.insert(kToken);
        if (!board.listen(fake::loopback(77))) board.listen(QHostAddress::LocalHost);
        board.moveToThread(&thread);
        thread.start();
    }
    ~BoardThread() {
        // The board is deleted on its own thread, then the thread ends.
        QMetaObject::invokeMethod(
            boardPtr, [b = boardPtr] { delete b; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

// Runs a task to its end inside the timed loop: unlike runTask, no wake-up timer runs alongside it, so only
// the round trip is timed. Rethrows the task's error.
void await(QCoro::Task<> task) {
    bool done = false;
    std::exception_ptr error;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = runner();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (error) std::rethrow_exception(error);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(std::min<double>(v.size() - 1, p * (v.size() - 1) + 0.5));
    return v[index];
}

// A kept-alive raw connection that sends the heartbeat the client sends and reads the whole reply.
class RawHeartbeat {
public:
    RawHeartbeat(const fake::FakeBoard& board) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(board.port());
        sa.sin_addr.s_addr = htonl(board.address().toIPv4Address());
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        request_ = "POST /api/tx/heartbeat HTTP/1.1\r\nHost: " + board.host().toStdString() +
                   "\r\nAuthorization: Bearer " + kToken +
                   "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}";
    }
    ~RawHeartbeat() { ::close(fd_); }
    bool ok() const { return ok_; }

    bool roundTrip() {
        if (::send(fd_, request_.data(), request_.size(), 0) != static_cast<ssize_t>(request_.size())) return false;
        std::string reply;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            reply.append(buffer, static_cast<std::size_t>(n));
            const auto head = reply.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            const auto at = reply.find("Content-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
            if (reply.size() >= head + 4 + length) return true;
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string request_;
};

void BM_HeartbeatRoundTrip(benchmark::State& state) {
    BoardThread remote;
    DvbClient client;
    client.setToken(remote.board.host().toStdString(), kToken);
    const DvbDevice device = testing::runTask(client.connect(remote.board.descriptionUrl()));
    RawHeartbeat raw(remote.board);
    if (!raw.ok()) {
        state.SkipWithError("could not open the raw connection");
        return;
    }
    // Warm both paths (connection set-up, first allocations).
    for (int i = 0; i < 20; ++i) {
        testing::runTask(client.txHeartbeat(device));
        raw.roundTrip();
    }

    std::vector<double> clientUs, boardUs;
    for (auto _ : state) {
        const auto t0 = Stopwatch::now();
        await(client.txHeartbeat(device));
        const auto t1 = Stopwatch::now();
        state.PauseTiming();
        const auto r0 = Stopwatch::now();
        raw.roundTrip();
        const auto r1 = Stopwatch::now();
        state.ResumeTiming();
        clientUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        boardUs.push_back(std::chrono::duration<double, std::micro>(r1 - r0).count());
    }
    const double clientMedian = percentile(clientUs, 0.5);
    const double boardMedian = percentile(boardUs, 0.5);
    state.counters["client_median_us"] = clientMedian;
    state.counters["client_p99_us"] = percentile(clientUs, 0.99);
    state.counters["board_median_us"] = boardMedian;
    state.counters["board_p99_us"] = percentile(boardUs, 0.99);
    state.counters["added_median_us"] = clientMedian - boardMedian;
    if (clientMedian - boardMedian >= 1000.0) state.SkipWithError("the client adds 1 ms or more at the median");
}
BENCHMARK(BM_HeartbeatRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
