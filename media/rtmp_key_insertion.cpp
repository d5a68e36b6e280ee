/*
 * Rewrites AMF0 command payloads and cuts RTMP messages into chunks. RtmpKeyInsertion::rewrite()
 * runs an Amf0Copier over the payload; the copier walks the values in order, copies them byte for
 * byte and passes each string value through a callback that swaps the origin and the placeholder.
 * Since strings may change length, the result no longer fits the old chunks, and
 * rtmpMessageChunks() can build new ones from it. Unreadable input ends in a FormatError, so no
 * half-copied command is returned.
 */
#include "media/rtmp_key_insertion.h"

#include "core/errors.h"

#include <algorithm>
#include <functional>

namespace telvor {

namespace {

const char* const kInvalidCommand = "Invalid RTMP command.";
// Nesting deeper than this is no command of an encoder.
constexpr int kMaxDepth = 16;

// Writes the low `bytes` bytes of the value, highest first; anything above them is cut off, so
// callers check the range.
void putBigEndian(QByteArray& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
}

// The inverse of the id parsing in RtmpChunkReader::next(): id 74 becomes 00 0A, and id 322
// becomes 01 02 01 with the low byte first (format 0).
void putBasicHeader(QByteArray& out, int format, std::uint32_t id) {
    const char top = char(format << 6);
    if (id < 64) {
        out += char(top | char(id));
    } else if (id < 320) {
        out += top;
        out += char(id - 64);
    } else {
        out += char(top | 1);
        out += char((id - 64) & 0xFF);
        out += char((id - 64) >> 8);
    }
}

// Copies AMF0 values from `in` to `out`, handing every string to `text` (with the name of the object property
// it is the value of, if any).
class Amf0Copier {
public:
    using Text = std::function<QByteArray(QByteArrayView property, QByteArrayView value)>;

    // Keeps only a view of the input, so the payload must outlive the copier.
    Amf0Copier(QByteArrayView in, Text text) : in_(in), text_(std::move(text)) {}

    bool atEnd() const { return at_ == in_.size(); }
    // The next value, copied; its text when it is a string.
    QByteArray value(QByteArrayView property = {}, int depth = 0) {
        // Bounds the recursion, as nested objects and arrays would otherwise use stack for as long
        // as the input asks.
        if (depth > kMaxDepth) throw FormatError(kInvalidCommand);
        need(1);
        const auto marker = std::uint8_t(in_[at_]);
        switch (marker) {
            case 0x00:  // number
                copy(9);
                return {};
            case 0x01:  // boolean
                copy(2);
                return {};
            case 0x02:    // string
            case 0x0C: {  // long string
                ++at_;
                const QByteArrayView original = bytes(marker == 0x02 ? number(2) : number(4));
                const QByteArray replaced = text_(property, original);
                putString(replaced);
                // Returns the text as it arrived, not the replacement, so the caller can recognise
                // the command's name.
                return QByteArray(original.data(), original.size());
            }
            case 0x03:  // object
                copy(1);
                properties(depth);
                return {};
            case 0x08:  // ECMA array: a count, then properties like an object
                // The count is copied but not relied on; the end marker closes the list.
                copy(5);
                properties(depth);
                return {};
            case 0x0A: {  // strict array
                copy(1);
                need(4);
                const std::uint64_t count = peekNumber(4);
                copy(4);
                // A count larger than the data fails in need(), because each value takes at least
                // its marker byte.
                for (std::uint64_t i = 0; i < count; ++i) value({}, depth + 1);
                return {};
            }
            case 0x05:  // null
            case 0x06:  // undefined
                copy(1);
                return {};
            case 0x0B:  // date: milliseconds and a time zone
                copy(11);
                return {};
            default: throw FormatError(kInvalidCommand);
        }
    }
    QByteArray take() { return std::move(out_); }

private:
    void need(qsizetype n) const {
        // The comparison subtracts from the size rather than adding to the position, so a huge
        // length cannot overflow it.
        if (n < 0 || in_.size() - at_ < n) throw FormatError(kInvalidCommand);
    }
    void copy(qsizetype n) {
        need(n);
        out_.append(in_.data() + at_, n);
        at_ += n;
    }
    std::uint64_t peekNumber(int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v * 256 + std::uint8_t(in_[at_ + i]);
        return v;
    }
    qsizetype number(int n) {
        need(n);
        const std::uint64_t v = peekNumber(n);
        at_ += n;
        return qsizetype(v);
    }
    QByteArrayView bytes(qsizetype n) {
        need(n);
        const QByteArrayView view = in_.sliced(at_, n);
        at_ += n;
        return view;
    }
    void putString(const QByteArray& text) {
        // The marker follows the new length: a short string that grows past 65535 bytes is written
        // as a long string, and a long one that fits is written as short.
        if (text.size() <= 0xFFFF) {
            out_ += char(0x02);
            putBigEndian(out_, std::uint64_t(text.size()), 2);
        } else {
            out_ += char(0x0C);
            putBigEndian(out_, std::uint64_t(text.size()), 4);
        }
        out_ += text;
    }
    void properties(int depth) {
        for (;;) {
            // Three bytes are the least either case needs: an empty name with the end marker 0x09,
            // or a name length and a value's marker.
            need(3);
            if (peekNumber(2) == 0 && std::uint8_t(in_[at_ + 2]) == 0x09) {
                copy(3);
                return;
            }
            const qsizetype length = number(2);
            const QByteArrayView name = bytes(length);
            putBigEndian(out_, std::uint64_t(length), 2);
            out_.append(name.data(), name.size());
            // The name is a view into the input, so it stays valid while the output grows. Names
            // themselves are copied unchanged.
            value(name, depth + 1);
        }
    }

    QByteArrayView in_;
    qsizetype at_ = 0;
    QByteArray out_;
    Text text_;
};

}  // namespace

RtmpKeyInsertion::RtmpKeyInsertion(QByteArray placeholder, QByteArray key, QByteArray localOrigin,
                                   QByteArray upstreamOrigin)
    : placeholder_(std::move(placeholder)),
      key_(std::move(key)),
      localOrigin_(std::move(localOrigin)),
      upstreamOrigin_(std::move(upstreamOrigin)) {}

QByteArray RtmpKeyInsertion::rewrite(QByteArrayView payload) const {
    int inserted = 0;
    Amf0Copier copier(payload, [&](QByteArrayView property, QByteArrayView value) {
        QByteArray text(value.data(), value.size());
        if (property == QByteArrayView("tcUrl") && text.startsWith(localOrigin_)) {
            text.replace(0, localOrigin_.size(), upstreamOrigin_);
        }
        // An empty search text would match at every position. Nothing is counted then, so a
        // command that names a stream is refused below.
        if (placeholder_.isEmpty()) return text;
        // The search goes on behind the inserted key, so a key that contains the placeholder is
        // not expanded again and the loop ends.
        for (qsizetype at = text.indexOf(placeholder_); at >= 0; at = text.indexOf(placeholder_, at + key_.size())) {
            text.replace(at, placeholder_.size(), key_);
            ++inserted;
        }
        return text;
    });
    // The first value is the command name; it is empty when that value is no string, and an empty
    // payload throws here.
    const QByteArray command = copier.value();
    while (!copier.atEnd()) copier.value();
    const bool namesStream = command == "releaseStream" || command == "FCPublish" || command == "publish";
    if (namesStream && inserted == 0) throw FormatError(kInvalidCommand);
    return copier.take();
}

QByteArray rtmpMessageChunks(std::uint32_t chunkStreamId, std::int64_t timestamp, int messageType,
                             std::uint32_t messageStreamId, QByteArrayView payload, std::int64_t chunkSize) {
    // The header has three bytes for the length, and a chunk size below 1 would keep the loop from
    // advancing.
    if (payload.size() > 0xFFFFFF || chunkSize < 1) throw FormatError("RTMP message exceeds supported limits.");
    // 0xFFFFFF in the three-byte field means that four more bytes hold the time, so that value
    // itself already needs the extended form.
    const bool extended = timestamp >= 0xFFFFFF;
    const auto stamp = std::uint64_t(timestamp) & 0xFFFFFFFF;
    QByteArray out;
    putBasicHeader(out, 0, chunkStreamId);
    putBigEndian(out, extended ? 0xFFFFFF : stamp, 3);
    putBigEndian(out, std::uint64_t(payload.size()), 3);
    out += char(messageType);
    // The message stream id is the one little-endian field of the header.
    for (int i = 0; i < 4; ++i) out += char((messageStreamId >> (8 * i)) & 0xFF);
    if (extended) putBigEndian(out, stamp, 4);
    for (qsizetype at = 0;;) {
        const qsizetype n = std::min<qsizetype>(qsizetype(chunkSize), payload.size() - at);
        out.append(payload.data() + at, n);
        at += n;
        // Leaving before the next header avoids a type 3 chunk without payload; an empty message
        // is just its type 0 header. With a one-byte basic header and no extended timestamp, 300
        // bytes at chunk size 128 take 12 + 128 + 1 + 128 + 1 + 44 = 314 bytes.
        if (at >= payload.size()) break;
        putBasicHeader(out, 3, chunkStreamId);
        if (extended) putBigEndian(out, stamp, 4);
    }
    return out;
}

}  // namespace telvor
