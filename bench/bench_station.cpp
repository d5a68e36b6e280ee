// The station at rest. Start to loaded: the controller's whole load sequence (settings, no board, the test
// camera started, reception opened) from construction to its loaded flag, and this process's resident memory
// once loaded (aim: 1 s, under 250 MB). The idle station: the whole host executable in station mode under the X
// display of scripts/with-test-env, with nothing playing, measured from outside over 60 s after a 5 s start
// (its CPU time as a share of one core and its resident memory; aim: under 2 % and 250 MB).
#include "core/preferences.h"
#include "core/repeater_endpoints.h"
#include "core/secure_store.h"
#include "media/capture_input.h"
#include "station/station_controller.h"

#include "bench_processes.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using namespace telvor;
using namespace std::chrono_literals;

double residentMegabytes(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_StationStartToLoaded(benchmark::State& state) {
    qputenv(testCaptureVariable, "1");
    QTemporaryDir dir;
    ScopedPreferencesFile preferences(dir.filePath("preferences.json"));
    ScopedSecureStore store("telvor-bench", std::make_shared<testing::MemorySecureStore>());
    Preferences().write({{"videoDevice", QVariant("telvor-test:640x480")}});
    // Reception opens at the end of loading, from a repeater on loopback where nothing answers.
    const ScopedRepeaterEndpoints repeater("rtmp://127.0.0.1:9/live", "http://127.0.0.1:9/hls/index.m3u8");
    double resident = 0;
    for (auto _ : state) {
        StationControllerOptions options;
        options.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        options.screenOnTop = [] { return true; };
        QElapsedTimer timer;
        timer.start();
        auto station = std::make_unique<StationController>(options);
        station->initState();
        testing::waitUntil([&] { return station->record().loaded; }, 30s);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        resident = residentMegabytes("self");
        const SharedResult<> shutdown = station->beginShutdown();
        testing::waitUntil([&] { return shutdown.isDone(); }, 30s);
        station.reset();
    }
    state.counters["rss_mb"] = resident;
}
BENCHMARK(BM_StationStartToLoaded)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_StationProcessIdle(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display: run it under scripts/with-test-env");
        return;
    }
    const QString build = QCoreApplication::applicationDirPath() + "/..";
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("DRAVEL_TEST", "1");
    qputenv(testCaptureVariable, "1");
    for (auto _ : state) {
        std::vector<pid_t> children{bench::startQuiet(build + "/telvor_zaviredud", {})};
        if (children[0] == 0) {
            state.SkipWithError("the host did not start");
            return;
        }
        bench::runFor(std::chrono::seconds(5));
        const double before = bench::childCpuSeconds(children[0]);
        bench::runFor(std::chrono::seconds(60));
        const double used = bench::childCpuSeconds(children[0]) - before;
        state.counters["rss_mb"] = residentMegabytes(std::to_string(children[0]));
        state.counters["cpu_pct_of_core"] = used / 60.0 * 100.0;
        bench::stopAll(children);
    }
}
BENCHMARK(BM_StationProcessIdle)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
