/*
 * Splits an RTMP byte stream into chunks, one per call, keeping for each chunk stream the values
 * that shorter headers leave out. next() reads the header into a copy of the stream's state,
 * counts the payload, fills the RtmpChunk and stores the copy back. The caller must drop exactly
 * `size` bytes before the next call, because the reader has already moved on. The chunk size is
 * shared by all chunk streams.
 */
#include "media/rtmp_chunk_reader.h"

#include "core/errors.h"

#include <algorithm>

namespace telvor {

namespace {

// Indexed by the two format bits: 3 carries no message header and takes everything from its
// stream's state.
constexpr int kHeaderSizes[4] = {11, 7, 3, 0};
// Far above any valid chunk size, so a long Set Chunk Size payload saturates instead of overflowing.
constexpr std::int64_t kNumberCeiling = std::int64_t(1) << 40;

std::int64_t bigEndian(const std::uint8_t* p, int count) {
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) value = value * 256 + p[i];
    return value;
}

}  // namespace

// In plain tags the second byte is 1 for media data and 0 for a decoder configuration: 17 01
// counts, 17 00 does not. With fewer than two bytes collected the answer is false.
bool RtmpChunkReader::codedFrame(const Stream& s) const {
    if ((s.messageType != 8 && s.messageType != 9) || s.collected < 2) return false;
    if (s.messageType == 9 && enhancedVideo_) {
        const int packetType = s.head[0] & 0x0F;
        return (s.head[0] & 0x80) && (packetType == 1 || packetType == 3);
    }
    return s.head[1] == 1;
}

std::optional<RtmpChunk> RtmpChunkReader::next(std::span<const std::uint8_t> data) {
    std::size_t at = 0;
    if (data.size() < 1) return std::nullopt;
    const int format = data[0] >> 6;
    std::uint32_t id = data[0] & 0x3F;
    at = 1;
    // Ids 0 and 1 announce a longer basic header: bytes 00 0A give id 74, bytes 01 02 01 give 2 +
    // 64 + 256 = 322.
    if (id == 0) {
        if (data.size() < 2) return std::nullopt;
        id = std::uint32_t(data[1]) + 64;
        at = 2;
    } else if (id == 1) {
        if (data.size() < 3) return std::nullopt;
        id = std::uint32_t(data[1]) + 64 + 256 * std::uint32_t(data[2]);
        at = 3;
    }
    const int headerSize = kHeaderSizes[format];
    if (data.size() < at + headerSize) return std::nullopt;
    const std::uint8_t* header = data.data() + at;
    at += headerSize;

    // Work on a copy: the stream's state changes only once the whole chunk is there.
    auto found = streams_.find(id);
    Stream s = found != streams_.end() ? found->second : Stream{};
    const bool startsMessage = s.collected == 0;

    std::int64_t field = s.timestampDelta;
    if (format <= 2) {
        field = bigEndian(header, 3);
        s.extendedTimestamp = field == 0xFFFFFF;
    }
    if (s.extendedTimestamp) {
        if (data.size() < at + 4) return std::nullopt;
        field = bigEndian(data.data() + at, 4);
        at += 4;
    }
    switch (format) {
        case 0:
            s.timestamp = field;
            s.timestampDelta = 0;
            s.messageStreamId = std::uint32_t(header[7]) | std::uint32_t(header[8]) << 8 |
                                std::uint32_t(header[9]) << 16 | std::uint32_t(header[10]) << 24;
            break;
        case 1:
        case 2:
            s.timestamp += field;
            s.timestampDelta = field;
            break;
        default:
            // Only a chunk that opens a message moves the time on, so a message split into three
            // chunks adds its delta once.
            if (startsMessage) s.timestamp += field;
            break;
    }
    if (format <= 1) {
        const std::int64_t length = bigEndian(header + 3, 3);
        // A full header in the middle of a message would change the length its collected bytes are
        // counted against.
        if (!startsMessage || length > maxMessageBytes) throw FormatError("Invalid RTMP chunk.");
        s.messageLength = length;
        s.messageType = header[6];
    }

    // A 300-byte message at chunk size 128 arrives as 128, 128 and 44.
    const std::int64_t payload = std::min(chunkSize_, s.messageLength - s.collected);
    if (data.size() < at + std::size_t(payload)) return std::nullopt;
    const std::uint8_t* bytes = data.data() + at;
    for (std::int64_t i = 0; i < payload; ++i) {
        const std::int64_t index = s.collected + i;
        if (index < 2) s.head[index] = bytes[i];
        if (s.messageType == 1) s.number = std::min(kNumberCeiling, s.number * 256 + bytes[i]);
    }
    s.collected += payload;
    at += std::size_t(payload);

    RtmpChunk chunk;
    chunk.size = at;
    chunk.chunkStreamId = id;
    chunk.format = format;
    chunk.timestamp = s.timestamp;
    chunk.messageType = s.messageType;
    chunk.messageLength = s.messageLength;
    chunk.messageStreamId = s.messageStreamId;
    chunk.payloadSize = std::size_t(payload);
    chunk.startsMessage = startsMessage;
    chunk.video = s.messageType == 9;
    chunk.codedFrame = codedFrame(s);
    // The mask drops the ex-header bit, so 0x17 and 0x91 both give frame type 1.
    chunk.keyFrame = chunk.video && s.collected >= 1 && ((s.head[0] >> 4) & 0x07) == 1;
    chunk.messageComplete = s.collected == s.messageLength;

    if (chunk.messageComplete) {
        if (s.messageType == 1) {
            if (s.number < 1 || s.number > maxChunkSize) throw FormatError("Invalid RTMP chunk size.");
            // Takes effect with the next chunk, on whichever stream it comes.
            chunkSize_ = s.number;
        }
        s.collected = 0;
        s.head[0] = s.head[1] = 0;
        s.number = 0;
    }
    streams_[id] = s;
    return chunk;
}

}  // namespace telvor
