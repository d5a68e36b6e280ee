// Raw transport-stream bytes into the broadcast-data decoder, cut into pieces at points the input chooses,
// with the reassembly clock moving between pieces.
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <algorithm>

#include "core/clock.h"
#include "dvb/broadcast_data_decoder.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The picture check loads Qt's image plugins, which wants an application object. It lives until the
    // process ends: libFuzzer exits without unwinding, and Qt keeps a reference to the argument count.
    static int count = *argc;
    new QCoreApplication(count, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 2) return 0;
    auto clock = std::make_shared<ManualClock>();
    BroadcastDataDecoder decoder(
        [&](const BroadcastMessage& message) {
            // A delivered message must satisfy the record's own limits.
            if (message.text().size() > std::size_t(kBroadcastMaxTextBytes) ||
                (message.picture() && message.picture()->size() > kBroadcastMaxPictureBytes) ||
                message.id().size() != kBroadcastIdSize) {
                std::abort();
            }
        },
        [] {}, clock);
    const std::size_t step = 1 + data[0] * 7 + data[1];
    std::size_t at = 2;
    while (at < size) {
        const std::size_t n = std::min(step, size - at);
        decoder.add(QByteArrayView(reinterpret_cast<const char*>(data + at), qsizetype(n)));
        if (decoder.bufferedBytes() >= std::size_t(kTsPacketSize) ||
            decoder.assemblyCount() > BroadcastDataDecoder::kMaxAssemblies)
            std::abort();
        clock->advance(Micros(std::int64_t(data[at]) * 1000000));
        at += n;
    }
    return 0;
}
