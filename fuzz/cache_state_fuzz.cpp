// The player's "demuxer-cache-state" JSON and "time-pos" texts into the live chase of both receive
// policies. A skip is a positive, finite number of seconds.
#include "dvb/receive_buffer.h"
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
    // The first byte says how long the position text is; the cache state follows it.
    const std::size_t positionLength = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::string_view position = fuzz::text(data + 1, positionLength);
    const std::string_view cacheState = fuzz::text(data + 1 + positionLength, size - 1 - positionLength);
    const LiveReceiveBuffer* policies[] = {&DvbReceiveBuffer::lowLatency(), &DvbReceiveBuffer::normal(),
                                           &RepeaterReceiveBuffer::instance()};
    for (const LiveReceiveBuffer* policy : policies) {
        const auto skip = liveChaseSkip(*policy, cacheState, position);
        if (skip && !(std::isfinite(*skip) && *skip > 0)) std::abort();
    }
    return 0;
}
