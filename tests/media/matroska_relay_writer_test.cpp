// The relay's Matroska bytes: the header field by field, block and cluster sizes at the EBML size borders.
#include "media/matroska_relay_writer.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }
}  // namespace

// An EBML size of n bytes carries 7n value bits below a length marker bit, and the pattern with
// every value bit set is reserved for "unknown size". So 126 still fits one byte (0x80 | 0x7e =
// fe), while 127 would read as ff and must widen to 407f; 16383 moves to three bytes for the same
// reason.
TEST(MatroskaRelayWriterTest, SizesAtTheBordersOfEachLength) {
    struct Case {
        std::uint64_t size;
        const char* bytes;
    };
    for (const Case& c : {Case{0, "80"}, Case{126, "fe"}, Case{127, "407f"}, Case{16382, "7ffe"}, Case{16383, "203fff"},
                          Case{(std::uint64_t(1) << 56) - 2, "01fffffffffffffe"}}) {
        EXPECT_EQ(MatroskaRelayWriter::encodeSize(c.size).toHex(), QByteArray(c.bytes)) << c.size;
    }
    try {
        // Eight bytes hold 56 value bits, so 2^56 - 1 is the reserved pattern at the longest
        // length and has no wider form to move to.
        MatroskaRelayWriter::encodeSize((std::uint64_t(1) << 56) - 1);
        FAIL() << "no error";
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.name(), "size");
        EXPECT_STREQ(error.what(), "too large for EBML");
    }
}

TEST(MatroskaRelayWriterTest, HeaderIsTheFixedTwoHundredThirtyTwoBytes) {
    const QByteArray header = MatroskaRelayWriter().header();
    ASSERT_EQ(header.size(), 232);
    EXPECT_EQ(header, MatroskaRelayWriter().header());
    EXPECT_EQ(header.left(40), hex("1a45dfa3a3"
                                   "428681"
                                   "01"
                                   "42f78101"
                                   "42f28104"
                                   "42f38108"
                                   "4282886d6174726f736b61"
                                   "42878104"
                                   "42858102"));
    // The Segment's size is the eight-byte "unknown" pattern, because clusters follow for as long
    // as the relay runs.
    EXPECT_EQ(header.mid(40, 12), hex("1853806701ffffffffffffff"));
    // The timestamp scale 0x0f4240 is 1,000,000 ns, which makes one cluster time unit a
    // millisecond.
    EXPECT_EQ(header.mid(52, 30), hex("1549a96699"
                                      "2ad7b1830f4240"
                                      "4d808674656c766f72"
                                      "574186"
                                      "74656c766f72"));
    const QByteArray tracks = header.mid(82);
    // The three track entries take 31 + 82 + 31 = 144 bytes, past the one-byte limit, hence 4090.
    EXPECT_EQ(tracks.left(6), hex("1654ae6b4090"));
    const QByteArray track1 = tracks.mid(6, 31);
    EXPECT_EQ(track1, hex("ae9d"
                          "d78101"
                          "73c58101"
                          "838101"
                          "8687565f4d4a504547"
                          "e088"
                          "b0820500"
                          "ba8202d0"));
    const QByteArray track2 = tracks.mid(37, 82);
    EXPECT_EQ(track2.left(2), hex("aed0"));
    EXPECT_EQ(track2.mid(12, 17), QByteArray("\x86\x8FV_MS/VFW/FOURCC"));
    EXPECT_EQ(track2.mid(29, 3), hex("63a2a8"));
    // This is a little-endian BITMAPINFOHEADER: 40 bytes long, 1280 x 720, one plane, 24 bits,
    // "MPNG", and an image size of 0x2a3000 = 1280 * 720 * 3.
    EXPECT_EQ(track2.mid(32, 40), hex("28000000"
                                      "00050000"
                                      "d0020000"
                                      "0100"
                                      "1800"
                                      "4d504e47"
                                      "00302a00"
                                      "00000000"
                                      "00000000"
                                      "00000000"
                                      "00000000"));
    // Track 3 differs from track 1 only in its number (byte 4) and its UID (byte 8).
    EXPECT_EQ(tracks.mid(119, 31), QByteArray(track1).replace(4, 1, "\x03").replace(8, 1, "\x03"));
}

TEST(MatroskaRelayWriterTest, OneClusterPerPicture) {
    const MatroskaRelayWriter writer;
    const QByteArray picture(100, 'p');
    // The block holds 4 header bytes (track, 16-bit relative time, flags) plus 100 picture bytes,
    // so e8 is 104. The cluster adds 4 bytes of timestamp and 2 of block head, so ee is 110.
    EXPECT_EQ(writer.frame(1, picture, 1000), hex("1f43b675eee78203e8a3e881000080") + picture);

    // 122 bytes: block size 126 in one byte, cluster size 131 in two.
    const QByteArray at122 = writer.frame(3, QByteArray(122, 'x'), 0);
    EXPECT_EQ(at122.left(12), hex("1f43b6754083e78100a3fe83"));
    const QByteArray at123 = writer.frame(2, QByteArray(123, 'x'), 0);
    // One more byte makes the block 127, whose size needs two bytes, so the cluster grows by two
    // to 133.
    EXPECT_EQ(at123.left(13), hex("1f43b6754085e78100a3407f82"));

    // A present-day wall-clock time takes six bytes.
    const QByteArray now = writer.frame(1, "j", 1765843200123);
    EXPECT_EQ(now.mid(5, 8), hex("e786019b2474e87b"));
    // The explicit length is needed because the relative time contains NUL bytes.
    EXPECT_TRUE(now.endsWith(QByteArray("\x81\x00\x00\x80j", 5)));
    EXPECT_THROW(writer.frame(4, "j", 0), ArgumentError);
    EXPECT_THROW(writer.frame(1, "j", -1), ArgumentError);
}
