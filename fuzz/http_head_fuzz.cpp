// Request heads as a local client sends them to the loopback servers: where the head ends, then the
// request line and headers. A head is refused with 400 or 501, or read into a request whose parts hold
// what the server promises its handlers.
#include "core/loopback_http_server.h"
#include "fuzz_common.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    telvor::fuzz::makeApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    const QByteArray input = fuzz::bytes(data, size);
    const auto end = findHttpHeadEnd(input);
    if (!end) return 0;
    const auto [headEnd, terminator] = *end;
    if (headEnd < 0 || headEnd + terminator > input.size()) std::abort();
    const HttpRequestHead head = parseHttpRequestHead(input.left(headEnd));
    if (head.refusal != 0) {
        if (head.refusal != 400 && head.refusal != 501) std::abort();
        return 0;
    }
    const HttpRequest& request = head.request;
    if (request.method.isEmpty() || !request.target.startsWith('/') || head.contentLength < 0) std::abort();
    for (const auto& [name, value] : request.headers) {
        if (name.isEmpty() || name != name.toLower() || value != value.trimmed()) std::abort();
        if (value.contains('\r') || value.contains('\n')) std::abort();
    }
    return 0;
}
