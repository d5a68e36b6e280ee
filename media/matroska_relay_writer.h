// The live Matroska stream of the camera relay: one header, then one Cluster per picture. Three 1280x720
// video tracks: 1 the program picture (JPEG), 2 the overlay card (PNG through the VFW codec "MPNG"),
// 3 the raw camera (JPEG). Blocks are key frames at absolute millisecond times; the segment is open-ended,
// with no seek head, cues or duration, so a reader can join at any Cluster.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace telvor {

class MatroskaRelayWriter {
public:
    MatroskaRelayWriter() = default;

    // The 232-byte stream header, the same every time.
    QByteArray header() const;
    // One Cluster holding one SimpleBlock of `picture` on `track` (1..3) at `timeMs` (non-negative).
    QByteArray frame(int track, const QByteArray& picture, std::int64_t timeMs) const;

    // EBML data size: the shortest form whose all-ones value is not the size. ArgumentError "size" from 2^56 - 1.
    static QByteArray encodeSize(std::uint64_t size);
};

}  // namespace telvor
