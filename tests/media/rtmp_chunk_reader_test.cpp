/*
 * Feeds hand-built RTMP chunks to the reader and checks what it reports: stream id, timestamp,
 * frame kind and whether the message is complete. The helpers build a full type 0 chunk and read
 * back exactly one. The reader remembers headers, timestamps and the chunk size between calls, so
 * tests that rely on earlier chunks keep one reader and the others start a fresh one.
 */
#include "core/errors.h"
#include "media/rtmp_chunk_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace telvor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A type 0 header on chunk stream 4 for a message of `length` bytes and `type`, with its first chunk's payload.
Bytes type0(std::uint32_t timestamp, std::uint32_t length, std::uint8_t type, const Bytes& payload,
            std::uint8_t basic = 0x04) {
    Bytes out{basic};
    // The header has three bytes for the time. From 0xFFFFFF on they hold 0xFFFFFF as a flag and
    // the full value follows the header: 0x01000000 is sent as FF FF FF, then 01 00 00 00.
    const std::uint32_t field = timestamp >= 0xFFFFFF ? 0xFFFFFF : timestamp;
    out.insert(out.end(), {std::uint8_t(field >> 16), std::uint8_t(field >> 8), std::uint8_t(field)});
    out.insert(out.end(), {std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length), type});
    // The message stream id 1 is little-endian, unlike the big-endian fields before it.
    out.insert(out.end(), {1, 0, 0, 0});
    if (field == 0xFFFFFF) {
        out.insert(out.end(), {std::uint8_t(timestamp >> 24), std::uint8_t(timestamp >> 16),
                               std::uint8_t(timestamp >> 8), std::uint8_t(timestamp)});
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The bytes must hold exactly one chunk, as the size check demands. A missing chunk is recorded as
// a failure and replaced by a default one, so the caller can go on.
RtmpChunk readOne(RtmpChunkReader& reader, const Bytes& bytes) {
    const auto chunk = reader.next(bytes);
    EXPECT_TRUE(chunk.has_value());
    if (chunk) {
        EXPECT_EQ(chunk->size, bytes.size());
    }
    return chunk.value_or(RtmpChunk{});
}

TEST(RtmpChunkReader, DecodesTheThreeBasicHeaderForms) {
    struct Row {
        Bytes basic;
        std::uint32_t id;
    };
    // The low six bits choose the form: 3 is the id itself, 0 adds one byte to 64, and 1 adds two
    // bytes, low one first, so 01 01 01 gives 64 + 1 + 1 x 256 = 321.
    for (const auto& row : {Row{{0x03}, 3}, Row{{0x00, 0x00}, 64}, Row{{0x01, 0x01, 0x01}, 321}}) {
        RtmpChunkReader reader;
        Bytes chunk = row.basic;
        chunk[0] |= 0x80;  // format 2: timestamp delta only
        chunk.insert(chunk.end(), {0, 0, 5});
        EXPECT_EQ(readOne(reader, chunk).chunkStreamId, row.id);
    }
}

TEST(RtmpChunkReader, IncompleteChunksConsumeNothing) {
    RtmpChunkReader reader;
    const Bytes whole = type0(40, 5, 9, {0x17, 0x01, 0, 0, 0});
    // Every cut short of the whole is tried on the same reader, which must still decode the full
    // chunk afterwards; a partial read that changed its state would show there.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_FALSE(reader.next(std::span(whole).first(n)).has_value()) << n;
    }
    const RtmpChunk chunk = readOne(reader, whole);
    EXPECT_TRUE(chunk.codedFrame);
    EXPECT_TRUE(chunk.keyFrame);
    EXPECT_TRUE(chunk.messageComplete);
    EXPECT_EQ(chunk.timestamp, 40);
}

TEST(RtmpChunkReader, ExtendedTimestampHoldsForFollowingType3Chunks) {
    RtmpChunkReader reader;
    // 300 bytes at chunk size 128: three chunks, the later two type 3 with the four-byte timestamp again.
    Bytes payload(128, 0);
    payload[0] = 0x27;
    payload[1] = 0x01;
    const RtmpChunk first = readOne(reader, type0(0x01000000, 300, 9, payload));
    EXPECT_EQ(first.timestamp, 0x01000000);
    EXPECT_FALSE(first.messageComplete);
    // 0xC4 is format 3 on chunk stream 4. After two chunks of 128 bytes, 300 - 256 = 44 bytes
    // remain for the third.
    Bytes second{0xC4, 0x01, 0x00, 0x00, 0x00};
    second.insert(second.end(), 128, 0);
    EXPECT_EQ(readOne(reader, second).timestamp, 0x01000000);
    Bytes third{0xC4, 0x01, 0x00, 0x00, 0x00};
    third.insert(third.end(), 44, 0);
    const RtmpChunk last = readOne(reader, third);
    EXPECT_TRUE(last.messageComplete);
    EXPECT_FALSE(last.keyFrame);  // frame type 2
    EXPECT_TRUE(last.codedFrame);
    // A type 1 header without the flag ends it: a following type 3 chunk reads no timestamp.
    const Bytes type1{0x44, 0x00, 0x00, 0x21, 0x00, 0x00, 0x02, 0x08, 0xAF, 0x01};
    // The delta 0x21 is added to the last absolute time, 0x01000000.
    EXPECT_EQ(readOne(reader, type1).timestamp, 0x01000021);
    const Bytes type3{0xC4, 0xAF, 0x01};
    // The previous message was complete, so this type 3 chunk starts a new one and applies the
    // same delta again: 0x01000021 + 0x21 = 0x01000042.
    EXPECT_EQ(readOne(reader, type3).timestamp, 0x01000042);
}

TEST(RtmpChunkReader, SequenceHeadersAreNotCodedFramesButEnhancedVideoIs) {
    RtmpChunkReader avc;
    EXPECT_FALSE(readOne(avc, type0(0, 4, 9, {0x17, 0x00, 0, 0})).codedFrame);
    EXPECT_FALSE(readOne(avc, type0(0, 1, 8, {0xAF})).codedFrame);  // too short to judge
    // The flag makes the reader expect enhanced video: the top bit marks the extended header and
    // the low four bits give the packet type, so 0x90 is type 0, 0x91 type 1 and 0x93 type 3.
    RtmpChunkReader hevc(true);
    EXPECT_FALSE(readOne(hevc, type0(0, 5, 9, {0x90, 'h', 'v', 'c', '1'})).codedFrame);  // sequence start
    EXPECT_TRUE(readOne(hevc, type0(0, 5, 9, {0x91, 'h', 'v', 'c', '1'})).codedFrame);   // coded frames
    EXPECT_TRUE(readOne(hevc, type0(0, 5, 9, {0x93, 'h', 'v', 'c', '1'})).codedFrame);   // coded frames X
    EXPECT_FALSE(readOne(hevc, type0(0, 5, 9, {0x17, 0x01, 0, 0, 0})).codedFrame);       // no ex-header bit
    EXPECT_TRUE(readOne(hevc, type0(0, 4, 8, {0xAF, 0x01, 0, 0})).codedFrame);           // audio as before
}

TEST(RtmpChunkReader, SetChunkSizeAndItsLimits) {
    RtmpChunkReader reader;
    readOne(reader, type0(0, 4, 1, {0x00, 0x00, 0x10, 0x00}, 0x02));
    EXPECT_EQ(reader.chunkSize(), 4096);
    readOne(reader, type0(0, 4, 1, {0x00, 0x01, 0x00, 0x00}, 0x02));
    EXPECT_EQ(reader.chunkSize(), 65536);
    // A size of zero, 65,537 (one above the largest accepted) and a nine-byte body are all
    // refused.
    for (const Bytes& bad : {Bytes{0, 0, 0, 0}, Bytes{0x00, 0x01, 0x00, 0x01},
                             Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
        RtmpChunkReader fresh;
        try {
            fresh.next(type0(0, std::uint32_t(bad.size()), 1, bad, 0x02));
            ADD_FAILURE();
        } catch (const FormatError& error) {
            EXPECT_EQ(error.message(), "Invalid RTMP chunk size.");
        }
    }
}

TEST(RtmpChunkReader, LongMessagesUpToTheReadLimitAndBadHeaders) {
    RtmpChunkReader reader;
    // 200,000 bytes: a key frame at the 1080 profile's ceiling is this size, and passes.
    Bytes first(128, 0);
    first[0] = 0x17;
    first[1] = 0x01;
    EXPECT_FALSE(readOne(reader, type0(0, 200'000, 9, first)).messageComplete);
    const auto fail = [](const Bytes& bytes, RtmpChunkReader& r) {
        try {
            r.next(bytes);
            ADD_FAILURE();
        } catch (const FormatError& error) {
            EXPECT_EQ(error.message(), "Invalid RTMP chunk.");
        }
    };
    // A type 1 header in the middle of that message.
    fail(Bytes{0x44, 0, 0, 0, 0, 0, 4, 9}, reader);
    RtmpChunkReader fresh;
    // The length alone is enough for the refusal, as no payload follows the header. The limit is 8
    // x 1024 x 1024 = 8,388,608 bytes, which the last check accepts.
    fail(type0(0, 8'388'609, 9, {}), fresh);
    RtmpChunkReader atLimit;
    EXPECT_FALSE(readOne(atLimit, type0(0, 8'388'608, 9, Bytes(128, 0))).messageComplete);
}

}  // namespace
}  // namespace telvor
