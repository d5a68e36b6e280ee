// Entry point of the application library.
#include "hostabi/host_abi.h"

extern "C" __attribute__((visibility("default"))) int telvor_app_entry(const TelvorHostApi* host) {
    if (!host || host->abi_version != TELVOR_HOST_ABI_VERSION) return 1;
    return 0;
}
