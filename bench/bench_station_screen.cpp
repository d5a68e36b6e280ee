// The station screen: one sync of the whole screen from a changed record (median and 99th percentile; aim under
// 2 ms), in DVB mode with every status slot filled, the camera monitor showing the test camera's frames, a
// slideshow loaded and the latency pill up, alternating between two records as consecutive changes do. And what
// an idle station does for each camera picture on its main thread: the camera feed cutting the pictures out of
// FFmpeg's output, and the camera monitor painting the newest one (the thread's processor time per picture).
#include "core/preferences.h"
#include "core/secure_store.h"
#include "dvb/dvb_tx_status.h"
#include "media/camera_feed.h"
#include "media/capture_input.h"
#include "player/media_player.h"
#include "station/media_viewport.h"
#include "station/station_screen.h"
#include "station/quiet_player.h"

#include "support/qt_test_helpers.h"
#include "core/environment.h"
#include "support/store_fakes.h"
#include "station/station_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::ceil(q * values.size()) - 1));
    return values[index];
}

void BM_StationScreenSync(benchmark::State& state) {
    QTemporaryDir dir;
    ScopedPreferencesFile preferences(dir.filePath("preferences.json"));
    ScopedSecureStore store("telvor-bench-screen", std::make_shared<MemorySecureStore>());
    ScopedEnvironment capture(testCaptureVariable, "1");
    Preferences().write({{"dvbtMode", QVariant(true)},
                         {"callsign", QVariant("DL1ABC")},
                         {"videoDevice", QVariant("telvor-test:640x480")}});
    StationControllerOptions o;
    o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
        co_return std::vector<CaptureDevice>{{"telvor-test:640x480", "Test pattern 640x480"}};
    };
    o.makePlayer = quietPlayer;
    o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
    o.noReceive = true;
    StationScreenOptions screenOptions;
    screenOptions.makeVideoView = [](MediaPlayer&, QWidget* parent) { return new QWidget(parent); };
    auto screen = std::make_unique<StationScreen>(std::move(o), std::move(screenOptions));
    screen->resize(1280, 720);
    screen->show();
    StationController& station = screen->controller();
    station.initState();
    waitUntil([&] { return station.record().loaded && station.record().cameraFeed->previewFrame(); }, 30s);
    StationRecord& r = StationControllerProbe::record(station);
    r.boardPairing = SdrPairing(std::string(64, 'a'), "1a2b3c4d", "station");
    r.boardReported = true;
    r.boardReadout = SdrBoardReadout{false, true, true};
    r.rxLatencyMs = 640;
    r.rxBufferMs = 210;
    r.latencySummary = "RF 0.41 s";
    r.message = "Could not open the video file.";

    std::vector<double> ms;
    int turn = 0;
    for (auto _ : state) {
        // Each turn changes what a second of the main loop changes: the time left, the latency, a new frame.
        DvbTxSafety safety;
        safety.totRemS = 120 - (turn % 100);
        r.txSafety = safety;
        r.rxLatencyMs = 600 + turn % 50;
        ++turn;
        QCoreApplication::processEvents();  // the camera's next frame arrives between changes
        QElapsedTimer timer;
        timer.start();
        screen->sync();
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    const SharedResult<> shutdown = station.beginShutdown();
    waitUntil([&] { return shutdown.isDone(); }, 30s);
}
BENCHMARK(BM_StationScreenSync)->Unit(benchmark::kMillisecond)->Iterations(500);

// A second of the test camera as the camera feed's FFmpeg writes it: 640x480 fitted to 1280x720, MJPEG at 30
// pictures a second.
QByteArray cameraSecond() {
    QProcess ffmpeg;
    ffmpeg.start(
        QStringLiteral("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-frames:v", "30",
         "-vf", fitPictureFilter(1280, 720), "-c:v", "mjpeg", "-q:v", "3", "-f", "image2pipe", "pipe:1"});
    ffmpeg.waitForFinished(60000);
    return ffmpeg.readAllStandardOutput();
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The pictures cut out of the camera's output as it comes from the pipe, in FFmpeg's writes of 32 KiB.
void BM_CameraPicturesFromThePipe(benchmark::State& state) {
    const QByteArray second = cameraSecond();
    std::vector<QByteArray> chunks;
    for (qsizetype at = 0; at < second.size(); at += 32768) chunks.push_back(second.mid(at, 32768));
    JpegStreamSplitter splitter;
    std::size_t pictures = 0;
    const double start = threadSeconds();
    for (auto _ : state) {
        for (const QByteArray& chunk : chunks) pictures += splitter.add(chunk).size();
    }
    state.counters["us_per_picture"] = (threadSeconds() - start) * 1e6 / double(std::max<std::size_t>(pictures, 1));
}
BENCHMARK(BM_CameraPicturesFromThePipe)->Unit(benchmark::kMillisecond)->Iterations(100);

// The camera monitor at its small size (160x120) and its large one (480x360) painting each new picture.
void BM_CameraMonitorPicture(benchmark::State& state) {
    const QByteArray second = cameraSecond();
    JpegStreamSplitter splitter;
    const std::vector<QByteArray> pictures = splitter.add(second);
    if (pictures.empty()) {
        state.SkipWithError("FFmpeg made no pictures");
        return;
    }
    CameraMonitor monitor;
    monitor.resize(state.range(0) == 1 ? QSize(480, 360) : QSize(160, 120));
    monitor.show();
    waitUntil([&] { return monitor.windowHandle() && monitor.windowHandle()->isExposed(); }, 10s);
    CameraPreviewInputs in;
    std::size_t shown = 0;
    const double start = threadSeconds();
    for (auto _ : state) {
        in.cameraFrame = pictures[shown++ % pictures.size()];
        monitor.set(in);
        monitor.repaint();
    }
    state.counters["us_per_picture"] = (threadSeconds() - start) * 1e6 / double(std::max<std::size_t>(shown, 1));
}
BENCHMARK(BM_CameraMonitorPicture)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace
