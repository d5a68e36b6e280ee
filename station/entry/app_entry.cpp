// Entry point of the application library: connects to the host through the C ABI.
#include "hostabi/abi_bridge.h"
#include "hostabi/host_abi.h"
#include "station/station_app.h"
#include "task_manager/board_task_manager_app.h"
#include "task_manager/board_task_manager_args.h"

#include <QPointer>
#include <QWidget>

namespace {

// The task-manager mode: only the board's screen; no error hooks, application log or media player library.
void runBoardTaskManager(telvor::AppAbiBridge& bridge, const telvor::DvbDevice& board) {
    const telvor::BoardTaskManagerApp app(board);
    telvor::BoardTaskManagerHost host;
    host.setContent = [&bridge](QWidget* content) { bridge.setContent(content); };
    host.requestExit = [&bridge](int code) { bridge.requestExit(code); };
    QPointer<QWidget> page = app.run(host);
    // The window closed by the window manager: the screen goes first, which ends its feed, then the bridge.
    bridge.setShutdownHandler([page, &bridge] {
        delete page.data();
        delete &bridge;
    });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int telvor_app_entry(const TelvorHostApi* host, TelvorAppApi* app) {
    // The host may send until it calls the shutdown, which frees the bridge (nothing touches the bridge after
    // its shutdown handler has run).
    auto* bridge = new telvor::AppAbiBridge(host, app);
    if (!bridge->valid()) {
        delete bridge;
        return 1;
    }
    if (const auto board = telvor::boardFromTaskManagerArgs(bridge->arguments())) {
        runBoardTaskManager(*bridge, *board);
        return 0;
    }
    telvor::runStationApp(bridge);
    return 0;
}
