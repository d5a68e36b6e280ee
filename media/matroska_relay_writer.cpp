/*
 * Builds the bytes of a live Matroska stream with three video tracks, two of JPEG pictures and one
 * of PNG. The header must go out once before any frame; after it each picture becomes a cluster of
 * its own, so frames for the tracks can follow one another without an end. The small helpers nest
 * elements from the inside out, because an element's size is written ahead of its payload. Nothing
 * is remembered between calls, so the caller supplies the times.
 */
#include "media/matroska_relay_writer.h"

#include "core/errors.h"

#include <QtEndian>

namespace telvor {
namespace {

constexpr int trackWidth = 1280;
constexpr int trackHeight = 720;

QByteArray idBytes(std::uint32_t id) {
    QByteArray bytes;
    bool started = false;
    // Leading zero bytes are dropped because an EBML ID carries its own length: 0xAE takes one
    // byte, 0x1A45DFA3 four.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = char((id >> shift) & 0xFF);
        if (byte != 0 || started || shift == 0) {
            bytes += byte;
            started = true;
        }
    }
    return bytes;
}

QByteArray element(std::uint32_t id, const QByteArray& payload) {
    return idBytes(id) + MatroskaRelayWriter::encodeSize(std::uint64_t(payload.size())) + payload;
}

QByteArray uintElement(std::uint32_t id, std::uint64_t value) {
    QByteArray bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = char((value >> shift) & 0xFF);
        // Writes the shortest big-endian form, but at least one byte: 0 becomes 00 and 1,000,000
        // becomes 0F 42 40.
        if (byte != 0 || !bytes.isEmpty() || shift == 0) bytes += byte;
    }
    return element(id, bytes);
}

QByteArray stringElement(std::uint32_t id, const char* text) { return element(id, QByteArray(text)); }

// The BITMAPINFOHEADER that tells a reader the card track holds PNG pictures.
QByteArray bitmapInfoHeader() {
    QByteArray header(40, '\0');
    auto* p = reinterpret_cast<uchar*>(header.data());
    // These fields are little-endian, unlike the EBML integers around them.
    qToLittleEndian<quint32>(40, p);
    qToLittleEndian<quint32>(trackWidth, p + 4);
    qToLittleEndian<quint32>(trackHeight, p + 8);
    qToLittleEndian<quint16>(1, p + 12);
    qToLittleEndian<quint16>(24, p + 14);
    memcpy(p + 16, "MPNG", 4);
    qToLittleEndian<quint32>(trackWidth * trackHeight * 3, p + 20);
    return header;
}

QByteArray track(int number, const char* codec, const QByteArray& codecPrivate = {}) {
    QByteArray payload = uintElement(0xD7, std::uint64_t(number)) + uintElement(0x73C5, std::uint64_t(number)) +
                         uintElement(0x83, 1) + stringElement(0x86, codec);
    if (!codecPrivate.isEmpty()) payload += element(0x63A2, codecPrivate);
    payload += element(0xE0, uintElement(0xB0, trackWidth) + uintElement(0xBA, trackHeight));
    return element(0xAE, payload);
}

}  // namespace

QByteArray MatroskaRelayWriter::encodeSize(std::uint64_t size) {
    for (int length = 1; length <= 8; ++length) {
        const std::uint64_t allOnes = (std::uint64_t(1) << (7 * length)) - 1;
        // A size field of all ones means "unknown", so that value moves to the next length: 126 is
        // FE, but 127 is 40 7F. The leading marker bit gives the length, as in 300, written 41 2C.
        if (size < allOnes) {
            QByteArray bytes(length, '\0');
            for (int i = 0; i < length; ++i) bytes[length - 1 - i] = char((size >> (8 * i)) & 0xFF);
            bytes[0] = char(uchar(bytes[0]) | (0x80 >> (length - 1)));
            return bytes;
        }
    }
    throw ArgumentError("size", "too large for EBML");
}

QByteArray MatroskaRelayWriter::header() const {
    const QByteArray ebml = element(
        0x1A45DFA3, uintElement(0x4286, 1) + uintElement(0x42F7, 1) + uintElement(0x42F2, 4) + uintElement(0x42F3, 8) +
                        stringElement(0x4282, "matroska") + uintElement(0x4287, 4) + uintElement(0x4285, 2));
    // Segment with an unknown size: it is never closed, everything after it is its content.
    const QByteArray segment("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12);
    // A scale of 1,000,000 ns makes one timecode unit a millisecond, which lets frame write timeMs
    // unchanged.
    const QByteArray info = element(
        0x1549A966, uintElement(0x2AD7B1, 1000000) + stringElement(0x4D80, "telvor") + stringElement(0x5741, "telvor"));
    const QByteArray tracks = element(
        0x1654AE6B, track(1, "V_MJPEG") + track(2, "V_MS/VFW/FOURCC", bitmapInfoHeader()) + track(3, "V_MJPEG"));
    return ebml + segment + info + tracks;
}

QByteArray MatroskaRelayWriter::frame(int track, const QByteArray& picture, std::int64_t timeMs) const {
    if (track < 1 || track > 3) throw ArgumentError("track", "must be 1, 2 or 3");
    if (timeMs < 0) throw ArgumentError("timeMs", "must not be negative");
    const QByteArray timecode = uintElement(0xE7, std::uint64_t(timeMs));
    const QByteArray blockSize = encodeSize(std::uint64_t(picture.size()) + 4);
    // All sizes are worked out first so the buffer is reserved once. A 1,000-byte picture at 40 ms
    // has a 3-byte timecode and a 2-byte block size, so the cluster holds 3 + 1 + 2 + 4 + 1,000 =
    // 1,010 bytes.
    const QByteArray clusterSize =
        encodeSize(std::uint64_t(timecode.size() + 1 + blockSize.size() + 4 + picture.size()));
    QByteArray out;
    out.reserve(4 + clusterSize.size() + timecode.size() + 1 + blockSize.size() + 4 + picture.size());
    out += QByteArray("\x1F\x43\xB6\x75", 4);
    out += clusterSize;
    out += timecode;
    out += char(0xA3);
    out += blockSize;
    out += char(0x80 | track);
    // The block's time relative to its cluster is 0, so its 16-bit field cannot overflow on a long
    // stream; the last byte marks a key frame. The explicit length is needed because the bytes
    // include zeros.
    out += QByteArray("\x00\x00\x80", 3);
    out += picture;  // the one copy of the picture
    return out;
}

}  // namespace telvor
