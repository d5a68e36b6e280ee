// Cost of playing the received picture: the station's player on a 1280x720 transport stream at 1.5 Mbit/s (the
// repeater's medium quality), as the share of one core this process uses, beside the mpv program playing the same
// file with the same options in the same run. Two outputs: decoding only (no picture, no sound), and with the
// picture drawn at 960x540 (the VideoView, which libmpv's software renderer draws into the window's backing
// store, against mpv's own GPU output on the display's OpenGL), the latter only where a display is set and Qt
// draws on it (scripts/bench gives one; run with QT_QPA_PLATFORM=xcb). Beside each share, the part of it the
// software OpenGL rasteriser's threads ("llvmpipe-N") took, and with the picture the player's share over mpv's
// (aim: at most 1.2). Software decoding on both sides; the file loops so the measure never ends early.
#include "player/media_player.h"
#include "player/video_view.h"
#include "bench_processes.h"
#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <memory>

using namespace telvor;
using namespace telvor::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kMeasure = 10s;

const QString& stream() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath("receive.ts");
        telvor::testing::makeMediaFile(file, {"-f",      "lavfi",    "-i",   "testsrc2=size=1280x720:rate=25",
                                              "-f",      "lavfi",    "-i",   "sine=frequency=1000:sample_rate=48000",
                                              "-t",      "20",       "-c:v", "libx264",
                                              "-preset", "veryfast", "-b:v", "1500k",
                                              "-g",      "50",       "-c:a", "aac",
                                              "-f",      "mpegts"});
        return file;
    }();
    return path;
}

// The options both players run with.
const PlayerOptions& shared() {
    static const PlayerOptions options = {{"hwdec", "no"},
                                          {"loop-file", "inf"},
                                          {"ao", "null"},
                                          {"cache-pause-initial", "no"},
                                          {"cache-pause-wait", "0.5"}};
    return options;
}

bool canDraw() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The share of one core the rasteriser's threads of `pid` took between two readings.
double rasteriserShare(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                       double wall) {
    double used = 0;
    for (const auto& [name, seconds] : after) {
        if (name.rfind("llvmpipe", 0) != 0) continue;
        const auto was = before.find(name);
        used += seconds - (was == before.end() ? 0 : was->second);
    }
    return 100.0 * used / wall;
}

// The share of one core the main thread took (its name is the program's): where the view paints.
double mainThreadShare(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                       double wall) {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    const auto now = after.find(name);
    const auto was = before.find(name);
    if (now == after.end() || was == before.end()) return 0;
    return 100.0 * (now->second - was->second) / wall;
}

// The player's share with the picture, for the ratio reported beside mpv's.
double playerWithPicture = 0;

void measurePlayer(benchmark::State& state, bool draw) {
    if (draw && !canDraw()) {
        state.SkipWithError("needs a display (QT_QPA_PLATFORM=xcb)");
        return;
    }
    for (auto _ : state) {
        MediaPlayerOptions options;
        options.mpvOptions = shared();
        if (!draw) options.mpvOptions.emplace_back("vo", "null");
        MediaPlayer player(options);
        std::unique_ptr<VideoView> view;
        if (draw) {
            view = std::make_unique<VideoView>(player);
            view->resize(960, 540);
            view->show();
            telvor::testing::waitUntil([&] { return view->isRendering(); });
        }
        telvor::testing::runTask(player.open(QUrl::fromLocalFile(stream())));
        telvor::testing::waitUntil([&] { return player.position().value_or(0) > 1.0; }, 20s);
        const double cpu0 = processCpuSeconds();
        const auto threads0 = threadCpuSeconds(getpid());
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        const auto threads1 = threadCpuSeconds(getpid());
        const double rasteriser = rasteriserShare(threads0, threads1, wall);
        state.counters["main_thread_pct"] = mainThreadShare(threads0, threads1, wall);
        // Pictures the player left out to keep up: a share bought with dropped pictures would not count.
        if (draw) {
            const auto dropped = telvor::testing::runTask(player.property("frame-drop-count"));
            state.counters["dropped_pictures"] = dropped.is_number() ? dropped.get<double>() : 0;
        }
        telvor::testing::runTask(player.dispose());
        state.SetIterationTime(wall);
        state.counters["core_share_pct"] = 100.0 * cpu / wall;
        state.counters["rasteriser_pct"] = rasteriser;
        if (draw) playerWithPicture = 100.0 * cpu / wall;
    }
}

void measureMpvProgram(benchmark::State& state, bool draw) {
    if (draw && !canDraw()) {
        state.SkipWithError("needs a display (QT_QPA_PLATFORM=xcb)");
        return;
    }
    for (auto _ : state) {
        QStringList arguments{"--no-config", "--no-terminal", "--no-ytdl", "--load-scripts=no", "--osc=no"};
        for (const auto& [name, value] : shared()) {
            arguments << QString::fromStdString("--" + name + "=" + value);
        }
        arguments << (draw ? QStringLiteral("--vo=gpu") : QStringLiteral("--vo=null"));
        // The display's OpenGL is Mesa's software one, which mpv passes over unless allowed.
        if (draw)
            arguments << "--geometry=960x540"
                      << "--gpu-sw=yes";
        arguments << stream();
        std::vector<pid_t> children{startQuiet("mpv", arguments)};
        runFor(2s);  // starts and reaches its first second
        const double cpu0 = childCpuSeconds(children.front());
        const auto threads0 = threadCpuSeconds(children.front());
        const auto t0 = std::chrono::steady_clock::now();
        runFor(kMeasure);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = childCpuSeconds(children.front()) - cpu0;
        const double rasteriser = rasteriserShare(threads0, threadCpuSeconds(children.front()), wall);
        stopAll(children);
        state.SetIterationTime(wall);
        state.counters["core_share_pct"] = 100.0 * cpu / wall;
        state.counters["rasteriser_pct"] = rasteriser;
        if (draw && playerWithPicture > 0 && cpu > 0)
            state.counters["player_over_mpv"] = playerWithPicture / (100.0 * cpu / wall);
    }
}

void BM_PlayerDecodeOnly(benchmark::State& state) { measurePlayer(state, false); }
void BM_MpvProgramDecodeOnly(benchmark::State& state) { measureMpvProgram(state, false); }
void BM_PlayerWithPicture(benchmark::State& state) { measurePlayer(state, true); }
void BM_MpvProgramWithPicture(benchmark::State& state) { measureMpvProgram(state, true); }

BENCHMARK(BM_PlayerDecodeOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MpvProgramDecodeOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayerWithPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MpvProgramWithPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
