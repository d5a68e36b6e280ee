// The publisher with real FFmpeg on the test camera: key-up to the streaming event (median and maximum of 10
// runs; goal under 1 s) for DVB over UDP through the broadcast-data relay to the fake board and for the repeater
// (nginx-rtmp); and the release with TELVOR_HANG_MS set, from finish() until FFmpeg is gone (median of 10; goal
// within 100 ms for DVB, which kills at once, and within the hang time plus 1 s for the repeater, which drains).
#include "fake_board.h"
#include "media/camera_feed.h"
#include "media/capture_input.h"
#include "media/desktop_publisher.h"
#include "media/request_fixtures.h"
#include "support/fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/qt_test_helpers.h"
#include "support/scoped_environment.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace telvor;
using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 10;
constexpr int kHangMs = 500;

QByteArray transparentCard() {
    QImage card(1280, 720, QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    card.save(&buffer, "PNG");
    return png;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Timings {
    std::vector<double> keyUpMs;
    std::vector<double> releaseMs;
    int failures = 0;
};

Timings measure(const QUrl& endpoint, bool dvb) {
    QTemporaryDir dir;
    const ScopedEnvironment capture(testCaptureVariable, "1");
    const ScopedEnvironment hang("TELVOR_HANG_MS", std::to_string(kHangMs));
    const ScopedEnvironment diagnostics("TELVOR_DIAGNOSTIC_DIR", dir.path().toStdString());
    CameraFeed feed;
    telvor::testing::runTask(feed.start("telvor-test:320x240"));
    DesktopPublisher publisher([]() -> QCoro::Task<> { co_return; });
    bool streaming = false;
    QObject::connect(&publisher, &Publisher::connectionEvent, [&](Connection c) {
        if (c == Connection::streaming) streaming = true;
    });
    PublishRequest request =
        dvb ? telvor::testing::dvbRequest(DvbProfile::software480) : telvor::testing::repeaterRequest(Quality::low);
    request.endpoint = endpoint;
    request.cameraRelay = feed.relayUri();
    request.overlayPng = transparentCard();
    request.audioDevice = QStringLiteral("telvor_null.monitor");

    Timings timings;
    for (int run = 0; run < kRuns; ++run) {
        streaming = false;
        QElapsedTimer clock;
        clock.start();
        try {
            telvor::testing::runTask(publisher.start(request));
        } catch (...) {
            ++timings.failures;
            telvor::testing::runTask(publisher.stop());
            continue;
        }
        if (!telvor::testing::waitUntil([&] { return streaming; }, 45s)) {
            ++timings.failures;
            telvor::testing::runTask(publisher.stop(), 30s);
            continue;
        }
        timings.keyUpMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        telvor::testing::spinFor(1000ms);
        const qint64 pid = publisher.encoderProcessId();
        clock.restart();
        bool finished = false;
        telvor::testing::startTask(publisher.finish([] {}), finished);
        telvor::testing::waitUntil([&] { return telvor::testing::processGone(pid); }, 30s);
        timings.releaseMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        telvor::testing::waitUntil([&] { return finished; }, 30s);
    }
    telvor::testing::runTask(feed.close());
    return timings;
}

void report(benchmark::State& state, const Timings& timings) {
    state.counters["keyup_median_ms"] = median(timings.keyUpMs);
    state.counters["keyup_max_ms"] =
        timings.keyUpMs.empty() ? 0 : *std::max_element(timings.keyUpMs.begin(), timings.keyUpMs.end());
    state.counters["release_median_ms"] = median(timings.releaseMs);
    state.counters["failed_runs"] = timings.failures;
}

void BM_PublisherDvbUdp(benchmark::State& state) {
    for (auto _ : state) {
        fake::FakeBoard board;
        board.listen(QHostAddress("127.0.0.11"));
        board.startUdpInput();
        report(state, measure(board.udpUrl(), true));
    }
}

void BM_PublisherRepeater(benchmark::State& state) {
    for (auto _ : state) {
        telvor::testing::NginxRtmp nginx;
        report(state, measure(QUrl(nginx.url("bench")), false));
    }
}

}  // namespace

BENCHMARK(BM_PublisherDvbUdp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PublisherRepeater)->Iterations(1)->Unit(benchmark::kSecond);
