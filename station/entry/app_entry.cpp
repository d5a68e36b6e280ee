// Entry point of the application library: connects to the host through the C ABI.
#include "core/windows_diagnostics.h"
#include "hostabi/abi_bridge.h"
#include "hostabi/channels.h"
#include "hostabi/host_abi.h"
#include "hostabi/method_channel.h"

namespace {

// Until a station screen owns media that must be stopped first, nothing holds the close back: answer the
// host's close request at once so the window closes without waiting for the host's fallback.
void answerCloseRequests(telvor::BinaryMessenger& messenger) {
    auto* lifecycle = new telvor::MethodChannel(messenger, telvor::lifecycleChannelName);
    lifecycle->setMethodCallHandler([lifecycle](const telvor::MethodCall& call, telvor::MethodReply reply) {
        if (call.method != "closeRequested") {
            reply(telvor::MethodResult::notImplemented());
            return;
        }
        reply(telvor::MethodResult::success());
        lifecycle->invokeMethod("closeReady");
    });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int telvor_app_entry(const TelvorHostApi* host, TelvorAppApi* app) {
    // Lives as long as the process: the host may send until it calls the shutdown.
    auto* bridge = new telvor::AppAbiBridge(host, app);
    if (!bridge->valid()) {
        delete bridge;
        return 1;
    }
    telvor::setDiagnosticsMessenger(&bridge->messenger());
    answerCloseRequests(bridge->messenger());
    return 0;
}
