// The entry point every benchmark program shares: the Qt application object the code under test needs (widgets
// included, drawn offscreen unless told otherwise), the station's debug output switched off (a request line per
// heartbeat would drown the results), then Google Benchmark with the command line.
#include "core/logging.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    telvor::silenceDebugCategories();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
