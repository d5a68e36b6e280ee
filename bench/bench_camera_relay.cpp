// The camera relay under a 1280x720 MJPEG test camera at 30 frames/s with two real FFmpeg readers of its
// Matroska stream: CPU time of this process per second of video, and each program frame's delay from the
// moment it is cut from the camera stream to the moment its block is handed to a reader's socket (goal:
// 99th percentile under 5 ms). Beside it, the PCM feed's lead over real time for 60 s while the relay runs and the
// overlay card with a slide is made anew every second the way the station makes it, alone and beside four busy
// loops (goal: never below 50 ms).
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
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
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
        running.children.push_back(
            startQuiet("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "f32le", "-ar", "44100",
                                  "-ac", "2", "-i", pcm.uri().toString(), "-f", "null", "-"}));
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
        double minLeadMs = 1e9;
        QTimer sample;
        sample.setTimerType(Qt::PreciseTimer);
        QObject::connect(&sample, &QTimer::timeout, [&] {
            if (!pcm.connectedAtMicros()) return;
            const double nowUs = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
            const double playedUs = double(pcm.samplesWritten()) * 1e6 / pcmSampleRate;
            minLeadMs = std::min(minLeadMs, (double(*pcm.connectedAtMicros()) + playedUs - nowUs) / 1000.0);
        });
        runFor(1s);
        sample.start(2);
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kLeadMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sample.stop();
        rerender.stop();
        pcm.close();
        testing::runTask(running.feed->close());
        stopAll(running.children, SIGKILL);
        stopAll(busy, SIGKILL);
        state.SetIterationTime(wall);
        state.counters["min_lead_ms"] = minLeadMs;
        state.counters["cards"] = cards;
    }
}

BENCHMARK(BM_CameraRelayTwoReaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PcmFeedLeadUnderLoad)->Arg(0)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
