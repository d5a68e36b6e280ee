// The overlay card with a slide background that looks like a photo, the callsign, a message and a latency text,
// made the way the station makes it (drawn and coded off the event loop): wall time per card (goal: median 20 ms or
// less, max 30 ms), and the longest the event loop was held up while the cards were made (goal: never more than
// 5 ms; the audio feed keeps only 100 ms of lead). Three cases: 50 cards each over a different slide that nobody
// made ready (the card decodes it and codes all its bands), 50 cards over one slide whose latency text changes
// from card to card (what the station makes most while on the air: the latency, the CW text as it is sent, a
// message), and 50 cards each over a different slide made ready ahead the way the slideshow does it (after each
// card the next slide is made ready on the slide thread, with the loop ticking; its time is given beside), each
// card with a new latency text as well, so the slide is never made ready with the very texts of its card.
// Beside them, as their floor on this machine at its present load: the CPU time the process spent per card (on
// every thread), and the longest the same ticking loop was held up over as long a time while nothing was made.
// Last, the choices for coding the rows of a photo: zlib strategy and level with a PNG row filter, time and size
// for the 720 rows of one fitted slide in the card's 24-row bands on one thread.
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <zlib.h>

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
    const bool readyAhead = state.range(0) == 2;
    std::vector<QByteArray> slides;
    for (quint32 seed = 1; seed <= 50; ++seed) {
        if (sameSlide && seed > 1) {
            slides.push_back(slides.front());
            continue;
        }
        // Seeds of their own per case: no slide is kept ready from another case.
        const quint32 picture = seed + quint32(state.range(0)) * 1000;
        slides.push_back(
            testing::runTask(normalizeSlideshowImage(testing::encodeImage(photoLike(picture), "jpeg", 85))));
    }
    // The first card over the one slide decodes it; the cards measured come after.
    if (sameSlide) testing::runTask(broadcastOverlay("DL1ABC", slides.front(), {}));
    if (readyAhead) testing::runTask(prepareSlide(slides.front()));
    OverlayOptions options;
    options.message = "Testing the station, back in five minutes";
    options.latency = "RX latency 1.2s";
    options.cameraPip = true;
    std::vector<double> cardMs;
    std::vector<double> cardCpuMs;
    std::vector<double> readyMs;
    std::int64_t bytes = 0;
    int decodedByCards = 0;
    // A tick every millisecond: the longest gap between two is the longest the loop was held up.
    QElapsedTimer sinceTick;
    double longestStallMs = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestStallMs = std::max(longestStallMs, double(sinceTick.nsecsElapsed()) / 1e6 - 1.0);
        sinceTick.restart();
    });
    double tickingMs = 0;
    for (auto _ : state) {
        for (size_t card = 1; card <= slides.size(); ++card) {
            const QByteArray& slide = slides[card - 1];
            if (sameSlide || readyAhead)
                options.latency = "RX latency " + std::to_string(1 + card % 9) + "." + std::to_string(card % 7) + "s";
            QElapsedTimer timer;
            timer.start();
            const double cpuBefore = processCpuMs();
            const int decodedBefore = overlaySlidesDecoded();
            sinceTick.start();
            tick.start(1);
            const QByteArray png = testing::runTask(broadcastOverlay("DL1ABC", slide, options));
            cardMs.push_back(double(timer.nsecsElapsed()) / 1e6);
            cardCpuMs.push_back(processCpuMs() - cpuBefore);
            decodedByCards += overlaySlidesDecoded() - decodedBefore;
            if (readyAhead && card < slides.size()) {
                QElapsedTimer ready;
                ready.start();
                testing::runTask(prepareSlide(slides[card]));
                readyMs.push_back(double(ready.nsecsElapsed()) / 1e6);
            }
            tick.stop();
            tickingMs += double(timer.nsecsElapsed()) / 1e6;
            bytes += png.size();
        }
    }
    const double makingStallMs = longestStallMs;
    // The floor: the same loop ticking for as long with nothing made.
    longestStallMs = 0;
    sinceTick.start();
    tick.start(1);
    testing::spinFor(std::chrono::milliseconds(qint64(tickingMs)));
    tick.stop();
    std::sort(cardMs.begin(), cardMs.end());
    std::sort(cardCpuMs.begin(), cardCpuMs.end());
    std::sort(readyMs.begin(), readyMs.end());
    state.counters["median_ms"] = cardMs[cardMs.size() / 2];
    state.counters["goal_median_ms"] = 20;
    state.counters["max_ms"] = cardMs.back();
    state.counters["goal_max_ms"] = 30;
    state.counters["loop_stall_max_ms"] = makingStallMs;
    state.counters["goal_loop_stall_ms"] = 5;
    state.counters["cpu_median_ms"] = cardCpuMs[cardCpuMs.size() / 2];
    state.counters["cpu_max_ms"] = cardCpuMs.back();
    state.counters["idle_stall_max_ms"] = longestStallMs;
    state.counters["png_kib"] = double(bytes) / double(cardMs.size()) / 1024.0;
    state.counters["slides_decoded_by_cards"] = decodedByCards;
    if (!readyMs.empty()) {
        state.counters["ready_ahead_median_ms"] = readyMs[readyMs.size() / 2];
        state.counters["ready_ahead_max_ms"] = readyMs.back();
    }
}
// 0: a new slide on every card, not made ready; 1: one slide, a new latency text on every card; 2: a new slide on
// every card, made ready ahead as the slideshow does.
BENCHMARK(BM_OverlayCardWithPhotoSlide)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OverlayCardCallsignOnly(benchmark::State& state) {
    OverlayOptions options;
    options.message = "Testing the station";
    for (auto _ : state) {
        benchmark::DoNotOptimize(testing::runTask(broadcastOverlay("DL1ABC", std::nullopt, options)));
    }
}
BENCHMARK(BM_OverlayCardCallsignOnly)->Unit(benchmark::kMillisecond);

// The rows of one fitted photo slide as the card's writer sees them (a photo that went through JPEG, as a picked
// one has): 8-bit RGBA, 1280 x 720.
std::vector<unsigned char> photoRows() {
    const QImage photo = QImage::fromData(testing::encodeImage(photoLike(77), "jpeg", 85), "JPEG")
                             .convertToFormat(QImage::Format_RGBA8888);
    std::vector<unsigned char> rows(size_t(photo.width()) * 4 * size_t(photo.height()));
    for (int y = 0; y < photo.height(); ++y)
        std::memcpy(rows.data() + size_t(y) * photo.width() * 4, photo.constScanLine(y), size_t(photo.width()) * 4);
    return rows;
}

int paethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters row y (0: none, 1: sub, 2: up, 4: Paeth) into out, its filter byte first.
void filterRow(const std::vector<unsigned char>& rows, size_t rowBytes, int y, int filter, unsigned char* out) {
    const unsigned char* row = rows.data() + size_t(y) * rowBytes;
    const unsigned char* above = y > 0 ? row - rowBytes : nullptr;
    out[0] = uchar(filter);
    for (size_t i = 0; i < rowBytes; ++i) {
        const int left = i >= 4 ? row[i - 4] : 0;
        const int up = above ? above[i] : 0;
        const int upLeft = above && i >= 4 ? above[i - 4] : 0;
        int predicted = 0;
        if (filter == 1) predicted = left;
        if (filter == 2) predicted = up;
        if (filter == 4) predicted = paethPredictor(left, up, upLeft);
        out[1 + i] = uchar(row[i] - predicted);
    }
}

// Deflating the 720 filtered rows of a photo slide in 24-row bands, one after the other on this thread, as the
// card's writer codes each band: time (the card's goal is 20 ms in all, with the bands spread over the pool's
// threads) and size (a card goes to FFmpeg five times a second). Arguments: the row filter (0: none, 1: sub,
// 2: up, the card's own, 4: Paeth), the strategy (0: run-length, the card's own; 1: Huffman only; 2: zlib's
// default matching) and the level.
void BM_PhotoRowCoding(benchmark::State& state) {
    const int filter = int(state.range(0));
    const int strategy = state.range(1) == 0 ? Z_RLE : state.range(1) == 1 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    const std::vector<unsigned char> rows = photoRows();
    const size_t rowBytes = 1280 * 4;
    const size_t bandBytes = (rowBytes + 1) * 24;
    std::vector<unsigned char> filtered(bandBytes * 30);
    for (int y = 0; y < 720; ++y) filterRow(rows, rowBytes, y, filter, &filtered[size_t(y) * (rowBytes + 1)]);
    std::vector<unsigned char> out(deflateBound(nullptr, uLong(bandBytes)) + 64);
    z_stream stream{};
    deflateInit2(&stream, int(state.range(2)), Z_DEFLATED, -15, 8, strategy);
    size_t coded = 0;
    for (auto _ : state) {
        coded = 0;
        for (int band = 0; band < 30; ++band) {
            deflateReset(&stream);
            stream.next_in = filtered.data() + size_t(band) * bandBytes;
            stream.avail_in = uInt(bandBytes);
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, band == 29 ? Z_FINISH : Z_SYNC_FLUSH);
            coded += out.size() - stream.avail_out;
        }
        benchmark::DoNotOptimize(coded);
    }
    deflateEnd(&stream);
    state.counters["picture_kib"] = double(coded) / 1024.0;
    state.counters["raw_kib"] = double(rows.size()) / 1024.0;
}
BENCHMARK(BM_PhotoRowCoding)
    ->ArgNames({"filter", "strategy", "level"})
    ->Args({2, 0, 1})
    ->Args({2, 1, 1})
    ->Args({2, 2, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 2, 1})
    ->Args({4, 1, 1})
    ->Args({4, 2, 1})
    ->Args({0, 2, 1})
    ->Args({2, 2, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
