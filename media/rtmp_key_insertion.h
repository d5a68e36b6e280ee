// What the repeater proxy changes in the encoder's RTMP commands. FFmpeg publishes to the loopback proxy under a
// random placeholder name, so the stream key is on no command line; the proxy puts the key in place of the
// placeholder in the commands it forwards to the repeater, and makes the connect's tcUrl name the repeater
// instead of the proxy. Only AMF0 command messages (type 20) change; a changed message is written anew in chunks.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace telvor {

class RtmpKeyInsertion {
public:
    // `localOrigin` and `upstreamOrigin`: "scheme://host:port" of the proxy as FFmpeg names it and of the
    // repeater, as a tcUrl begins.
    RtmpKeyInsertion(QByteArray placeholder, QByteArray key, QByteArray localOrigin, QByteArray upstreamOrigin);

    // The payload of one AMF0 command message with the key in place of every placeholder in its strings and the
    // repeater's origin at the start of a "tcUrl" that names the proxy. FormatError "Invalid RTMP command." for
    // AMF0 it cannot read, and for a command that names the stream to publish (releaseStream, FCPublish,
    // publish) without the placeholder: only the station's own encoder knows it.
    QByteArray rewrite(QByteArrayView payload) const;

    const QByteArray& placeholder() const { return placeholder_; }

private:
    QByteArray placeholder_;
    QByteArray key_;
    QByteArray localOrigin_;
    QByteArray upstreamOrigin_;
};

// One whole RTMP message as chunks of at most `chunkSize` payload bytes: a type 0 header, then type 3 headers
// (each with the extended timestamp when the timestamp needs one).
QByteArray rtmpMessageChunks(std::uint32_t chunkStreamId, std::int64_t timestamp, int messageType,
                             std::uint32_t messageStreamId, QByteArrayView payload, std::int64_t chunkSize);

}  // namespace telvor
