// One AMF0 command message as the repeater proxy rewrites it: whatever the bytes, a format error or a rewritten
// command that reads again, never a crash, a read past the message or a runaway nesting.
#include <cstdint>

#include "core/errors.h"
#include "media/rtmp_key_insertion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    const RtmpKeyInsertion insertion("PH", "the/key?x", "rtmp://127.0.0.1:1", "rtmps://repeater.invalid:443");
    const QByteArrayView payload(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const QByteArray rewritten = insertion.rewrite(payload);
        const RtmpKeyInsertion again("the/key?x", "PH", "rtmp://127.0.0.1:1", "rtmps://repeater.invalid:443");
        again.rewrite(rewritten);
    } catch (const FormatError&) {}
    return 0;
}
