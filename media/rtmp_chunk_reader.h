// Just enough of the RTMP chunk stream to pace it without changing a byte: chunk boundaries, each message's
// timestamp and type, whether a chunk belongs to a coded audio or video frame (and a key frame), and the
// chunk-size changes the publisher announces. Incremental: it is handed the unread bytes and tells how long
// the next chunk is once all of it is there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace telvor {

struct RtmpChunk {
    std::size_t size = 0;  // bytes of the chunk as read (headers and payload)
    std::uint32_t chunkStreamId = 0;
    int format = 0;
    std::int64_t timestamp = 0;  // ms, the message's absolute timestamp
    int messageType = 0;
    std::int64_t messageLength = 0;
    std::uint32_t messageStreamId = 0;  // from the last type 0 header
    std::size_t payloadSize = 0;        // payload bytes of this chunk, its last ones
    bool startsMessage = false;         // this chunk is its message's first
    bool video = false;                 // a type 9 message
    bool codedFrame = false;            // coded audio or video data, judged on the payload read so far
    bool keyFrame = false;              // video whose frame type is 1
    bool messageComplete = false;       // this chunk ends its message
};

class RtmpChunkReader {
public:
    // A message longer than this cannot be carried (the longest read the proxy makes of its peer).
    static constexpr std::int64_t maxMessageBytes = 8'388'608;
    static constexpr std::int64_t maxChunkSize = 65'536;

    // `enhancedVideo`: video comes as Enhanced RTMP tags (H.265 to a board), whose coded frames carry the
    // ex-header bit and packet type 1 or 3 instead of the AVC packet type.
    explicit RtmpChunkReader(bool enhancedVideo = false) : enhancedVideo_(enhancedVideo) {}

    // The chunk at the front of `data`, or none while it is incomplete (nothing is consumed then). A bad
    // header raises FormatError "Invalid RTMP chunk.", a bad Set Chunk Size "Invalid RTMP chunk size.".
    std::optional<RtmpChunk> next(std::span<const std::uint8_t> data);

    std::int64_t chunkSize() const { return chunkSize_; }

private:
    struct Stream {
        std::int64_t messageLength = 0;
        int messageType = 0;
        std::int64_t timestamp = 0;
        std::int64_t timestampDelta = 0;
        std::uint32_t messageStreamId = 0;
        bool extendedTimestamp = false;
        std::int64_t collected = 0;     // payload bytes of the current message read so far
        std::uint8_t head[2] = {0, 0};  // its first two payload bytes
        std::int64_t number = 0;        // its payload as one big-endian number, saturated
    };

    bool codedFrame(const Stream& stream) const;

    bool enhancedVideo_;
    std::int64_t chunkSize_ = 128;
    std::map<std::uint32_t, Stream> streams_;
};

}  // namespace telvor
