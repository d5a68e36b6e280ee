// Test entry point: a Qt application object of the kind the label needs, then GoogleTest. Screen tests run in
// the station theme, as both program modes do, so what they check and the pictures they leave are what an
// operator sees.
#include "widgets/station_theme.h"

#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

// core/process_state.h. Weak, because the test programs of the libraries below the station core (platform,
// hostabi, host) have no such state; a program whose code registers some links it in.
namespace telvor {
[[gnu::weak]] void resetProcessState();
}

namespace {

// Every test starts from the process state the first one found: caches, shared probes and their listeners
// that a test filled go back before the next one.
class ProcessStateReset : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (telvor::resetProcessState) telvor::resetProcessState();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Looked at before InitGoogleTest, which takes its own flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery runs at build time without the test surroundings; it needs no application object.
    if (listing) return RUN_ALL_TESTS();
    const std::string_view label = TELVOR_TEST_LABEL;
    std::unique_ptr<QCoreApplication> app;
    if (label == "ui" || label == "x11") {
        if (label == "ui" && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto widgets = std::make_unique<QApplication>(argc, argv);
        telvor::applyStationTheme(*widgets);
        app = std::move(widgets);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
    const int result = RUN_ALL_TESTS();
    // Tests turn the loop with processEvents, never exec. Before the application object goes, run what the
    // last test left posted (awaiters resumed after a settle, callbacks that end a task, deleteLater) for a
    // few turns, as a running station would: work still queued at exit is never freed. Turns without
    // waiting, so whatever still waits on a timer or a peer stays unfinished and shows up.
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return result;
}
