// Reception, measured end to end on loopback with the latency stamp the sender burns in at each frame's
// wall-clock time and the station's own scan reading it back from the player's picture.
//   Glass to glass through the board: real FFmpeg sends the stamped stream over DVB/UDP to the fake board, whose
//   receiver serves it back; the station's player shows it through the station's own receive buffer. The stream
//   is what the transmitter puts on the air for the default profile: its video and audio encoders and its
//   transport-stream muxer, from the station's own command line. The floor on the same stream in the same run:
//   a bare player with the low-latency profile that shows each picture as soon as it is decoded (mpv's
//   "--profile=low-latency --untimed"), read by the same scan. Goal: a median of 300 ms or less and at most
//   1.2 times the floor with dvbtLowLatency (argument 1), 600 ms without (argument 0).
//   What it showed (8 cores at load 30 to 43, the run on four of them): the station 780 and 730 ms with the
//   low-latency profile, 1,240 and 910 ms without; the floor 960 and 390 ms in the same runs, 660 to 780 ms in
//   a run of 30 readings (the timed low-latency player 500 to 620 ms, untimed without the demuxer cache
//   450 to 500 ms). Having no chase, the floor keeps whatever lag it opened with, so it varies from run to run.
//   The repeater: FFmpeg publishes to nginx with short HLS fragments; the station plays the HLS with its chase.
//   Goal: 3 s or less.
//   The scan's cost: a 720p board stream played for 20 s with the scan and 20 s without; the difference in this
//   process's CPU time as a share of one core. Goal: under 4 %.
// Each reports the readings' median as "median_ms" (or "scan_cpu_pct"); run under scripts/with-test-env.
#include "core/preferences.h"
#include "core/repeater_endpoints.h"
#include "core/secure_store.h"
#include "dvb/receive_buffer.h"
#include "media/ffmpeg_arguments.h"
#include "media/latency_stamp.h"
#include "player/media_player.h"
#include "station/station_controller.h"
#include "station/quiet_player.h"

#include "station/station_probe.h"
#include "bench_processes.h"
#include "fake_board.h"
#include "media/request_fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/qt_test_helpers.h"
#include "support/stamped_video.h"
#include "support/store_fakes.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace telvor;
using namespace std::chrono_literals;

const std::string kToken(64, 'd');

QStringList stamped(int width, int height) {
    return QStringList{"-hide_banner", "-loglevel", "error", "-nostdin"} +
           telvor::testing::stampedVideo(width, height, QStringLiteral("800k"));
}

// The station's surroundings in a temporary folder, and one station in them. The repeater is on loopback: a
// test repeater's, or one where nothing answers.
struct Bench {
    explicit Bench(std::string rtmpServer = "rtmp://127.0.0.1:9/live",
                   std::string hlsUrl = "http://127.0.0.1:9/hls/bench/index.m3u8")
        : repeater(std::move(rtmpServer), std::move(hlsUrl)) {}

    ScopedRepeaterEndpoints repeater;
    QTemporaryDir dir;
    ScopedPreferencesFile preferences{dir.filePath("preferences.json")};
    ScopedSecureStore store{"telvor-bench-receive", std::make_shared<telvor::testing::MemorySecureStore>()};
    std::unique_ptr<StationController> station;

    void start() {
        StationControllerOptions o;
        o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> { co_return std::vector<CaptureDevice>{}; };
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.screenOnTop = [] { return true; };
        o.makePlayer = telvor::testing::quietPlayer;
        o.showBroadcastMessage = [](StationController&, BroadcastMessage) -> QCoro::Task<> { co_return; };
        station = std::make_unique<StationController>(o);
        station->initState();
        telvor::testing::waitUntil([&] { return station->record().loaded; }, 30s);
    }
    // The station's own median readings over `span`, one every second.
    std::vector<double> readings(std::chrono::seconds span) {
        std::vector<double> out;
        for (auto t = 0s; t < span; t += 1s) {
            telvor::testing::spinFor(1s);
            if (const auto ms = station->record().rxLatencyMs) out.push_back(*ms);
        }
        return out;
    }
    ~Bench() {
        if (!station) return;
        const SharedResult<> shutdown = station->beginShutdown();
        telvor::testing::waitUntil([&] { return shutdown.isDone(); }, 30s);
        station.reset();
    }
};

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct BoardAir {
    fake::FakeBoard board;
    bool ready() {
        if (!board.listen(fake::loopback(77), 8087)) return false;
        board.requireToken = true;
        board.tokens.insert(kToken);
        return board.startAir();
    }
    void configure(bool lowLatency, bool tools) {
        telvor::testing::runTask(
            StationSettings::saveBoardPairing(board.identity.uuid, SdrPairing(kToken, "b0b0b0b0", "bench")));
        Preferences().write({{"dvbtMode", QVariant(true)},
                             {"dvbtHost", QVariant(board.host())},
                             {"dvbtUuid", QVariant(QString::fromStdString(board.identity.uuid))},
                             {"dvbtLowLatency", QVariant(lowLatency)},
                             {"latencyTools", QVariant(tools)}});
    }
};

// The transmitter's stream for the default profile to the fake board: the stamped sources at the profile's size
// and picture rate, then the station's own encoders and muxer.
QStringList transmitted(const fake::FakeBoard& board, bool lowLatency) {
    PublishRequest request = telvor::testing::dvbRequest(DvbProfile::fromName(std::nullopt), "udp://127.0.0.1:9");
    request.dvbLowLatency = lowLatency;
    request.latencyTools = true;
    const int width = request.dvbProfile->width();
    const int height = request.dvbProfile->height();
    return QStringList{"-hide_banner", "-loglevel", "error", "-nostdin"} +
           telvor::testing::stampedSources(width, height, request.ffmpegFrameRate()) +
           videoEncoderArguments(request, request.dvbProfile->encoder()) + audioEncoderArguments(request) +
           QStringList{"-t", "150"} + transportStreamOutput(request, board.udpUrl());
}

// The floor: a bare player on the board's stream with the low-latency profile, untimed, its picture read by the
// station's scan every 350 ms; the median reading over `span` after `settle`. It opens once the stream flows:
// without a chase, a player that opened before would stay behind by what came while it probed.
double floorMedian(const fake::FakeBoard& board, std::chrono::seconds settle, std::chrono::seconds span) {
    telvor::testing::waitUntil([&] { return board.udpDatagrams() > 0; }, 30s);
    telvor::testing::spinFor(2s);
    MediaPlayerOptions options;
    options.mpvOptions = {{"vo", "null"}, {"ao", "null"}, {"profile", "low-latency"}, {"untimed", "yes"}};
    MediaPlayer player(options);
    telvor::testing::runTask(player.open(board.url("/rx/stream.ts"), {{"Authorization", "Bearer " + kToken}}));
    telvor::testing::waitUntil([&] { return player.videoSize().width() > 0; }, 30s);
    telvor::testing::spinFor(settle);
    std::vector<double> values;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < std::chrono::milliseconds(span).count()) {
        telvor::testing::spinFor(350ms);
        try {
            const RawFrame frame = telvor::testing::runTask(player.screenshotRaw());
            if (frame.isNull()) continue;
            const QByteArray pixels = frame.packedPixels();
            const auto bytes =
                std::span(reinterpret_cast<const std::uint8_t*>(pixels.constData()), std::size_t(pixels.size()));
            if (const auto ms = decodeLatencyStamp(bytes, frame.width, frame.height, wallClockMs()))
                values.push_back(double(*ms));
        } catch (const std::exception&) {}
    }
    return median(values);
}

// The fake board hearing a stamped transmission of `width` x `height`, the station in DVB mode on it.
bool startOnTheAir(benchmark::State& state, Bench& bench, BoardAir& air, QProcess& ffmpeg, bool lowLatency, bool tools,
                   int width, int height, const char* muxrate) {
    if (!air.ready()) {
        state.SkipWithError("the fake board could not listen on 127.0.0.77:8087");
        return false;
    }
    air.configure(lowLatency, tools);
    ffmpeg.start("ffmpeg", stamped(width, height) + QStringList{"-t", "90", "-f", "mpegts", "-muxrate", muxrate,
                                                                air.board.udpUrl().toString() + "?pkt_size=1316"});
    bench.start();
    return true;
}

void BM_GlassToGlassThroughTheBoard(benchmark::State& state) {
    const bool lowLatency = state.range(0) != 0;
    for (auto _ : state) {
        Bench bench;
        BoardAir air;
        QProcess ffmpeg;
        if (!air.ready()) {
            state.SkipWithError("the fake board could not listen on 127.0.0.77:8087");
            return;
        }
        air.configure(lowLatency, true);
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg.start("ffmpeg", transmitted(air.board, lowLatency));
        const double floor = floorMedian(air.board, 5s, 30s);
        bench.start();
        telvor::testing::waitUntil([&] { return bench.station->record().rxLatencyMs.has_value(); }, 30s);
        telvor::testing::spinFor(5s);  // the chase settles the buffer
        const std::vector<double> values = bench.readings(30s);
        state.SetIterationTime(median(values) / 1000.0);
        state.counters["median_ms"] = median(values);
        state.counters["floor_ms"] = floor;
        state.counters["ratio"] = floor > 0 ? median(values) / floor : -1;
        state.counters["goal_ms"] = lowLatency ? 300 : 600;
        state.counters["goal_ratio"] = 1.2;
        state.counters["readings"] = double(values.size());
        ffmpeg.kill();
        ffmpeg.waitForFinished();
    }
}
BENCHMARK(BM_GlassToGlassThroughTheBoard)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RepeaterHlsWithTheChase(benchmark::State& state) {
    for (auto _ : state) {
        telvor::testing::NginxRtmp repeater;
        Bench bench(repeater.rtmpServer().toStdString(), repeater.playlistUrl("bench").toStdString());
        Preferences().write({{"latencyTools", QVariant(true)}});
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", stamped(640, 360) + QStringList{"-t", "90", "-f", "flv", repeater.url("bench")});
        telvor::testing::waitUntil([&] { return QFileInfo::exists(repeater.playlist("bench")); }, 30s);
        bench.start();
        telvor::testing::waitUntil([&] { return bench.station->record().rxLatencyMs.has_value(); }, 30s);
        telvor::testing::spinFor(10s);
        const std::vector<double> values = bench.readings(30s);
        state.SetIterationTime(median(values) / 1000.0);
        state.counters["median_ms"] = median(values);
        state.counters["readings"] = double(values.size());
        ffmpeg.kill();
        ffmpeg.waitForFinished();
    }
}
BENCHMARK(BM_RepeaterHlsWithTheChase)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LatencyScanCost(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench;
        BoardAir air;
        QProcess ffmpeg;
        if (!startOnTheAir(state, bench, air, ffmpeg, true, false, 1280, 720, "2500k")) return;
        telvor::testing::waitUntil([&] { return bench.station->record().receiveUri.has_value(); }, 30s);
        telvor::testing::spinFor(5s);
        auto measure = [&](bool tools) {
            StationControllerProbe::record(*bench.station).settings.latencyTools = tools;
            telvor::testing::spinFor(2s);
            const double before = bench::processCpuSeconds();
            telvor::testing::spinFor(20s);
            return (bench::processCpuSeconds() - before) / 20.0 * 100.0;
        };
        const double without = measure(false);
        const double with = measure(true);
        state.counters["playback_cpu_pct"] = without;
        state.counters["scan_cpu_pct"] = with - without;
        state.counters["read"] = bench.station->record().rxLatencyMs.has_value() ? 1 : 0;
        ffmpeg.kill();
        ffmpeg.waitForFinished();
    }
}
BENCHMARK(BM_LatencyScanCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
