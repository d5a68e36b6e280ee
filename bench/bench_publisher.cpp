// A transmission with real FFmpeg on the test camera, each figure beside its floor measured in the same run.
//   Key-up: from PttController::start to the first coded video at the receiving end (the board's transport-stream
//   input for DVB over UDP through the broadcast-data relay, nginx-rtmp for the repeater), median and maximum of
//   10; goal within 10 % of the floor, a bare FFmpeg with the same command line whose camera relay and audio feed
//   are lavfi sources. The median key-up timeline of the publisher's start-up phases is printed beside it.
//   Release (TELVOR_HANG_MS=500): from PttController::stop until FFmpeg is gone; goal within 100 ms for DVB, which
//   kills at once, and within the hang time plus 0.5 s for the repeater, with FFmpeg ending by itself ("q" never
//   sent).
//   Microphone: how long FFmpeg takes to its first microphone frame for the test sources, with the station's
//   buffer request and with the driver's default, beside a lavfi source.
#include "bench_processes.h"
#include "first_video_probe.h"
#include "media/camera_feed.h"
#include "media/capture_input.h"
#include "media/desktop_publisher.h"
#include "media/ffmpeg_arguments.h"
#include "media/publisher.h"
#include "media/request_fixtures.h"
#include "support/fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/qt_test_helpers.h"
#include "core/environment.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace telvor;
using namespace telvor::bench;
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
    return values.empty() ? -1 : values[values.size() / 2];
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

double msBetween(SteadyTime from, SteadyTime to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Waits without the event loop (the floor runs no Qt code) until `probe` has seen video or `limit` passed.
std::optional<SteadyTime> awaitVideo(const VideoProbe& probe, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!probe.firstVideo() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return probe.firstVideo();
}

// The publisher's command line for `request`, with its camera relay and audio feed replaced by lavfi sources
// of the same shape: a programme picture, a transparent card and the raw camera as video streams 0 to 2 of
// input 0, and silent stereo for the feed. Everything else, the microphone included, stays as it is.
QStringList floorArguments(const PublishRequest& request) {
    const QUrl feed("http://127.0.0.1:9/pcm");
    QStringList args = ffmpegArguments(request, feed, false, std::nullopt, std::nullopt, std::nullopt,
                                       QDateTime::currentMSecsSinceEpoch());
    const QString queue = request.dvbMode() ? "8" : "512";
    const auto replaceInput = [&](const QString& value, const QStringList& with) {
        const qsizetype at = args.indexOf(value);
        if (at < 1 || args[at - 1] != "-i") return;
        // An input's options begin after the input before it, or after the global options.
        qsizetype first = at - 1;
        while (first > 0 && args[first - 1] != "-copyts" && args[first - 1] != "pipe:1" &&
               !(first >= 2 && args[first - 2] == "-i")) {
            --first;
        }
        args.erase(args.begin() + first, args.begin() + at + 1);
        for (qsizetype i = 0; i < with.size(); ++i) args.insert(first + i, with[i]);
    };
    const QStringList live{
        "-thread_queue_size", queue, "-re", "-use_wallclock_as_timestamps", "1", "-f", "lavfi", "-i"};
    if (request.cameraRelay) {
        QUrl relay = *request.cameraRelay;
        relay.setQuery("mkv=1");
        replaceInput(relay.toString(QUrl::FullyEncoded),
                     QStringList{"-threads", "1"} + live +
                         QStringList{"testsrc2=s=320x240:r=30[out0];color=c=black@0:s=1280x720:r=5,format=rgba[out1];"
                                     "testsrc2=s=320x240:r=30[out2]"});
    }
    replaceInput(feed.toString(), live + QStringList{"anullsrc=r=44100:cl=stereo"});
    return args;
}

// The publisher's start-up phases of the last transmission, in milliseconds from the start of its log.
std::vector<std::pair<std::string, double>> startupPhases(const QString& log) {
    std::vector<std::pair<std::string, double>> phases;
    static const QRegularExpression line(R"re("event":"startup_phase".*?"phase":"([a-z_]+)".*?"elapsed_ms":(\d+))re");
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        phases.emplace_back(m.captured(1).toStdString(), m.captured(2).toDouble());
    }
    return phases;
}

struct Results {
    std::vector<double> keyUpMs;
    std::vector<double> floorMs;
    std::vector<double> releaseMs;
    std::map<std::string, std::vector<double>> phaseMs;
    std::vector<std::string> phaseOrder;
    int quitSent = 0;
    int failures = 0;
    int floorFailures = 0;
};

// A probe for one run: where the station (or the floor) sends its stream.
using MakeProbe = std::function<std::pair<std::unique_ptr<VideoProbe>, QUrl>()>;

void floorRun(const PublishRequest& request, const MakeProbe& makeProbe, Results& results) {
    auto [probe, url] = makeProbe();
    PublishRequest direct = request;
    direct.endpoint = url;
    const QStringList args = floorArguments(direct);
    const SteadyTime start = std::chrono::steady_clock::now();
    std::vector<pid_t> ffmpeg{startQuiet("ffmpeg", args)};
    const auto video = awaitVideo(*probe, 30s);
    stopAll(ffmpeg, SIGKILL);
    if (video)
        results.floorMs.push_back(msBetween(start, *video));
    else
        ++results.floorFailures;
}

Results measure(bool dvb, const MakeProbe& makeProbe) {
    QTemporaryDir dir;
    const ScopedEnvironment capture(testCaptureVariable, "1");
    const ScopedEnvironment hang("TELVOR_HANG_MS", std::to_string(kHangMs));
    const ScopedEnvironment diagnostics("TELVOR_DIAGNOSTIC_DIR", dir.path().toStdString());
    CameraFeed feed;
    telvor::testing::runTask(feed.start("telvor-test:320x240"));
    DesktopPublisher publisher([]() -> QCoro::Task<> { co_return; });
    PttController controller(&publisher, [](bool) -> QCoro::Task<> { co_return; });
    PublishRequest request =
        dvb ? telvor::testing::dvbRequest(DvbProfile::software480) : telvor::testing::repeaterRequest(Quality::low);
    request.cameraRelay = feed.relayUri();
    request.overlayPng = transparentCard();
    const auto log = [&] {
        QFile file(dir.filePath("last-ffmpeg.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };

    Results results;
    for (int run = 0; run < kRuns; ++run) {
        floorRun(request, makeProbe, results);

        auto [probe, url] = makeProbe();
        request.endpoint = url;
        const SteadyTime start = std::chrono::steady_clock::now();
        telvor::testing::runTask(controller.start(request), 30s);
        if (!telvor::testing::waitUntil([&] { return probe->firstVideo().has_value(); }, 30s)) {
            ++results.failures;
            std::fprintf(stderr, "run %d: no video at the receiver; state %s, message \"%s\", last phase \"%s\"\n", run,
                         std::string(controller.state().name()).c_str(), controller.message().value_or("").c_str(),
                         publisher.lastStartupPhase().value_or("").c_str());
            telvor::testing::runTask(controller.stop(), 30s);
            telvor::testing::runTask(controller.waitForTeardown(), 30s);
            continue;
        }
        results.keyUpMs.push_back(msBetween(start, *probe->firstVideo()));
        for (const auto& [phase, ms] : startupPhases(log())) {
            if (!results.phaseMs.count(phase)) results.phaseOrder.push_back(phase);
            results.phaseMs[phase].push_back(ms);
        }
        telvor::testing::spinFor(1000ms);

        const qint64 pid = publisher.encoderProcessId();
        const SteadyTime release = std::chrono::steady_clock::now();
        telvor::testing::runTask(controller.stop(), 30s);
        telvor::testing::waitUntil([&] { return telvor::testing::processGone(pid); }, 30s);
        results.releaseMs.push_back(msBetween(release, std::chrono::steady_clock::now()));
        telvor::testing::runTask(controller.waitForTeardown(), 30s);
        if (log().contains("quit_sent=true")) ++results.quitSent;
    }
    telvor::testing::runTask(controller.close(), 30s);
    telvor::testing::runTask(feed.close());
    return results;
}

void report(benchmark::State& state, const char* name, const Results& results) {
    state.counters["keyup_median_ms"] = median(results.keyUpMs);
    state.counters["keyup_max_ms"] = maximum(results.keyUpMs);
    state.counters["floor_median_ms"] = median(results.floorMs);
    state.counters["floor_max_ms"] = maximum(results.floorMs);
    state.counters["keyup_over_floor"] = median(results.keyUpMs) / median(results.floorMs);
    state.counters["release_median_ms"] = median(results.releaseMs);
    state.counters["release_max_ms"] = maximum(results.releaseMs);
    state.counters["quit_sent_runs"] = results.quitSent;
    state.counters["failed_runs"] = results.failures;
    state.counters["floor_failed_runs"] = results.floorFailures;
    std::fprintf(stderr, "%s key-up timeline (median ms after PttController::start):\n", name);
    for (const std::string& phase : results.phaseOrder) {
        std::fprintf(stderr, "  %8.0f  %s\n", median(results.phaseMs.at(phase)), phase.c_str());
    }
    std::fprintf(stderr, "  %8.0f  first video at the receiver (floor %.0f)\n", median(results.keyUpMs),
                 median(results.floorMs));
}

void BM_KeyUpDvbUdp(benchmark::State& state) {
    for (auto _ : state) {
        const MakeProbe udp = [] {
            auto probe = std::make_unique<UdpVideoProbe>();
            const QUrl url = probe->url();
            return std::pair<std::unique_ptr<VideoProbe>, QUrl>(std::move(probe), url);
        };
        report(state, "DVB over UDP", measure(true, udp));
    }
}

void BM_KeyUpRepeater(benchmark::State& state) {
    for (auto _ : state) {
        telvor::testing::NginxRtmp nginx;
        const MakeProbe rtmp = [&] {
            auto probe = std::make_unique<RtmpVideoProbe>(nginx.port());
            const QUrl url = probe->url("bench");
            return std::pair<std::unique_ptr<VideoProbe>, QUrl>(std::move(probe), url);
        };
        report(state, "Repeater", measure(false, rtmp));
    }
}

// Seconds until FFmpeg has read its first frame of `input` and ended, median of 5.
double firstFrameMs(const QStringList& input) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const SteadyTime start = std::chrono::steady_clock::now();
        std::vector<pid_t> ffmpeg{startQuiet("ffmpeg", QStringList{"-hide_banner", "-nostdin"} + input +
                                                           QStringList{"-frames:a", "1", "-f", "null", "-"})};
        stopAll(ffmpeg, 0);
        runs.push_back(msBetween(start, std::chrono::steady_clock::now()));
    }
    return median(runs);
}

void BM_MicrophoneFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        state.counters["lavfi_ms"] = firstFrameMs({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
        for (const auto& [name, source] :
             {std::pair{"null_source", "telvor_null_source"}, std::pair{"sink_monitor", "telvor_null.monitor"}}) {
            state.counters[std::string(name) + "_station_buffer_ms"] =
                firstFrameMs({microphoneBufferOption, microphoneBufferBytes, "-f", "pulse", "-i", source});
            state.counters[std::string(name) + "_driver_default_ms"] = firstFrameMs({"-f", "pulse", "-i", source});
        }
    }
}

}  // namespace

BENCHMARK(BM_KeyUpDvbUdp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_KeyUpRepeater)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MicrophoneFirstFrame)->Iterations(1)->Unit(benchmark::kSecond);
