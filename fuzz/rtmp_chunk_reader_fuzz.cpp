// FFmpeg's RTMP chunk stream as the pacing proxy reads it (after the handshake). Every chunk the reader
// hands out lies within the bytes it was given and moves on by at least one byte, the chunk size stays
// within 1 .. 65,536, and a bad stream ends in a format error, never in a crash or a runaway number.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/errors.h"
#include "media/rtmp_chunk_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvor;
    if (size < 1) return 0;
    // The first byte picks the video convention: Enhanced RTMP (H.265 to a board) or AVC.
    RtmpChunkReader reader((data[0] & 1) != 0);
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    try {
        while (!rest.empty()) {
            const auto chunk = reader.next(rest);
            if (!chunk) break;
            if (chunk->size < 1 || chunk->size > rest.size()) std::abort();
            if (chunk->messageLength < 0 || chunk->messageLength > RtmpChunkReader::maxMessageBytes) std::abort();
            if (reader.chunkSize() < 1 || reader.chunkSize() > RtmpChunkReader::maxChunkSize) std::abort();
            if (chunk->keyFrame && !chunk->video) std::abort();
            rest = rest.subspan(chunk->size);
        }
    } catch (const FormatError&) {}
    return 0;
}
