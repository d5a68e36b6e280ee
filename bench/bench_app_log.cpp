// Cost of the application log: redaction throughput over an encoder log, and the time one log call
// takes on the event loop with the file open (one write and flush per line).
#include "core/app_log.h"
#include "support/qt_test_helpers.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// About 1 MiB of what an encoder writes to its error stream while publishing: banners, stream maps,
// the output address with its key, and many progress lines.
std::string encoderLog() {
    const std::string head =
        "ffmpeg version 5.1.6 Copyright (c) 2000-2024 the FFmpeg developers\n"
        "  configuration: --prefix=/usr --enable-gpl --enable-libx264 --enable-libx265\n"
        "Input #0, matroska,webm, from 'http://127.0.0.1:41235/camera.mkv':\n"
        "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
        "  Stream #0:0: Video: mjpeg (Baseline), yuvj422p(pc, bt470bg/unknown/unknown), 1280x720, 30 fps\n"
        "[libx264 @ 0x55d0c8a0] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX FMA3 BMI2 AVX2\n"
        "[libx264 @ 0x55d0c8a0] 264 - core 164 - options: cabac=1 ref=1 deblock=1:0:0 keyint=60 keyint_min=6\n"
        "Output #0, flv, to 'rtmp://repeater.example.net/live/K3y-abcdef123456?token=xyz':\n"
        "  Metadata:\n    encoder         : Lavf59.27.100\n"
        "  Stream #0:0: Video: h264 (avc1 / 0x31637661), yuv420p(tv, progressive), 1280x720, q=2-31, 1500 kb/s\n";
    std::string text = head;
    int frame = 0;
    while (text.size() < (1u << 20)) {
        frame += 30;
        text += "frame=" + std::to_string(frame) + " fps= 30 q=23.0 size=    " + std::to_string(frame * 6) +
                "kB time=00:00:" + std::to_string(frame / 30 % 60) +
                ".00 bitrate=1498.2kbits/s dup=0 drop=0 speed=1.00x\n";
        if (frame % 3000 == 0) text += "[flv @ 0x55d0c9b0] Failed to update header with correct duration.\n";
    }
    return text;
}

void BM_RedactEncoderLog(benchmark::State& state) {
    const std::string text = encoderLog();
    for (auto _ : state) {
        auto out = telvor::redactDiagnostics(text, "K3y-abcdef123456");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactEncoderLog)->Unit(benchmark::kMillisecond);

// One call of log() with the file open; reports the median and the 99th percentile of single calls.
void BM_AppLogLine(benchmark::State& state) {
    QTemporaryDir dir;
    telvor::AppLogOptions options;
    options.folder = dir.path();
    options.platformName = []() -> QCoro::Task<std::string> { co_return std::string("bench"); };
    telvor::AppLogFile log(options);
    telvor::testing::runTask(log.open());
    const std::string message = "DVB status: locked=true mer=24.1 dB ber=1.2e-6 rate=4976 kbit/s";
    std::vector<double> samples;
    samples.reserve(200000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        log.log("rx", message);
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
}
BENCHMARK(BM_AppLogLine)->Iterations(20000);

}  // namespace
