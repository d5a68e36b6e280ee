// A whole station's resident memory over many transmissions through the repeater: station A keys up by a click
// on its push-to-talk control, stays on the air a few seconds, releases by a second click, and once its own
// receive player has seen the stream end and the repeater has settled, its resident memory (and the anonymous
// part of it) is read; station B, beside it, only receives. Twelve presses by default (TELVOR_BENCH_PRESSES),
// reported press by press and as the growth per press over the last half (aim: none once the first
// transmissions have warmed the encoder's, the player's and the rasteriser's pools). With
// TELVOR_BENCH_LATENCY_TOOLS set, both have the latency tools on, as in the two-station benchmark. With
// TELVOR_BENCH_PAUSE_FILE set, each round waits while that file exists, so that a tool can look at the
// stations between transmissions.
//
// What it showed first (glibc 2.36, 8 cores): resident memory rising by 10 to 30 MB a press, slowing after
// about eight, while malloc_info's memory in use stayed level and heaptrack found no allocation of the
// presses still alive at the end; the rest was memory freed into the ~60 thread arenas and kept there, since
// glibc raises its mmap and trim thresholds whenever a large block is freed. Fixing the thresholds
// (GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072) kept it level but
// cost about 28,000 page faults a second per station: the pictures became fresh mappings at every frame.
// Handing the free pages back a few seconds after each transmission and each received stream (trimFreeMemory),
// ten presses, load about 6: A 205 -> 359 MB and 2.9 MB a press over the last half, B 204 -> 328 MB and 4.4 MB
// (without it, the same run: A 205 -> 408 MB and 7.8 MB a press, B 204 -> 354 MB and 7.9 MB). The first
// transmission's 100 MB stay: the memory in use itself rises from about 48 to 105 MB with it and then stays level.
#include "station/two_stations.h"

#include "bench_processes.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace telvor;
using namespace telvor::testing;
using namespace telvor::testing::two;
using namespace std::chrono_literals;

// "VmRSS" of /proc/<pid>/status and "Anonymous" of smaps_rollup, in MB.
std::pair<double, double> resident(qint64 pid) {
    double rss = 0, anon = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Anonymous:", 0) == 0) anon = std::stod(line.substr(10)) / 1024.0;
    return {rss, anon};
}

double slope(const std::vector<double>& values, std::size_t from) {
    double mx = 0, my = 0;
    const double n = double(values.size() - from);
    for (std::size_t i = from; i < values.size(); ++i) mx += double(i), my += values[i];
    mx /= n;
    my /= n;
    double num = 0, den = 0;
    for (std::size_t i = from; i < values.size(); ++i)
        num += (double(i) - mx) * (values[i] - my), den += (double(i) - mx) * (double(i) - mx);
    return den > 0 ? num / den : 0;
}

void BM_TransmissionResident(benchmark::State& state) {
    const int presses = std::getenv("TELVOR_BENCH_PRESSES") ? std::atoi(std::getenv("TELVOR_BENCH_PRESSES")) : 12;
    const char* pauseFile = std::getenv("TELVOR_BENCH_PAUSE_FILE");
    PrivateDisplay display(2600, 800);
    XcbClient x;
    XTestInput input(x);
    NginxRtmp repeater;
    if (!display.ready() || !x.ok()) {
        state.SkipWithError("no display");
        return;
    }
    Station a("A");
    Station b("B");
    b.left = 1300;
    QStringList common{"--microphone=telvor_null_source", "--stream-key=" + kStreamKey};
    if (std::getenv("TELVOR_BENCH_LATENCY_TOOLS")) common << "--latency-tools";
    if (!startPair(a, b, repeater, common)) {
        state.SkipWithError("the stations did not start");
        return;
    }
    std::optional<Controls> controlsA;
    std::optional<Controls> controlsB;
    if (!waitForControls(x, a, b, controlsA, controlsB)) {
        state.SkipWithError("the stations did not load");
        return;
    }
    std::fprintf(stderr, "pids: A %lld, B %lld\n", a.pid(), b.pid());
    bench::runFor(10s);
    const auto click = [&] {
        std::optional<xcb_window_t> window;
        return waitUntil([&] { return (window = a.window(x)).has_value(); }, 20s) &&
               input.click(*window, controlsA->ptt.x(), controlsA->ptt.y());
    };
    std::vector<double> rssA{resident(a.pid()).first}, rssB{resident(b.pid()).first};
    std::fprintf(stderr, "press  0: A %6.1f MB (anon %6.1f), B %6.1f MB (anon %6.1f)\n", rssA[0],
                 resident(a.pid()).second, rssB[0], resident(b.pid()).second);
    for (auto _ : state) {
        for (int press = 1; press <= presses; ++press) {
            const int active = a.count("[ptt] transmission active");
            const int ended = a.count("[ptt] transmission ended");
            if (!click() || !waitUntil([&] { return a.count("[ptt] transmission active") > active; }, 60s)) {
                state.SkipWithError("A did not go on the air");
                return;
            }
            bench::runFor(5s);
            if (!click() || !waitUntil([&] { return a.count("[ptt] transmission ended") > ended; }, 60s)) {
                state.SkipWithError("A did not end its transmission");
                return;
            }
            // The repeater's playlist ends and both players give the stream up.
            bench::runFor(12s);
            const auto [ra, aa] = resident(a.pid());
            const auto [rb, ab] = resident(b.pid());
            rssA.push_back(ra);
            rssB.push_back(rb);
            std::fprintf(stderr, "press %2d: A %6.1f MB (anon %6.1f), B %6.1f MB (anon %6.1f)\n", press, ra, aa, rb,
                         ab);
            while (pauseFile && QFile::exists(pauseFile)) bench::runFor(1s);
        }
    }
    const std::size_t half = rssA.size() / 2;
    state.counters["A_first_MB"] = rssA.front();
    state.counters["A_last_MB"] = rssA.back();
    state.counters["B_first_MB"] = rssB.front();
    state.counters["B_last_MB"] = rssB.back();
    state.counters["A_MB_per_press_late"] = slope(rssA, half);
    state.counters["B_MB_per_press_late"] = slope(rssB, half);
    for (Station* s : {&a, &b}) {
        QFile log(artefactPath(QString("transmission-resident-%1.log").arg(s->name())));
        if (log.open(QIODevice::WriteOnly)) log.write(s->log().toUtf8());
        if (const auto window = s->window(x)) x.sendDeleteWindow(*window);
        s->process().waitForFinished(60000);
    }
}
BENCHMARK(BM_TransmissionResident)->Iterations(1)->Unit(benchmark::kSecond);

// One long transmission through the repeater, its own stream coming back to A's receive player all along (and
// to B's beside it): A keys up by one click, which latches, and both stations' resident memory is read every
// 10 s for TELVOR_BENCH_MINUTES (30 by default). Goal: A's resident memory at the end within 10 % of its value
// after 2 minutes; "A_growth_pct" is the change from there, and "A_MB_per_min_late" the slope over the second
// half of the run.
//
// What it showed (8 cores at load 30 to 45, each run on four cores of its own): with libmpv's own demuxer
// limits (150 MiB ahead, 50 MiB behind) A rose by 13 to 14 MB a minute (278 -> 352 MB over 6 minutes, B the
// same), the packets behind the picture piling up at the stream's rate; with the receive profiles' 16 and
// 4 MiB, 30 minutes: A 286 MB after 2 minutes, 298 MB at the end (+4.3 %, 0.10 MB a minute over the second
// half), B 269 -> 281 MB (+4.7 %).
//
// On a loaded machine (the whole run on two cores beside three busy loops) A's transmission ended by itself after
// 2 to 7 minutes: FFmpeg, at 0.7 to 0.9 times real time, left the camera relay unread for more than the loopback
// server's 5 s, the relay dropped it ("Stream ends prematurely", "Read error"), and the transmission failed as a
// lost camera or a stalled encoder. With the relay keeping its paused reader, the same setup stayed on the air
// for the whole 10 minutes until released.
void BM_LongTransmissionResident(benchmark::State& state) {
    const double minutes = std::getenv("TELVOR_BENCH_MINUTES") ? std::atof(std::getenv("TELVOR_BENCH_MINUTES")) : 30;
    PrivateDisplay display(2600, 800);
    XcbClient x;
    XTestInput input(x);
    NginxRtmp repeater;
    if (!display.ready() || !x.ok()) {
        state.SkipWithError("no display");
        return;
    }
    Station a("A");
    Station b("B");
    b.left = 1300;
    const QStringList common{"--microphone=telvor_null_source", "--stream-key=" + kStreamKey};
    if (!startPair(a, b, repeater, common)) {
        state.SkipWithError("the stations did not start");
        return;
    }
    std::optional<Controls> controlsA;
    std::optional<Controls> controlsB;
    if (!waitForControls(x, a, b, controlsA, controlsB)) {
        state.SkipWithError("the stations did not load");
        return;
    }
    std::fprintf(stderr, "pids: A %lld, B %lld\n", a.pid(), b.pid());
    // Each station's log and its encoder's diagnostics are kept whatever the outcome.
    struct KeepLogs {
        std::vector<Station*> stations;
        ~KeepLogs() {
            for (Station* s : stations) {
                QFile log(artefactPath(QString("long-transmission-resident-%1.log").arg(s->name())));
                if (log.open(QIODevice::WriteOnly)) log.write(s->log().toUtf8());
                const QString ffmpeg = s->supportFile("last-ffmpeg.log");
                QFile diagnostics(artefactPath(QString("long-transmission-resident-%1-ffmpeg.log").arg(s->name())));
                if (!ffmpeg.isEmpty() && diagnostics.open(QIODevice::WriteOnly)) diagnostics.write(ffmpeg.toUtf8());
            }
        }
    } keepLogs{{&a, &b}};
    bench::runFor(10s);
    const auto click = [&] {
        std::optional<xcb_window_t> window;
        return waitUntil([&] { return (window = a.window(x)).has_value(); }, 20s) &&
               input.click(*window, controlsA->ptt.x(), controlsA->ptt.y());
    };
    const double idleA = resident(a.pid()).first;
    const double idleB = resident(b.pid()).first;
    std::vector<double> rssA;
    std::vector<double> rssB;
    for (auto _ : state) {
        if (!click() || !waitUntil([&] { return a.count("[ptt] transmission active") > 0; }, 60s)) {
            state.SkipWithError("A did not go on the air");
            return;
        }
        const auto samples = int(minutes * 6);
        for (int i = 1; i <= samples; ++i) {
            bench::runFor(10s);
            const auto [ra, aa] = resident(a.pid());
            const auto [rb, ab] = resident(b.pid());
            rssA.push_back(ra);
            rssB.push_back(rb);
            if (i % 6 == 0)
                std::fprintf(stderr, "%5.1f min: A %6.1f MB (anon %6.1f), B %6.1f MB (anon %6.1f)\n", i / 6.0, ra, aa,
                             rb, ab);
            if (a.count("[ptt] transmission ended") > 0) {
                state.SkipWithError("A's transmission ended by itself");
                return;
            }
        }
        if (!click() || !waitUntil([&] { return a.count("[ptt] transmission ended") > 0; }, 60s)) {
            state.SkipWithError("A did not end its transmission");
            return;
        }
    }
    const std::size_t twoMinutes = std::min<std::size_t>(11, rssA.size() - 1);
    const std::size_t half = rssA.size() / 2;
    state.counters["A_idle_MB"] = idleA;
    state.counters["A_2min_MB"] = rssA[twoMinutes];
    state.counters["A_last_MB"] = rssA.back();
    state.counters["A_growth_pct"] = (rssA.back() / rssA[twoMinutes] - 1) * 100;
    state.counters["A_MB_per_min_late"] = slope(rssA, half) * 6;
    state.counters["B_idle_MB"] = idleB;
    state.counters["B_2min_MB"] = rssB[twoMinutes];
    state.counters["B_last_MB"] = rssB.back();
    state.counters["B_growth_pct"] = (rssB.back() / rssB[twoMinutes] - 1) * 100;
    state.counters["B_MB_per_min_late"] = slope(rssB, half) * 6;
    state.counters["goal_pct"] = 10;
    for (Station* s : {&a, &b}) {
        if (const auto window = s->window(x)) x.sendDeleteWindow(*window);
        s->process().waitForFinished(60000);
    }
}
BENCHMARK(BM_LongTransmissionResident)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
