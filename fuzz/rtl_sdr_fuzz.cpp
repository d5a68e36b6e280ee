// What an IQ radio's tools print and what a user types: the first byte picks the RTL-SDR device listing
// of onair-cli or an rtl_tcp server address.
#include "core/errors.h"
#include "dvb/dvb_iq_receive.h"
#include "dvb/iq_radio.h"
#include "fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    telvor::fuzz::makeApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 1) return 0;
    const std::string_view input = fuzz::text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        for (const OnAirDevice& device : parseRtlSdrDevices(input)) {
            if (device.selector().empty()) std::abort();
        }
        return 0;
    }
    try {
        const auto [host, port] = parseRtlTcp(input);
        if (host.empty() || port < 1 || port > 65535) std::abort();
    } catch (const FormatError&) {}
    return 0;
}
