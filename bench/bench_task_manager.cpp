// The board task manager's screen: one refresh, the sync of all three tabs from a full history of 120 samples
// without painting (median and 99th percentile; aim under 8 ms), and the whole task-manager process under the
// X display of scripts/with-test-env for 60 s against the fake board sending one sample a second (its CPU time
// as a share of one core; aim under 2 %).
#include "task_manager/board_task_manager_args.h"
#include "task_manager/performance_tab.h"
#include "task_manager/pipeline_tab.h"
#include "task_manager/processes_tab.h"

#include "bench_processes.h"
#include "fake_board.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTabWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using namespace telvor;

SampleList history(std::int64_t firstTms) {
    SampleList list;
    for (int i = 0; i < 120; ++i) {
        fake::Json j = fake::PerfState::fullSample(firstTms + i * 1000);
        // A board with a few blocks and a realistic process list.
        j["fpga"]["blocks"] = fake::Json::array();
        for (int b = 0; b < 6; ++b)
            j["fpga"]["blocks"].push_back(
                {{"name", "block" + std::to_string(b)}, {"busy_pct", 10.0 * b}, {"errors", i}});
        for (int p = 0; p < 30; ++p) {
            j["procs"].push_back({{"name", "proc" + std::to_string(p)},
                                  {"cpu_pct", (p * 7 + i) % 40 * 1.0},
                                  {"rss_kb", 1024 * p},
                                  {"threads", p % 5 + 1},
                                  {"count", 1}});
        }
        list.push_back(BoardPerfSample::tryParse(j));
    }
    return list;
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::ceil(q * values.size()) - 1));
    return values[index];
}

void BM_TaskManagerSyncAllTabs(benchmark::State& state) {
    QTabWidget tabs;
    auto* performance = new PerformanceTab();
    auto* pipeline = new PipelineTab();
    auto* processes = new ProcessesTab();
    tabs.addTab(performance, "Performance");
    tabs.addTab(pipeline, "DVB-T pipeline");
    tabs.addTab(processes, "Processes");
    tabs.resize(1200, 800);
    tabs.show();
    // Two histories one sample apart, in turn, as consecutive snapshots of the feed are.
    const SampleList lists[] = {history(1000000), history(1001000)};
    std::vector<double> ms;
    std::size_t turn = 0;
    for (auto _ : state) {
        const SampleList& shown = lists[turn++ % 2];
        QElapsedTimer timer;
        timer.start();
        performance->sync(shown);
        pipeline->sync(shown);
        processes->sync(shown, 1, false);
        ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_TaskManagerSyncAllTabs)->Unit(benchmark::kMillisecond)->Iterations(300);

// The host executable in task-manager mode, measured from outside over 60 s after a 5 s start.
void BM_TaskManagerProcessCpu(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display: run it under scripts/with-test-env");
        return;
    }
    const QString build = QCoreApplication::applicationDirPath() + "/..";
    for (auto _ : state) {
        QProcess board;
        board.start(build + "/tests/fixtures/fake_board/telvor_fake_board", {"--address=127.0.0.77"});
        if (!board.waitForReadyRead(10000)) {
            state.SkipWithError("the fake board did not start");
            return;
        }
        const QString port = QString::fromUtf8(board.readLine()).trimmed().section(' ', 2, 2);
        const DvbDevice device("5e6f7081-92a3-44b5-86d7-e8f90a1b2c3d", "Bench board", "127.0.0.77", "", false, true,
                               QUrl(), QUrl(), QUrl(), QUrl("http://127.0.0.77:" + port + "/api/tx/"), QUrl());
        QStringList arguments;
        for (const auto& a : boardTaskManagerArgs(device)) arguments << QString::fromStdString(a);
        std::vector<pid_t> children{bench::startQuiet(build + "/telvor_zaviredud", arguments)};
        if (children[0] == 0) {
            state.SkipWithError("the host did not start");
            return;
        }
        bench::runFor(std::chrono::seconds(5));
        const double before = bench::childCpuSeconds(children[0]);
        bench::runFor(std::chrono::seconds(60));
        const double used = bench::childCpuSeconds(children[0]) - before;
        bench::stopAll(children);
        board.kill();
        board.waitForFinished(5000);
        state.counters["cpu_pct_of_core"] = used / 60.0 * 100.0;
    }
}
BENCHMARK(BM_TaskManagerProcessCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
