// Entry point of the application library: connects to the host through the C ABI.
#include "core/windows_diagnostics.h"
#include "hostabi/abi_bridge.h"
#include "hostabi/host_abi.h"

extern "C" __attribute__((visibility("default"))) int telvor_app_entry(const TelvorHostApi* host, TelvorAppApi* app) {
    // Lives as long as the process: the host may send until it calls the shutdown.
    auto* bridge = new telvor::AppAbiBridge(host, app);
    if (!bridge->valid()) {
        delete bridge;
        return 1;
    }
    telvor::setDiagnosticsMessenger(&bridge->messenger());
    return 0;
}
