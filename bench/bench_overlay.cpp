// The overlay card with a slide background that looks like a photo, the callsign, a message and a latency text,
// made the way the station makes it (drawn and coded off the event loop): wall time per card (goal: median 20 ms or
// less, max 30 ms), and the longest the event loop was held up while the cards were made (goal: never more than
// 5 ms; the audio feed keeps only 100 ms of lead). Two cases: 50 cards each over a different slide (the slideshow
// turning to a new slide), and 50 cards over one slide whose latency text changes from card to card (what the
// station makes most while on the air: the latency, the CW text as it is sent, a message). Beside them, as their
// floor on this machine at its present load: the CPU time the process spent per card (on every thread), and the
// longest the same ticking loop was held up over as long a time while nothing was made.
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "media/overlay.h"
#include "photo_like.h"
#include "support/picture_bytes.h"
#include "support/qt_test_helpers.h"

namespace {

using namespace telvor;
using namespace telvor::bench;

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_OverlayCardWithPhotoSlide(benchmark::State& state) {
    const bool sameSlide = state.range(0) == 1;
    std::vector<QByteArray> slides;
    for (quint32 seed = 1; seed <= 50; ++seed) {
        if (sameSlide && seed > 1) {
            slides.push_back(slides.front());
            continue;
        }
        slides.push_back(testing::runTask(normalizeSlideshowImage(testing::encodeImage(photoLike(seed), "jpeg", 85))));
    }
    // The first card over the one slide decodes it; the cards measured come after.
    if (sameSlide) testing::runTask(broadcastOverlay("DL1ABC", slides.front(), {}));
    OverlayOptions options;
    options.message = "Testing the station, back in five minutes";
    options.latency = "RX latency 1.2s";
    options.cameraPip = true;
    std::vector<double> cardMs;
    std::vector<double> cardCpuMs;
    std::int64_t bytes = 0;
    // A tick every millisecond: the longest gap between two is the longest the loop was held up.
    QElapsedTimer sinceTick;
    double longestStallMs = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestStallMs = std::max(longestStallMs, double(sinceTick.nsecsElapsed()) / 1e6 - 1.0);
        sinceTick.restart();
    });
    for (auto _ : state) {
        int card = 0;
        for (const QByteArray& slide : slides) {
            ++card;
            if (sameSlide)
                options.latency = "RX latency " + std::to_string(1 + card % 9) + "." + std::to_string(card % 7) + "s";
            QElapsedTimer timer;
            timer.start();
            const double cpuBefore = processCpuMs();
            sinceTick.start();
            tick.start(1);
            const QByteArray png = testing::runTask(broadcastOverlay("DL1ABC", slide, options));
            tick.stop();
            cardMs.push_back(double(timer.nsecsElapsed()) / 1e6);
            cardCpuMs.push_back(processCpuMs() - cpuBefore);
            bytes += png.size();
        }
    }
    const double makingStallMs = longestStallMs;
    double makingMs = 0;
    for (double ms : cardMs) makingMs += ms;
    // The floor: the same loop ticking for as long with nothing made.
    longestStallMs = 0;
    sinceTick.start();
    tick.start(1);
    testing::spinFor(std::chrono::milliseconds(qint64(makingMs)));
    tick.stop();
    std::sort(cardMs.begin(), cardMs.end());
    std::sort(cardCpuMs.begin(), cardCpuMs.end());
    state.counters["median_ms"] = cardMs[cardMs.size() / 2];
    state.counters["goal_median_ms"] = 20;
    state.counters["goal_loop_stall_ms"] = 5;
    state.counters["max_ms"] = cardMs.back();
    state.counters["cpu_median_ms"] = cardCpuMs[cardCpuMs.size() / 2];
    state.counters["cpu_max_ms"] = cardCpuMs.back();
    state.counters["loop_stall_max_ms"] = makingStallMs;
    state.counters["idle_stall_max_ms"] = longestStallMs;
    state.counters["png_kib"] = double(bytes) / double(cardMs.size()) / 1024.0;
}
// 0: a new slide on every card; 1: one slide, a new latency text on every card.
BENCHMARK(BM_OverlayCardWithPhotoSlide)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OverlayCardCallsignOnly(benchmark::State& state) {
    OverlayOptions options;
    options.message = "Testing the station";
    for (auto _ : state) {
        benchmark::DoNotOptimize(testing::runTask(broadcastOverlay("DL1ABC", std::nullopt, options)));
    }
}
BENCHMARK(BM_OverlayCardCallsignOnly)->Unit(benchmark::kMillisecond);

}  // namespace
