// Datagrams into the multiplexer's PMT patcher, followed by the carousel. A datagram either is refused with a
// format error or comes back the same length with only PMT packets changed, each of them an intact section.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "dvb/broadcast_data_mux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    static const BroadcastMessage message("fuzz", std::nullopt, QByteArray(kBroadcastIdSize, 'f'));
    BroadcastDataMux mux;
    mux.setMessage(message);
    const QByteArray in(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray out;
    try {
        out = mux.rewrite(in);
    } catch (const FormatError&) {
        return 0;
    }
    if (out.size() != in.size()) std::abort();
    for (qsizetype i = 0; i < in.size(); i += kTsPacketSize) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(in.constData() + i);
        const auto* b = reinterpret_cast<const std::uint8_t*>(out.constData() + i);
        const int pid = ((a[1] & 0x1F) << 8) | a[2];
        const bool same = std::memcmp(a, b, kTsPacketSize) == 0;
        if (pid != kBroadcastPmtPid && !same) std::abort();
        if (!same) {
            const int s = 5 + b[4];
            const int length = ((b[s + 1] & 0x0F) << 8) | b[s + 2];
            if (s + length + 3 > kTsPacketSize || mpegCrc(b + s, std::size_t(length + 3)) != 0) std::abort();
        }
    }
    const QByteArray due = mux.takeDue(Micros(std::int64_t(size) * 10000));
    if (due.size() % kTsPacketSize != 0 || due.size() > kTsPacketSize * BroadcastDataMux::kMaxPacketsPerCall ||
        (!mux.pmtPatched() && !due.isEmpty())) {
        std::abort();
    }
    return 0;
}
