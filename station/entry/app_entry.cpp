// Entry point of the application library: connects to the host through the C ABI.
#include "core/windows_diagnostics.h"
#include "hostabi/abi_bridge.h"
#include "hostabi/channels.h"
#include "hostabi/host_abi.h"
#include "hostabi/method_channel.h"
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

// Until a station screen owns media that must be stopped first, nothing holds the close back: answer the
// host's close request at once so the window closes without waiting for the host's fallback.
void answerCloseRequests(telvor::BinaryMessenger& messenger) {
    telvor::MethodChannel lifecycle(messenger, telvor::lifecycleChannelName);
    lifecycle.setMethodCallHandler([lifecycle](const telvor::MethodCall& call, telvor::MethodReply reply) mutable {
        if (call.method != "closeRequested") {
            reply(telvor::MethodResult::notImplemented());
            return;
        }
        reply(telvor::MethodResult::success());
        lifecycle.invokeMethod("closeReady");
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
    telvor::setDiagnosticsMessenger(&bridge->messenger());
    answerCloseRequests(bridge->messenger());
    bridge->setShutdownHandler([bridge] {
        telvor::setDiagnosticsMessenger(nullptr);
        delete bridge;
    });
    return 0;
}
