// Reception, measured end to end on loopback with the latency stamp the sender burns in at each frame's
// wall-clock time and the station's own scan reading it back from the player's picture.
//   Glass to glass through the board: real FFmpeg sends the stamped stream over DVB/UDP to the fake board, whose
//   receiver serves it back; the station's player shows it through the station's own receive buffer. The stream
//   is what the transmitter puts on the air for the default profile: its video and audio encoders and its
//   transport-stream muxer, from the station's own command line. The floor on the same stream in the same run:
//   a bare player with the low-latency profile that shows each picture as soon as it is decoded (mpv's
//   "--profile=low-latency --untimed"), read by the same scan. Goal: a median of 300 ms or less and at most
//   1.2 times the floor with dvbtLowLatency (argument 1), 600 ms without (argument 0).
//   Beside the readings, the timeline of a picture (each the age of the source's picture at that stage, median ms):
//   "t_board_first_ms" / "t_board_last_ms" when the fake board heard the first and the last transport packet of
//   it (the encoder, the muxer and FFmpeg's paced UDP output), "t_*_demuxed_ms" when the player's demuxer had it
//   (the board's relay, the HTTP read, the demuxer), "t_*_heard_ms" the sound playing, "t_*_shown_ms" the picture
//   shown, for the floor and the station; "station_cache_ms" is the demuxer cache the chase reads. The board's
//   times are put on the source's clock through the floor, whose playback time is the stream's own.
//   What it showed (8 cores at load 15 to 17, the run on four of them), with dvbtLowLatency:
//     board 125 to 155 ms (x264's four frame threads hold three pictures back at 29.97/s, then the encoding;
//     the paced output adds under 1 ms from the first packet to the last); demuxer 165 to 205 ms, the same for
//     station and floor; the floor shows at 360 to 370 ms in three runs and plays the sound at the same age: the
//     null sound output holds 0.2 s and the picture is timed on the sound. (A floor that first jumped once to
//     the newest picture its demuxer held read 370 to 510 ms in ten runs and 1,100 ms in one, its sound lagging
//     as far: it opens once the stream flows instead.)
//     The station before its low-latency profile shortened the player's chain: shown at 640 and 700 ms (ratio
//     1.8 and 1.9), 520 ms after its demuxer: the player's own 0.2 s audio buffer, and one held picture per
//     decoding thread. After: 350 to 560 ms in eight runs (ratio 0.78 to 1.33 in the seven whose floor read
//     under 500 ms, at most 1.2 in four of them), sound and picture within 30 ms of each other. Its demuxer cache then
//     reads 0 ms throughout: the 0 to 200 ms it keeps above the floor from one run to the next sit in the decoders and
//     the sound output, where the chase does not look; a seek can clear them (one run went from 690 to 380 ms across
//     the stall below). So the goal of 300 ms is out of reach on this stream: the transmitter's fixed encoder takes 125
//     to 155 ms and the sound output's buffer 200 ms of it before any buffer of the station's own. Without
//     dvbtLowLatency: the station 1,250 ms, its demuxer cache 470 ms (the normal profile chases only above 0.9 s).
//   The live edge after a stall: the station with dvbtLowLatency, the board's link to it held for 3 s and the
//   backlog let through at once; its median before and 10 s after ("before_ms", "after_ms": 380 and 460, 690 and
//   380, 430 and 350, 440 and 450 ms).
//   The repeater: FFmpeg publishes to nginx with short HLS fragments; the station plays the HLS with its chase.
//   Goal: 3 s or less.
//   The scan's cost: a 720p board stream played for 20 s with the scan and 20 s without; the difference in this
//   process's CPU time as a share of one core. Goal: under 4 %.
// Each reports the readings' median as "median_ms" (or "scan_cpu_pct"); run under scripts/with-test-env.
#include "core/json.h"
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
#include <charconv>
#include <map>
#include <span>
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

// The board's ear on the transmission: for each picture of the stream, by its presentation time (90 kHz), the
// wall-clock times at which the board heard its first and its last transport packet.
struct WireTimes {
    struct Heard {
        std::int64_t first = 0;
        std::int64_t last = 0;
    };
    std::map<std::int64_t, Heard> pictures;
    std::map<int, std::int64_t> arriving;  // PID -> presentation time of the picture arriving on it

    void hear(const QByteArray& datagram, std::int64_t nowMs) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.constData());
        for (qsizetype at = 0; at + 188 <= datagram.size(); at += 188) {
            const std::uint8_t* p = bytes + at;
            if (p[0] != 0x47) continue;
            const int pid = ((p[1] & 0x1f) << 8) | p[2];
            const bool start = (p[1] & 0x40) != 0;
            int offset = 4;
            if (p[3] & 0x20) offset += 1 + p[4];
            if (!(p[3] & 0x10) || offset + 14 > 188) continue;
            const std::uint8_t* pes = p + offset;
            if (start && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xf0) == 0xe0 && (pes[7] & 0x80)) {
                const std::int64_t pts = (std::int64_t(pes[9] & 0x0e) << 29) | (std::int64_t(pes[10]) << 22) |
                                         (std::int64_t(pes[11] & 0xfe) << 14) | (std::int64_t(pes[12]) << 7) |
                                         (std::int64_t(pes[13]) >> 1);
                arriving[pid] = pts;
                pictures[pts].first = nowMs;
            } else if (start) {
                arriving.erase(pid);
            }
            if (const auto it = arriving.find(pid); it != arriving.end()) pictures[it->second].last = nowMs;
        }
    }
};

// One look at a player: the stamp of the picture it shows and, beside it, how far its demuxer has read and which
// sound it plays, each as the age of the source's picture at that point, in ms. `offsetMs` maps the player's
// playback time onto the source's clock (source ms minus time-pos ms).
struct Stages {
    double shown = 0;
    double demuxed = 0;
    std::optional<double> heard;
    double offsetMs = 0;
    double cachedMs = 0;  // the demuxer's "cache-duration", which the chase reads
};

// A number in libmpv's text form, whatever the locale; throws when the text is none.
double realOf(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) throw std::invalid_argument("not a number: " + text);
    return value;
}

std::optional<Stages> stagesOf(MediaPlayer& player) {
    try {
        const std::string before = telvor::testing::runTask(player.propertyText("time-pos"));
        const RawFrame frame = telvor::testing::runTask(player.screenshotRaw());
        const std::int64_t now = wallClockMs();
        const std::string after = telvor::testing::runTask(player.propertyText("time-pos"));
        if (frame.isNull()) return std::nullopt;
        // The position before and after the picture was taken, which is one of the pictures between them: more than
        // a picture period apart, the two could not be matched.
        const double first = realOf(before);
        const double last = realOf(after);
        if (last < first || last - first > 0.045) return std::nullopt;
        const QByteArray pixels = frame.packedPixels();
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(pixels.constData()), std::size_t(pixels.size()));
        const auto ms = decodeLatencyStamp(bytes, frame.width, frame.height, now);
        if (!ms) return std::nullopt;
        const double position = (first + last) / 2 * 1000;
        const auto cache = parseJson(telvor::testing::runTask(player.propertyText("demuxer-cache-state")));
        if (!cache || !cache->is_object()) return std::nullopt;
        const auto end = jsonOptDouble(*cache, "cache-end");
        if (!end) return std::nullopt;
        Stages stages;
        stages.shown = double(*ms);
        stages.demuxed = stages.shown - (*end * 1000 - position);
        stages.offsetMs = double(now - *ms) - position;
        stages.cachedMs = jsonOptDouble(*cache, "cache-duration").value_or(0) * 1000;
        try {
            const double audio = realOf(telvor::testing::runTask(player.propertyText("audio-pts"))) * 1000;
            stages.heard = stages.shown - (audio - position);
        } catch (const std::exception&) {}
        return stages;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The medians of a run of looks at one player.
struct StageMedians {
    std::vector<double> shown, demuxed, heard, offsets, cached;
    void add(const Stages& s) {
        cached.push_back(s.cachedMs);
        shown.push_back(s.shown);
        demuxed.push_back(s.demuxed);
        if (s.heard) heard.push_back(*s.heard);
        offsets.push_back(s.offsetMs);
    }
};

// The board's lag behind the source, from the first and the last packet of each picture it heard, on the clock
// offset of a player whose time-pos is the stream's own presentation time.
std::pair<double, double> wireLag(const WireTimes& wire, double offsetMs) {
    std::vector<double> first, last;
    for (const auto& [pts, heard] : wire.pictures) {
        const double source = double(pts) / 90.0 + offsetMs;
        first.push_back(double(heard.first) - source);
        last.push_back(double(heard.last) - source);
    }
    return {median(first), median(last)};
}

// The floor: a bare player on the board's stream with the low-latency profile, untimed, its picture read every
// 350 ms; the medians over `span` after `settle`. It opens once the stream flows: without a chase, a player that
// opened before would stay behind by what came while it probed. Its playback time is the stream's own
// presentation time, so the board's times of each picture can be put on the source's clock.
StageMedians floorStages(const fake::FakeBoard& board, std::chrono::seconds settle, std::chrono::seconds span) {
    telvor::testing::waitUntil([&] { return board.udpDatagrams() > 0; }, 30s);
    telvor::testing::spinFor(2s);
    MediaPlayerOptions options;
    options.mpvOptions = {
        {"vo", "null"}, {"ao", "null"}, {"profile", "low-latency"}, {"untimed", "yes"}, {"rebase-start-time", "no"}};
    MediaPlayer player(options);
    telvor::testing::runTask(player.open(board.url("/rx/stream.ts"), {{"Authorization", "Bearer " + kToken}}));
    telvor::testing::waitUntil([&] { return player.videoSize().width() > 0; }, 30s);
    telvor::testing::spinFor(settle);
    StageMedians medians;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < std::chrono::milliseconds(span).count()) {
        telvor::testing::spinFor(350ms);
        if (const auto stages = stagesOf(player)) medians.add(*stages);
    }
    return medians;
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
        WireTimes wire;
        if (!air.ready()) {
            state.SkipWithError("the fake board could not listen on 127.0.0.77:8087");
            return;
        }
        air.board.onDatagram = [&](const QByteArray& datagram) { wire.hear(datagram, wallClockMs()); };
        air.configure(lowLatency, true);
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg.start("ffmpeg", transmitted(air.board, lowLatency));
        const StageMedians floor = floorStages(air.board, 5s, 30s);
        const auto [wireFirst, wireLast] = wireLag(wire, median(floor.offsets));
        air.board.onDatagram = nullptr;
        bench.start();
        telvor::testing::waitUntil([&] { return bench.station->record().rxLatencyMs.has_value(); }, 30s);
        telvor::testing::spinFor(5s);  // the chase settles the buffer
        std::vector<double> values;
        StageMedians station;
        for (int i = 0; i < 30; ++i) {
            telvor::testing::spinFor(1s);
            if (const auto ms = bench.station->record().rxLatencyMs) values.push_back(*ms);
            if (const auto stages = stagesOf(*StationControllerProbe::record(*bench.station).receivePlayer))
                station.add(*stages);
        }
        const double floorMs = median(floor.shown);
        state.SetIterationTime(median(values) / 1000.0);
        state.counters["median_ms"] = median(values);
        state.counters["floor_ms"] = floorMs;
        state.counters["ratio"] = floorMs > 0 ? median(values) / floorMs : -1;
        state.counters["goal_ms"] = lowLatency ? 300 : 600;
        state.counters["goal_ratio"] = 1.2;
        state.counters["readings"] = double(values.size());
        // The timeline of a picture, each the age of the source's picture at that stage.
        state.counters["t_board_first_ms"] = wireFirst;
        state.counters["t_board_last_ms"] = wireLast;
        state.counters["t_floor_demuxed_ms"] = median(floor.demuxed);
        state.counters["t_floor_heard_ms"] = median(floor.heard);
        state.counters["t_floor_shown_ms"] = floorMs;
        state.counters["t_station_demuxed_ms"] = median(station.demuxed);
        state.counters["t_station_heard_ms"] = median(station.heard);
        state.counters["t_station_shown_ms"] = median(station.shown);
        state.counters["station_cache_ms"] = median(station.cached);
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

// The live edge after a stall: the station on the board's stream with low latency, then the board's link to it
// held for 3 s and the backlog let through at once; the station's readings before and 10 s after, and the media the
// player's demuxer holds ahead of its picture then.
void BM_LiveEdgeAfterAStall(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench;
        BoardAir air;
        QProcess ffmpeg;
        if (!air.ready()) {
            state.SkipWithError("the fake board could not listen on 127.0.0.77:8087");
            return;
        }
        air.configure(true, true);
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ffmpeg.start("ffmpeg", transmitted(air.board, true));
        telvor::testing::waitUntil([&] { return air.board.udpDatagrams() > 0; }, 30s);
        bench.start();
        telvor::testing::waitUntil([&] { return bench.station->record().rxLatencyMs.has_value(); }, 30s);
        telvor::testing::spinFor(5s);
        const double before = median(bench.readings(10s));
        air.board.air.holdReaders = true;
        telvor::testing::spinFor(3s);
        air.board.air.holdReaders = false;
        telvor::testing::spinFor(10s);
        const double after = median(bench.readings(10s));
        MediaPlayer& player = *StationControllerProbe::record(*bench.station).receivePlayer;
        const auto cache = parseJson(telvor::testing::runTask(player.propertyText("demuxer-cache-state")));
        state.SetIterationTime(after / 1000.0);
        state.counters["before_ms"] = before;
        state.counters["after_ms"] = after;
        state.counters["cache_after_s"] =
            cache && cache->is_object() ? jsonOptDouble(*cache, "cache-duration").value_or(-1) : -1;
        ffmpeg.kill();
        ffmpeg.waitForFinished();
    }
}
BENCHMARK(BM_LiveEdgeAfterAStall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
