// Overlay card render plus PNG encode, as the event loop runs it beside the audio feed's 100 ms lead: a slide
// background that looks like a photo, the callsign, a message and a latency text. Reports the slowest of 50
// different cards ("max_ms"); the aim is under 30 ms.
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "media/overlay.h"
#include "support/picture_bytes.h"
#include "support/qt_test_helpers.h"

namespace {

using namespace telvor;

// Smooth shapes with fine grain, so the card compresses like a camera picture rather than like flat colour or noise.
QImage photoLike(quint32 seed) {
    QImage image(1280, 720, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 720);
    sky.setColorAt(0, QColor::fromHsv(int(random.bounded(360)), 120, 230));
    sky.setColorAt(1, QColor::fromHsv(int(random.bounded(360)), 160, 90));
    painter.fillRect(image.rect(), sky);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 12; ++i) {
        QRadialGradient blob(random.bounded(1280), random.bounded(720), 60 + random.bounded(200));
        blob.setColorAt(0, QColor::fromHsv(int(random.bounded(360)), 200, 220, 200));
        blob.setColorAt(1, QColor(0, 0, 0, 0));
        painter.setBrush(blob);
        painter.setPen(Qt::NoPen);
        painter.drawRect(image.rect());
    }
    painter.end();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int d = int(random.bounded(9)) - 4;
            const QRgb c = line[x];
            line[x] = qRgb(std::clamp(qRed(c) + d, 0, 255), std::clamp(qGreen(c) + d, 0, 255),
                           std::clamp(qBlue(c) + d, 0, 255));
        }
    }
    return image;
}

void BM_OverlayCardWithPhotoSlide(benchmark::State& state) {
    std::vector<QByteArray> slides;
    for (quint32 seed = 1; seed <= 50; ++seed) {
        slides.push_back(testing::runTask(normalizeSlideshowImage(testing::encodeImage(photoLike(seed), "jpeg", 85))));
    }
    OverlayOptions options;
    options.message = "Testing the station, back in five minutes";
    options.latency = "RX latency 1.2s";
    options.cameraPip = true;
    double maxMs = 0;
    double totalMs = 0;
    std::int64_t cards = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const QByteArray& slide : slides) {
            QElapsedTimer timer;
            timer.start();
            const QByteArray png = testing::runTask(broadcastOverlay("DL1ABC", slide, options));
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            maxMs = std::max(maxMs, ms);
            totalMs += ms;
            bytes += png.size();
            ++cards;
        }
    }
    state.counters["max_ms"] = maxMs;
    state.counters["mean_ms"] = totalMs / double(cards);
    state.counters["png_kib"] = double(bytes) / double(cards) / 1024.0;
}
BENCHMARK(BM_OverlayCardWithPhotoSlide)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OverlayCardCallsignOnly(benchmark::State& state) {
    OverlayOptions options;
    options.message = "Testing the station";
    for (auto _ : state) {
        benchmark::DoNotOptimize(testing::runTask(broadcastOverlay("DL1ABC", std::nullopt, options)));
    }
}
BENCHMARK(BM_OverlayCardCallsignOnly)->Unit(benchmark::kMillisecond);

}  // namespace
