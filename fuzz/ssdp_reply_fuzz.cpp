// SSDP replies as any host on the network may send them to the DVB board search. An address is only ever
// the sender's own port 8087 "/device.json".
#include "dvb/dvb_client.h"
#include "fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    telvor::fuzz::makeApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QHostAddress sender(QStringLiteral("192.0.2.7"));
    const auto url = telvor::ssdpDescriptionUrl(telvor::fuzz::bytes(data, size), sender);
    if (url && (url->host() != QLatin1String("192.0.2.7") || url->port() != 8087 ||
                url->path() != QLatin1String("/device.json") || url->scheme() != QLatin1String("http"))) {
        std::abort();
    }
    return 0;
}
