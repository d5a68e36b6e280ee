// Replies as boards and online services send them to the HTTP client. The first byte picks the request's
// method, a body cap and the size of the pieces the rest arrives in; the reader must come to the same
// verdict whether the reply arrives whole or in pieces, and never hand out more body than the cap.
#include "core/http_reply_reader.h"
#include "fuzz_common.h"

#include <cstdlib>
#include <string>

namespace {

using telvor::HttpReplyReader;
using Kind = HttpReplyReader::Event::Kind;

struct Outcome {
    Kind end = Kind::needMore;
    int status = 0;
    std::string problem;
    QByteArray body;
};

Outcome read(const QByteArray& input, const HttpReplyReader::Options& options, qsizetype step) {
    HttpReplyReader reader(options);
    Outcome out;
    bool headSeen = false;
    for (qsizetype at = 0; at < input.size() && out.end == Kind::needMore; at += step) {
        reader.append(input.mid(at, step));
        for (;;) {
            const auto event = reader.next();
            if (event.kind == Kind::needMore) break;
            if (event.kind == Kind::head) {
                if (headSeen || reader.status() < 100 || reader.status() > 999) std::abort();
                if (reader.status() < 200 && reader.status() != 101) std::abort();
                for (const auto& header : reader.headers()) {
                    if (!telvor::isHttpToken(header.name) || header.value != header.value.trimmed()) std::abort();
                }
                headSeen = true;
                continue;
            }
            if (event.kind == Kind::body) {
                if (!headSeen || event.piece.isEmpty()) std::abort();
                out.body += event.piece;
                continue;
            }
            out.end = event.kind;
            out.problem = event.problem;
            if (reader.next().kind != event.kind) std::abort();
            break;
        }
    }
    if (out.end == Kind::needMore && reader.completesAtClose()) out.end = Kind::complete;
    out.status = reader.status();
    if (options.maxBodyBytes && out.body.size() > *options.maxBodyBytes) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const QByteArray input = telvor::fuzz::bytes(data + 1, size - 1);
    HttpReplyReader::Options options;
    options.method = (data[0] & 0x80) ? "HEAD" : "GET";
    if (data[0] & 0x40) options.maxBodyBytes = data[0] & 0x0f;
    const qsizetype step = ((data[0] >> 4) & 0x03) * 3 + 1;

    const Outcome whole = read(input, options, input.size() + 1);
    const Outcome pieces = read(input, options, step);
    if (whole.end != pieces.end || whole.problem != pieces.problem || whole.status != pieces.status) std::abort();
    if (whole.end == Kind::tooLarge) {
        if (!pieces.body.startsWith(whole.body)) std::abort();
    } else if (whole.body != pieces.body) {
        std::abort();
    }
    return 0;
}
