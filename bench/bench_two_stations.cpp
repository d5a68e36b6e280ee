// Two whole stations on one machine, measured from outside as their operators meet them: station A keys up by
// a click on its push-to-talk control, and the time runs until station B's screen shows the picture (read back
// from the display every 20 ms); then A releases and B's picture goes before the next round. Over the board's
// loopback air with the low-latency profile and the normal one, and through nginx-rtmp as the repeater (median
// and maximum of five presses; aims: under 1.5 s over the board, under 4 s over the repeater). Each press's
// steps, as both stations logged them, go to build/artefacts/two-stations-bench-<path>.txt, both logs beside.
// Beside it, each station's CPU as a share of one core and its resident memory while A is on the air and while
// both are idle (10 s each; aims: under 5 % of a core beyond the encoder and the player while idle, under
// 250 MB), by thread: the station's own, the player's and the software rasteriser's; FFmpeg children are not in
// it. Then one idle station's own threads beside their floor; last, one idle DVB station's resident memory over
// five minutes.
#include "station/two_stations.h"

#include "bench_processes.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace telvor;
using namespace telvor::testing;
using namespace telvor::testing::two;
using namespace std::chrono_literals;

// One line of /proc/<pid>/status in megabytes: "VmRSS" for all resident memory, "RssAnon" for the part that is
// no file's (under Xvfb about 130 MB of the rest are the libraries' pages, some 65 MB of them the software
// rasteriser's driver and compiler).
double residentMegabytes(qint64 pid, const std::string& field = "VmRSS") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// One station's CPU over a stretch, as shares of one core: its own threads (the screen, Qt's pools, the
// station's readers), the player's ("mpv/..."), and the software rasteriser that composes the window under
// Xvfb ("llvmpipe-N", a graphics card's work on an operator's desktop); FFmpeg children are not in it.
struct Share {
    double own = 0, player = 0, gl = 0, rss = 0, anon = 0;
    std::string top;  // the busiest own threads
};
Share share(const std::map<std::string, double>& before, const std::map<std::string, double>& after, double seconds,
            qint64 pid) {
    Share s;
    std::vector<std::pair<double, std::string>> own;
    for (const auto& [name, used] : after) {
        const auto was = before.find(name);
        const double percent = 100 * (used - (was == before.end() ? 0 : was->second)) / seconds;
        if (name.rfind("mpv/", 0) == 0) {
            s.player += percent;
        } else if (name.rfind("llvmpipe", 0) == 0) {
            s.gl += percent;
        } else {
            s.own += percent;
            own.emplace_back(percent, name);
        }
    }
    std::sort(own.rbegin(), own.rend());
    for (std::size_t i = 0; i < own.size() && i < 3; ++i) {
        char part[80];
        std::snprintf(part, sizeof part, "%s%s %.1f%%", i ? ", " : "", own[i].second.c_str(), own[i].first);
        s.top += part;
    }
    s.rss = residentMegabytes(pid);
    s.anon = residentMegabytes(pid, "RssAnon");
    return s;
}

struct Load {
    Share a, b;
};
Load measure(Station& a, Station& b, std::chrono::seconds duration) {
    const auto a0 = bench::threadCpuSeconds(a.pid());
    const auto b0 = bench::threadCpuSeconds(b.pid());
    QElapsedTimer timer;
    timer.start();
    bench::runFor(duration);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return {share(a0, bench::threadCpuSeconds(a.pid()), seconds, a.pid()),
            share(b0, bench::threadCpuSeconds(b.pid()), seconds, b.pid())};
}

// The log lines both stations wrote from shortly before `from` to `to`, each with its milliseconds from `from`:
// the steps of one key-up as the stations saw them.
QString timeline(Station& a, Station& b, const QDateTime& from, const QDateTime& to) {
    QStringList lines;
    for (Station* s : {&a, &b}) {
        for (const QString& line : s->log().split('\n', Qt::SkipEmptyParts)) {
            const QDateTime at = QDateTime::fromString(line.section(' ', 0, 0), Qt::ISODateWithMs);
            if (!at.isValid() || at < from.addMSecs(-500) || at > to.addMSecs(500)) continue;
            lines << QString("%1 %2 %3").arg(from.msecsTo(at), 7, 10, QChar(' ')).arg(s->name(), line.section(' ', 1));
        }
    }
    std::sort(lines.begin(), lines.end(), [](const QString& x, const QString& y) {
        return x.section(' ', 0, 0, QString::SectionSkipEmpty).toLongLong() <
               y.section(' ', 0, 0, QString::SectionSkipEmpty).toLongLong();
    });
    return lines.join('\n');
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
    if (!startPair(a, b, repeater, common)) {
        state.SkipWithError("the stations did not start");
        return;
    }
    std::optional<Controls> controlsA;
    std::optional<Controls> controlsB;
    const bool loaded = waitForControls(x, a, b, controlsA, controlsB);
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
    std::vector<double> presses;
    QString steps;
    for (auto _ : state) {
        const int before = a.count("[ptt] transmission active");
        // The time runs from the button's down (the click's down comes 150 ms after the move).
        std::optional<xcb_window_t> window;
        if (!waitUntil([&] { return (window = a.window(x)).has_value(); }, 20s)) break;
        input.moveTo(*window, controlsA->ptt.x(), controlsA->ptt.y());
        bench::runFor(150ms);
        QElapsedTimer timer;
        timer.start();
        const QDateTime pressed = QDateTime::currentDateTimeUtc();
        input.press();
        bench::runFor(40ms);
        input.release();
        bool shown = false;
        while (!(shown = picture(true)) && timer.elapsed() < 60000) bench::runFor(20ms);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        steps += QString("== press %1: %2 ms to the picture on B\n%3\n")
                     .arg(presses.size() + 1)
                     .arg(qRound(seconds * 1000))
                     .arg(timeline(a, b, pressed, QDateTime::currentDateTimeUtc()));
        if (!shown || a.count("[ptt] transmission active") <= before) {
            state.SkipWithError("B never showed A's picture");
            break;
        }
        presses.push_back(seconds * 1000);
        if (presses.size() == 1) onAir = measure(a, b, 10s);
        const int ended = a.count("[ptt] transmission ended");
        click();
        waitUntil([&] { return a.count("[ptt] transmission ended") > ended; }, 60s);
        waitUntil([&] { return picture(false); }, 90s);
        // The board's receiver and the repeater settle before the next key-up.
        bench::runFor(3s);
    }
    const char* names[] = {"dvb-low-latency", "dvb", "repeater"};
    QFile file(artefactPath(QString("two-stations-bench-%1.txt").arg(names[int(path)])));
    if (file.open(QIODevice::WriteOnly)) file.write(steps.toUtf8());
    for (Station* s : {&a, &b}) {
        QFile log(artefactPath(QString("two-stations-bench-%1-%2.log").arg(names[int(path)], s->name())));
        if (log.open(QIODevice::WriteOnly)) log.write(s->log().toUtf8());
    }
    std::sort(presses.begin(), presses.end());
    if (!presses.empty()) {
        state.counters["press_median_ms"] = presses[presses.size() / 2];
        state.counters["press_max_ms"] = presses.back();
    }
    const auto report = [&](const char* stretch, const char* station, const Share& s) {
        state.counters[std::string(stretch) + "_" + station + "_own_%"] = s.own;
        state.counters[std::string(stretch) + "_" + station + "_player_%"] = s.player;
        state.counters[std::string(stretch) + "_" + station + "_gl_%"] = s.gl;
        state.counters[std::string(stretch) + "_" + station + "_rss_MB"] = s.rss;
        state.counters[std::string(stretch) + "_" + station + "_anon_MB"] = s.anon;
        std::fprintf(stderr, "%s %s: own %.1f%% (%s), player %.1f%%, rasteriser %.1f%%, %.0f MB (%.0f MB anonymous)\n",
                     stretch, station, s.own, s.top.c_str(), s.player, s.gl, s.rss, s.anon);
    };
    report("idle", "A", idle.a);
    report("idle", "B", idle.b);
    report("air", "A", onAir.a);
    report("air", "B", onAir.b);
    std::fprintf(stderr, "timeline: %s\n", qPrintable(file.fileName()));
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
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One station at rest, beside its floor measured in the same run: the station's own threads (not the player's,
// not the software rasteriser's, not its FFmpeg children) as a share of one core over 20 s once loaded and
// settled (aim: under 5 %), and the floor's, a program that only shows a window of the same size on the same
// display and reads the same camera's FFmpeg output from its pipe (bench/idle_floor.cpp). Beside each, the
// wake-ups per second of its threads (voluntary context switches), the busiest first. In DVB mode the station
// receives the board's air with nobody on it; in repeater mode it asks the repeater for a stream nobody sends.
struct Wakeups {
    double total = 0;
    std::string top;
};
// Voluntary context switches of each own thread (the player's and the rasteriser's left out) by name.
std::map<std::string, double> threadWakeups(qint64 pid) {
    std::map<std::string, double> counts;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        std::string name;
        double voluntary = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::stod(line.substr(24));
        }
        if (name.rfind("mpv/", 0) == 0 || name.rfind("llvmpipe", 0) == 0) continue;
        counts[name] += voluntary;
    }
    return counts;
}
Wakeups wakeupsPerSecond(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                         double seconds) {
    Wakeups w;
    std::vector<std::pair<double, std::string>> rates;
    for (const auto& [name, count] : after) {
        const auto was = before.find(name);
        const double rate = (count - (was == before.end() ? 0 : was->second)) / seconds;
        w.total += rate;
        rates.emplace_back(rate, name);
    }
    std::sort(rates.rbegin(), rates.rend());
    for (std::size_t i = 0; i < rates.size() && i < 4; ++i) {
        char part[80];
        std::snprintf(part, sizeof part, "%s%s %.0f", i ? ", " : "", rates[i].second.c_str(), rates[i].first);
        w.top += part;
    }
    return w;
}

struct IdleFigures {
    Share share;
    Wakeups wakeups;
};
IdleFigures measureIdle(qint64 pid, std::chrono::seconds duration) {
    const auto cpu0 = bench::threadCpuSeconds(pid);
    const auto wake0 = threadWakeups(pid);
    QElapsedTimer timer;
    timer.start();
    bench::runFor(duration);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return {share(cpu0, bench::threadCpuSeconds(pid), seconds, pid),
            wakeupsPerSecond(wake0, threadWakeups(pid), seconds)};
}

void BM_IdleStationBesideFloor(benchmark::State& state) {
    const bool dvb = state.range(0) == 1;
    const QString uuid = QStringLiteral("7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4fa");
    const QString camera = QStringLiteral("telvor-test:640x480");
    PrivateDisplay display(1300, 800);
    XcbClient x;
    BoardProcess board;
    NginxRtmp repeater;
    if (!display.ready() || !x.ok() || !board.start("127.0.0.63", uuid)) {
        state.SkipWithError("no display or board");
        return;
    }
    const ForgetPairing forget{uuid.toStdString()};
    Station station("A");
    QStringList profile{"--callsign=IDLE1", "--camera=" + camera, "--microphone=telvor_null_source",
                        "--stream-key=" + kStreamKey};
    if (dvb)
        profile << "--board-host=127.0.0.63"
                << "--board-uuid=" + uuid << "--board-token=" + kToken << "--dvb"
                << "--udp";
    if (!station.writeProfile(repeater, profile)) {
        state.SkipWithError("the profile was not written");
        return;
    }
    const auto stretch = std::chrono::seconds(20);
    for (auto _ : state) {
        // The floor first, alone on the display.
        QProcess floor;
        QProcessEnvironment env = station.environment(repeater);
        floor.setProcessEnvironment(env);
        floor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        floor.start(TELVOR_IDLE_FLOOR_EXE, {camera, "1280", "760"});
        if (!floor.waitForStarted(10000)) {
            state.SkipWithError("the floor did not start");
            return;
        }
        bench::runFor(5s);
        const IdleFigures floorIdle = measureIdle(floor.processId(), stretch);
        floor.terminate();
        floor.waitForFinished(10000);

        std::optional<Controls> controls;
        std::optional<QImage> shot;
        const bool started = station.start(repeater);
        if (!started || !waitUntil(
                            [&] {
                                shot = grab(x, station);
                                if (shot) controls = findControls(*shot);
                                return controls.has_value();
                            },
                            90s)) {
            if (shot) shot->save(artefactPath("idle-station-bench-not-loaded.png"));
            state.SkipWithError("the station did not load");
            return;
        }
        std::fprintf(stderr, "station pid %lld\n", station.pid());
        bench::runFor(10s);  // loaded and settled
        const IdleFigures idle = measureIdle(station.pid(), stretch);
        state.SetIterationTime(double(stretch.count()));

        state.counters["own_%"] = idle.share.own;
        state.counters["floor_%"] = floorIdle.share.own;
        state.counters["own_over_floor_%"] = idle.share.own - floorIdle.share.own;
        state.counters["wakeups_per_s"] = idle.wakeups.total;
        state.counters["floor_wakeups_per_s"] = floorIdle.wakeups.total;
        std::fprintf(stderr,
                     "idle station (%s): own %.1f%% of a core (%s), player %.1f%%, rasteriser %.1f%%; wake-ups %.0f/s "
                     "(%s)\n",
                     dvb ? "dvb" : "repeater", idle.share.own, idle.share.top.c_str(), idle.share.player, idle.share.gl,
                     idle.wakeups.total, idle.wakeups.top.c_str());
        std::fprintf(stderr, "floor: own %.1f%% of a core (%s); wake-ups %.0f/s (%s)\n", floorIdle.share.own,
                     floorIdle.share.top.c_str(), floorIdle.wakeups.total, floorIdle.wakeups.top.c_str());
        if (const auto window = station.window(x)) x.sendDeleteWindow(*window);
        station.process().waitForFinished(60000);
    }
}
BENCHMARK(BM_IdleStationBesideFloor)
    ->ArgName("dvb")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

// One station at rest in DVB mode, receiving the board's air with nobody on it, for five minutes: its resident
// memory every 10 s, and the growth per minute of a line through the samples (aim: none beyond the first minute's
// settling; under 250 MB).
void BM_IdleDvbStationResident(benchmark::State& state) {
    const QString uuid = QStringLiteral("7c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4f9");
    PrivateDisplay display(1300, 800);
    XcbClient x;
    BoardProcess board;
    NginxRtmp repeater;
    if (!display.ready() || !x.ok() || !board.start("127.0.0.62", uuid)) {
        state.SkipWithError("no display or board");
        return;
    }
    const ForgetPairing forget{uuid.toStdString()};
    Station station("B");
    if (!station.writeProfile(repeater, {"--callsign=TWO1B", "--camera=telvor-test:320x240",
                                         "--microphone=telvor_null_source", "--board-host=127.0.0.62",
                                         "--board-uuid=" + uuid, "--board-token=" + kToken, "--dvb", "--udp"}) ||
        !station.start(repeater) || !waitUntil([&] { return station.window(x).has_value(); }, 90s)) {
        state.SkipWithError("the station did not start");
        return;
    }
    const int minutes = int(state.range(0));
    std::vector<std::pair<double, double>> samples;  // (s, MB)
    for (auto _ : state) {
        bench::runFor(60s);  // loaded and settled
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < minutes * 60'000) {
            samples.emplace_back(double(timer.elapsed()) / 1000, residentMegabytes(station.pid()));
            std::fprintf(stderr, "%6.0f s %7.1f MB\n", samples.back().first, samples.back().second);
            bench::runFor(10s);
        }
    }
    double mt = 0, mm = 0;
    for (const auto& [t, m] : samples) mt += t, mm += m;
    mt /= double(samples.size());
    mm /= double(samples.size());
    double num = 0, den = 0;
    for (const auto& [t, m] : samples) num += (t - mt) * (m - mm), den += (t - mt) * (t - mt);
    state.counters["rss_first_MB"] = samples.front().second;
    state.counters["rss_last_MB"] = samples.back().second;
    state.counters["growth_MB_per_min"] = den > 0 ? 60 * num / den : 0;
    if (const auto window = station.window(x)) x.sendDeleteWindow(*window);
    station.process().waitForFinished(60000);
}
BENCHMARK(BM_IdleDvbStationResident)->ArgName("minutes")->Arg(5)->Iterations(1)->Unit(benchmark::kSecond);
