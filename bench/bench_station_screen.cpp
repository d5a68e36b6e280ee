// The station screen: one sync of the whole screen from a changed record (median and 99th percentile; aim under
// 2 ms), in DVB mode with every status slot filled, the camera monitor showing the test camera's frames, a
// slideshow loaded and the latency pill up, alternating between two records as consecutive changes do.
#include "core/preferences.h"
#include "core/secure_store.h"
#include "dvb/dvb_tx_status.h"
#include "media/capture_input.h"
#include "player/media_player.h"
#include "station/station_screen.h"
#include "station/quiet_player.h"

#include "support/qt_test_helpers.h"
#include "core/environment.h"
#include "support/store_fakes.h"
#include "station/station_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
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

}  // namespace
