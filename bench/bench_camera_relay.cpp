// The camera relay under a 1280x720 MJPEG test camera at 30 frames/s with two real FFmpeg readers of its
// Matroska stream: CPU time of this process per second of video, and each program frame's delay from the
// moment it is cut from the camera stream to the moment its block is handed to a reader's socket (goal:
// 99th percentile under 5 ms). Beside it, the PCM feed's lead over real time for 60 s while the relay runs and the
// overlay card with a slide is made anew every second the way the station makes it, alone and beside four busy
// loops (goal: never below 50 ms). The lead is what the encoder sees: a reader on a thread of its own takes the
// stream, and just before each arrival of data the frames it has had stand that far ahead of the time since it
// connected. Beside it the longest the event loop was held up over the same time. Pin the program and the busy
// loops to the same cores (taskset) to measure the second case.
#include "bench_processes.h"
#include "core/async.h"
#include "core/clock.h"
#include "media/camera_feed.h"
#include "media/overlay.h"
#include "media/pcm_feed.h"
#include "photo_like.h"
#include "support/picture_bytes.h"
#include "support/qt_test_helpers.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace telvor;
using namespace telvor::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kMeasure = 10s;
constexpr auto kLeadMeasure = 60s;

QByteArray renderCard(int n) {
    QImage card(1280, 720, QImage::Format_ARGB32);
    card.fill(QColor(0, 0, 0, 0));
    QPainter painter(&card);
    painter.fillRect(QRect(40 + n % 100, 600, 400, 80), QColor(0, 0, 0, 160));
    painter.fillRect(QRect(60 + n % 100, 620, 360, 40), Qt::white);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    card.save(&buffer, "PNG");
    return png;
}

QStringList matroskaReader(const QUrl& relay) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", relay.toString() + "?mkv=1", "-map", "0",
            "-c",           "copy",      "-f",    "null",     "-"};
}

// A new card for the relay, made the way the station makes it while on the air.
QCoro::Task<> makeCard(CameraFeed* feed, QByteArray slide, OverlayOptions options, bool* rendering) {
    QCoro::Task<QByteArray> making = broadcastOverlay(std::string("DL1ABC"), slide, options);
    const QByteArray card = co_await std::move(making);
    feed->setCardPng(card);
    *rendering = false;
}

struct Running {
    std::unique_ptr<CameraFeed> feed;
    std::vector<pid_t> children;
};

Running startRelay() {
    qputenv(testCaptureVariable, "1");
    Running running;
    running.feed = std::make_unique<CameraFeed>();
    testing::runTask(running.feed->start("telvor-test:1280x720"));
    running.feed->setCardPng(renderCard(0));
    for (int i = 0; i < 2; ++i)
        running.children.push_back(startQuiet("ffmpeg", matroskaReader(*running.feed->relayUri())));
    return running;
}

void BM_CameraRelayTwoReaders(benchmark::State& state) {
    for (auto _ : state) {
        Running running = startRelay();
        if (!running.feed->relayUri()) {
            state.SkipWithError("the test camera did not start");
            break;
        }
        std::map<qint64, std::chrono::steady_clock::time_point> cut;
        std::vector<double> delaysMs;
        bool measuring = false;
        QObject::connect(running.feed.get(), &CameraFeed::programFrame,
                         [&](const QByteArray&, qint64 t) { cut[t] = std::chrono::steady_clock::now(); });
        setRelayWriteProbe([&](int track, std::int64_t timeMs) {
            if (track != 1 || !measuring) return;
            const auto found = cut.find(timeMs);
            if (found == cut.end()) return;
            delaysMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - found->second).count());
        });
        runFor(3s);  // the readers connect and settle
        measuring = true;
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        setRelayWriteProbe({});
        // The relay goes first: readers blocked on it see the end of their stream and exit.
        testing::runTask(running.feed->close());
        stopAll(running.children, SIGKILL);
        std::sort(delaysMs.begin(), delaysMs.end());
        auto percentile = [&](double p) {
            return delaysMs.empty() ? -1.0
                                    : delaysMs[std::min(delaysMs.size() - 1, size_t(p * double(delaysMs.size())))];
        };
        state.SetIterationTime(wall);
        state.counters["cpu_per_video_s"] = cpu / wall;
        state.counters["blocks"] = double(delaysMs.size());
        state.counters["delay_p50_ms"] = percentile(0.50);
        state.counters["delay_p99_ms"] = percentile(0.99);
        state.counters["delay_max_ms"] = delaysMs.empty() ? -1.0 : delaysMs.back();
    }
}

// Reads the feed's stream on a thread of its own and keeps the lowest lead it saw.
class LeadReader {
public:
    LeadReader(quint16 port, const QByteArray& path) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(socket_, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) return;
        const auto connected = std::chrono::steady_clock::now();
        thread_ = std::thread([this, connected] {
            QByteArray head;
            bool inBody = false;
            std::int64_t bytes = 0;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                const auto now = std::chrono::steady_clock::now();
                std::int64_t body = n;
                if (!inBody) {
                    head.append(buffer, qsizetype(n));
                    const qsizetype end = head.indexOf("\r\n\r\n");
                    if (end < 0) continue;
                    inBody = true;
                    body = head.size() - end - 4;
                } else if (measuring_.load()) {
                    // Just before this arrival the reader held `bytes`.
                    const double heldMs = double(bytes / 8) * 1000.0 / pcmSampleRate;
                    const double lead = heldMs - std::chrono::duration<double, std::milli>(now - connected).count();
                    if (lead < lowest_.load()) lowest_.store(lead);
                }
                bytes += body;
            }
        });
    }
    ~LeadReader() {
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    void measure() { measuring_.store(true); }
    double lowestMs() const { return lowest_.load(); }

private:
    int socket_ = -1;
    std::atomic<bool> measuring_{false};
    std::atomic<double> lowest_{1e9};
    std::thread thread_;
};

void BM_PcmFeedLeadUnderLoad(benchmark::State& state) {
    const QByteArray slide = testing::runTask(normalizeSlideshowImage(testing::encodeImage(photoLike(7), "jpeg", 85)));
    OverlayOptions options;
    options.message = "Testing the station, back in five minutes";
    for (auto _ : state) {
        std::vector<pid_t> busy;
        for (int i = 0; i < state.range(0); ++i) busy.push_back(startQuiet("sh", {"-c", "while :; do :; done"}));
        Running running = startRelay();
        PcmFeed pcm;
        pcm.start();
        LeadReader reader(quint16(pcm.uri().port()), pcm.uri().path().toUtf8());
        testing::waitUntil([&] { return pcm.connectedAtMicros().has_value(); });
        int cards = 0;
        QTimer rerender;
        bool rendering = false;
        QObject::connect(&rerender, &QTimer::timeout, [&] {
            if (rendering) return;
            rendering = true;
            options.latency = "RX latency " + std::to_string(++cards);
            spawn(makeCard(running.feed.get(), slide, options, &rendering), "card");
        });
        rerender.start(1000);
        // A tick every 2 ms: the longest gap between two is the longest the loop was held up.
        double longestStallMs = 0;
        QElapsedTimer sinceTick;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            longestStallMs = std::max(longestStallMs, double(sinceTick.nsecsElapsed()) / 1e6 - 2.0);
            sinceTick.restart();
        });
        runFor(1s);
        reader.measure();
        sinceTick.start();
        tick.start(2);
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kLeadMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        tick.stop();
        rerender.stop();
        const PcmStreamWriter* writer = pcm.writer();
        const bool sent = writer && writer->sent() > 0;
        const double sentLeadMs = sent ? double(writer->lowestLeadMicros()) / 1000.0 : -1e9;
        const double wakeDelayMs = writer ? double(writer->longestWakeDelayMicros()) / 1000.0 : -1;
        const double sendMs = writer ? double(writer->longestSendMicros()) / 1000.0 : -1;
        pcm.close();
        testing::runTask(running.feed->close());
        stopAll(running.children, SIGKILL);
        stopAll(busy, SIGKILL);
        state.SetIterationTime(wall);
        state.counters["min_lead_ms"] = sentLeadMs;
        state.counters["reader_min_lead_ms"] = reader.lowestMs();
        state.counters["goal_min_lead_ms"] = 50;
        state.counters["wake_late_max_ms"] = wakeDelayMs;
        state.counters["send_max_ms"] = sendMs;
        state.counters["loop_stall_max_ms"] = longestStallMs;
        state.counters["cards"] = cards;
    }
}

BENCHMARK(BM_CameraRelayTwoReaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PcmFeedLeadUnderLoad)->Arg(0)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
