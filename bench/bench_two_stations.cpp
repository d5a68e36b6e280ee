// Two whole stations on one machine, measured from outside as their operators meet them: station A keys up by
// a click on its push-to-talk control, and the time runs until station B's screen shows the picture (read back
// from the display every 20 ms); then A releases and B's picture goes before the next round. Over the board's
// loopback air with the low-latency profile and the normal one, and through nginx-rtmp as the repeater (aims:
// under 1.5 s over the board, under 4 s over the repeater). Beside it, each station's own CPU time as a share
// of one core and its resident memory while A is on the air and while both are idle (10 s each; aims: under
// 5 % of a core beyond the encoder and the player while idle, under 250 MB). The CPU share is the station
// process's own, with the player inside it and without its FFmpeg children.
#include "station/two_stations.h"

#include "bench_processes.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

using namespace telvor;
using namespace telvor::testing;
using namespace telvor::testing::two;
using namespace std::chrono_literals;

double residentMegabytes(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Both stations' CPU share of one core and resident memory over `duration`.
struct Load {
    double cpuA = 0, cpuB = 0, rssA = 0, rssB = 0;
};
Load measure(Station& a, Station& b, std::chrono::seconds duration) {
    const double a0 = bench::childCpuSeconds(a.pid());
    const double b0 = bench::childCpuSeconds(b.pid());
    QElapsedTimer timer;
    timer.start();
    bench::runFor(duration);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return {100 * (bench::childCpuSeconds(a.pid()) - a0) / seconds,
            100 * (bench::childCpuSeconds(b.pid()) - b0) / seconds, residentMegabytes(a.pid()),
            residentMegabytes(b.pid())};
}

enum class Path { dvbLowLatency, dvb, repeater };

void BM_TwoStationsPressToPicture(benchmark::State& state) {
    const Path path = Path(state.range(0));
    const bool dvb = path != Path::repeater;
    const QString uuid = QString("7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4f%1").arg(int(path));
    PrivateDisplay display(2600, 800);
    XcbClient x;
    XTestInput input(x);
    BoardProcess board;
    NginxRtmp repeater;
    if (!display.ready() || !x.ok() || !board.start("127.0.0.61", uuid)) {
        state.SkipWithError("no display or board");
        return;
    }
    const ForgetPairing forget{uuid.toStdString()};

    Station a("A");
    Station b("B");
    b.left = 1300;
    QStringList common{"--latency-tools",
                       "--microphone=telvor_null_source",
                       "--stream-key=" + kStreamKey,
                       "--board-host=127.0.0.61",
                       "--board-uuid=" + uuid,
                       "--board-token=" + kToken};
    if (dvb)
        common << "--dvb"
               << "--udp";
    if (path == Path::dvbLowLatency) common << "--low-latency";
    if (!a.writeProfile(repeater, QStringList{"--callsign=TWO1A", "--camera=telvor-test:640x480"} + common) ||
        !b.writeProfile(repeater, QStringList{"--callsign=TWO1B", "--camera=telvor-test:320x240"} + common) ||
        !a.start(repeater) || !b.start(repeater)) {
        state.SkipWithError("the stations did not start");
        return;
    }
    std::optional<Controls> controlsA;
    std::optional<Controls> controlsB;
    const bool loaded = waitUntil(
        [&] {
            const auto shotA = grab(x, a);
            const auto shotB = grab(x, b);
            if (shotA) controlsA = findControls(*shotA);
            if (shotB) controlsB = findControls(*shotB);
            return controlsA && controlsB;
        },
        90s);
    if (!loaded) {
        state.SkipWithError("the stations did not load");
        return;
    }
    // Settled: both have loaded their cameras and reception.
    bench::runFor(5s);
    const Load idle = measure(a, b, 10s);

    const auto picture = [&](bool wanted) {
        const auto shot = grab(x, b);
        if (!shot) return false;
        const double share = pictureShare(*shot, controlsB->video);
        return wanted ? share > 0.25 : share < 0.03;
    };
    const auto click = [&] {
        std::optional<xcb_window_t> window;
        return waitUntil([&] { return (window = a.window(x)).has_value(); }, 20s) &&
               input.click(*window, controlsA->ptt.x(), controlsA->ptt.y());
    };
    Load onAir;
    int rounds = 0;
    for (auto _ : state) {
        const int before = a.count("[ptt] transmission active");
        // The time runs from the button's down (the click's down comes 150 ms after the move).
        std::optional<xcb_window_t> window;
        if (!waitUntil([&] { return (window = a.window(x)).has_value(); }, 20s)) break;
        input.moveTo(*window, controlsA->ptt.x(), controlsA->ptt.y());
        bench::runFor(150ms);
        QElapsedTimer timer;
        timer.start();
        input.press();
        bench::runFor(40ms);
        input.release();
        bool shown = false;
        while (!(shown = picture(true)) && timer.elapsed() < 60000) bench::runFor(20ms);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!shown || a.count("[ptt] transmission active") <= before) {
            state.SkipWithError("B never showed A's picture");
            break;
        }
        if (rounds++ == 0) onAir = measure(a, b, 10s);
        const int ended = a.count("[ptt] transmission ended");
        click();
        waitUntil([&] { return a.count("[ptt] transmission ended") > ended; }, 60s);
        waitUntil([&] { return picture(false); }, 90s);
        // The board's receiver and the repeater settle before the next key-up.
        bench::runFor(3s);
    }
    state.counters["idle_cpu_A_%"] = idle.cpuA;
    state.counters["idle_cpu_B_%"] = idle.cpuB;
    state.counters["idle_rss_A_MB"] = idle.rssA;
    state.counters["idle_rss_B_MB"] = idle.rssB;
    state.counters["air_cpu_A_%"] = onAir.cpuA;
    state.counters["air_cpu_B_%"] = onAir.cpuB;
    state.counters["air_rss_A_MB"] = onAir.rssA;
    state.counters["air_rss_B_MB"] = onAir.rssB;
    for (Station* s : {&a, &b}) {
        if (const auto window = s->window(x)) x.sendDeleteWindow(*window);
        s->process().waitForFinished(60000);
    }
}
BENCHMARK(BM_TwoStationsPressToPicture)
    ->ArgName("path")
    ->Arg(int(Path::dvbLowLatency))
    ->Arg(int(Path::dvb))
    ->Arg(int(Path::repeater))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
