// The entry point every benchmark program shares: the Qt application object the code under test needs (widgets
// included, drawn offscreen unless told otherwise), the station's debug output switched off (a request line per
// heartbeat would drown the results), then Google Benchmark with the command line. The station programs a
// benchmark starts (the host with the task manager) inherit the same rule through QT_LOGGING_RULES, so they do
// not spend the measured time writing debug lines nobody reads; a rule set by whoever runs the benchmark stays.
#include "core/logging.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("QT_LOGGING_RULES")) setenv("QT_LOGGING_RULES", "telvor.*.debug=false", 1);
    QApplication app(argc, argv);
    telvor::silenceDebugCategories();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
