// Messages from the other side of a host channel: the first byte picks a value, a method call or an
// answer. Whatever decodes encodes back to the same bytes (the format has one spelling for each value).
#include "fuzz_common.h"
#include "hostabi/method_codec.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 1) return 0;
    const QByteArray message = fuzz::bytes(data + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0:
                if (encodeMethodValue(decodeMethodValue(message)) != message) std::abort();
                break;
            case 1:
                if (encodeMethodCall(decodeMethodCall(message)) != message) std::abort();
                break;
            case 2:
                if (encodeMethodResult(decodeMethodResult(message)) != message) std::abort();
                break;
        }
    } catch (const MethodCodecError&) {}
    return 0;
}
