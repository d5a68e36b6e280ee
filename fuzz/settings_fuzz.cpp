// Stored settings texts as another program or an older version may have left them: the first byte picks
// the reader (transmitter and receiver settings, microphone gains, spectrum and callsign appearance).
// Every reader falls back to defaults instead of refusing.
#include "core/appearance.h"
#include "core/station_settings.h"
#include "fuzz_common.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    telvor::fuzz::makeApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 1) return 0;
    const std::string value(fuzz::text(data + 1, size - 1));
    const std::optional<std::string> stored = data[0] & 0x80 ? std::nullopt : std::optional<std::string>(value);
    switch (data[0] % 5) {
        case 0: (void)StationSettings::decodeDvbTx(stored); break;
        case 1: (void)StationSettings::decodeDvbRx(stored); break;
        case 2:
            for (const auto& [name, gain] : StationSettings::decodeMicGains(stored)) {
                if (!std::isfinite(gain)) std::abort();
            }
            break;
        case 3: (void)SpectrumSettings::decode(stored ? std::optional<std::string_view>(*stored) : std::nullopt); break;
        case 4: (void)CallsignStyle::decode(stored ? std::optional<std::string_view>(*stored) : std::nullopt); break;
    }
    return 0;
}
