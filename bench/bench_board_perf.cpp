// The board task manager's data path: the event-stream decoder alone (throughput, and linear time with 1-byte
// pieces of a 1 MiB line), one full sample parsed into the model, and one chart of 120 samples with 8 series drawn
// at 380x110, alone and as the widget's whole frame. Aims: the decoder over 200 MiB/s, a sample under 100 us, a
// chart frame under 1 ms.
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "task_manager/board_perf.h"
#include "task_manager/perf_chart.h"
#include "task_manager/sse_decoder.h"
#include "fake_board.h"

namespace {

using namespace telvor;

std::string sampleText(std::int64_t tMs) { return fake::PerfState::fullSample(tMs).dump(); }

// Events as the board sends them, about 1 MiB in all.
const std::string& eventStream() {
    static const std::string stream = [] {
        std::string s;
        for (std::int64_t t = 0; s.size() < (1u << 20); t += 1000) {
            s += "event: perf\nid: " + std::to_string(t) + "\ndata: " + sampleText(t) + "\n\n";
        }
        return s;
    }();
    return stream;
}

void BM_SseDecoderThroughput(benchmark::State& state) {
    const std::string& bytes = eventStream();
    const std::size_t piece = static_cast<std::size_t>(state.range(0));
    std::size_t events = 0;
    for (auto _ : state) {
        SseDecoder decoder([&](const SseEvent&) { return ++events, true; }, {});
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            decoder.push(std::string_view(bytes).substr(at, piece));
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SseDecoderThroughput)->Arg(16384)->Arg(1460);

// One line of n bytes fed one byte at a time: the time must grow linearly with n.
void BM_SseDecoderOneByteLongLine(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string line = "data: " + std::string(n - 8, 'x') + "\n\n";
    for (auto _ : state) {
        SseDecoder decoder([](const SseEvent&) { return true; }, {});
        for (char c : line) decoder.push(std::string_view(&c, 1));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SseDecoderOneByteLongLine)->RangeMultiplier(4)->Range(1 << 14, 1 << 20)->Complexity(benchmark::oN);

void BM_SampleParse(benchmark::State& state) {
    const Json value = *parseJson(sampleText(1000000));
    for (auto _ : state) {
        auto sample = BoardPerfSample::tryParse(value);
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_SampleParse)->Unit(benchmark::kMicrosecond);

void BM_SampleParseFromText(benchmark::State& state) {
    const std::string text = sampleText(1000000);
    for (auto _ : state) {
        auto sample = BoardPerfSample::tryParse(*parseJson(text));
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_SampleParseFromText)->Unit(benchmark::kMicrosecond);

// 120 samples of 8 series, three of them stacked and one filled, with a threshold: the busiest chart the task
// manager shows.
PerfChartData busiestChart() {
    PerfChartData data;
    for (int i = 119; i >= 0; --i) data.ages.push_back(i);
    const QColor colors[] = {0xFF42A5F5, 0xFFEF5350, 0xFF66BB6A, 0xFFFFA726,
                             0xFFAB47BC, 0xFF26C6DA, 0xFFEC407A, 0xFF8D6E63};
    for (int s = 0; s < 8; ++s) {
        ChartSeries series;
        series.label = QString("series %1").arg(s);
        series.color = colors[s];
        series.stacked = s < 3;
        series.fill = s == 3;
        for (int i = 0; i < 120; ++i) series.values.push_back(10 + 5 * s + 4 * std::sin(i * 0.2 + s));
        data.series.push_back(series);
    }
    data.thresholds = {{75, QColor(0xFFEF5350)}};
    return data;
}

// The chart widget at 380 pixels wide and an image of its size.
struct ChartAndImage {
    ChartAndImage() {
        chart.setData(busiestChart());
        chart.resize(380, chart.heightForWidth(380));
        image = QImage(380, chart.height(), QImage::Format_ARGB32_Premultiplied);
    }
    PerfChart chart;
    QImage image;
};

// The drawing alone, on this thread: Qt's raster engine hands its larger fills to the thread pool in pieces.
void BM_ChartPaint(benchmark::State& state) {
    ChartAndImage c;
    for (auto _ : state) {
        c.image.fill(Qt::black);
        QPainter painter(&c.image);
        c.chart.paintChart(painter, 380);
    }
}
BENCHMARK(BM_ChartPaint)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A whole frame of the widget as the screen gets it (goal: 1 ms at 380 pixels wide).
void BM_ChartFrame(benchmark::State& state) {
    ChartAndImage c;
    for (auto _ : state) {
        c.image.fill(Qt::black);
        c.chart.render(&c.image);
    }
}
BENCHMARK(BM_ChartFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
