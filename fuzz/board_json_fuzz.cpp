// What a DVB or SDR board answers: the first byte picks the reader (reply decoding, device description,
// receiver and transmitter status, stored transmitter configuration, pairing, pairing status, the wait a
// refusal asks for), the rest is the reply body. Readers refuse with the station's own errors only.
#include "core/errors.h"
#include "core/json.h"
#include "dvb/dvb_client.h"
#include "dvb/dvb_tx_config.h"
#include "dvb/dvb_device.h"
#include "dvb/dvb_rx_status.h"
#include "dvb/dvb_tx_status.h"
#include "dvb/sdr_board_client.h"
#include "dvb/sdr_pairing.h"
#include "fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    telvor::fuzz::makeApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 1) return 0;
    const std::string_view body = fuzz::text(data + 1, size - 1);
    const int reader = data[0] % 8;
    try {
        if (reader == 0) {
            static const int statuses[] = {200, 204, 400, 401, 403, 404, 429, 500};
            const DvbBoardReply reply = readDvbBoardReply(statuses[data[0] / 8 % 8], body);
            if (!reply.value.is_object()) std::abort();
            return 0;
        }
        const std::optional<Json> json = parseJson(body);
        if (!json) return 0;
        switch (reader) {
            case 1: (void)DvbDevice::fromJson(*json, "192.0.2.7"); break;
            case 2: (void)DvbRxStatus::fromJson(*json).toJson(); break;
            case 3: (void)DvbTxStatus::fromJson(*json); break;
            case 4: (void)DvbTxConfig::fromJson(*json); break;
            case 5: (void)SdrPairing::fromJson(*json); break;
            case 6: (void)SdrPairStatus::fromJson(*json).toJson(); break;
            case 7: {
                constexpr std::chrono::milliseconds longest = std::chrono::hours(24);
                const std::optional<std::string> header =
                    json->is_string() ? std::optional<std::string>(json->get<std::string>()) : std::nullopt;
                const auto wait = readRetryAfter(header, json, longest);
                if (wait && (wait->count() < 0 || *wait > longest)) std::abort();
                break;
            }
        }
    } catch (const TelvorError&) {}
    return 0;
}
