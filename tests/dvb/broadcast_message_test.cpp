/*
 * Pins down how a broadcast message becomes MPEG-style sections and transport packets. A message's
 * text, optional picture and 16-byte id are size-checked in the constructor; the body is then cut
 * into sections, each carrying its own CRC as well as the CRC of the whole body. The CRC function
 * is checked first, against a known value and a bitwise reference, because the layout tests rely
 * on it. Later tests take sections from a message to check sharing, air time and packet framing,
 * and a separate table covers the video bitrate left beside the data. Tests that need repeatable
 * bytes pass a fixed id, since a message built without one gets a random id.
 */
#include "dvb/broadcast_message.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace telvor {
namespace {

// Takes ints so that values such as 0xFF can be listed without a cast; each is narrowed to one
// byte.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

QByteArray fixedId(char fill = 0x11) { return QByteArray(16, fill); }

TEST(MpegCrc, MatchesTheStandardCheckValueAndZeroesIntactData) {
    EXPECT_EQ(mpegCrc(QByteArrayView("123456789")), 0x0376E6E7u);
    EXPECT_EQ(mpegCrc(QByteArrayView()), 0xFFFFFFFFu);
    QByteArray data("some section bytes");
    const std::uint32_t crc = mpegCrc(data);
    // The CRC goes on most significant byte first. Only in that order does running the CRC over
    // data plus checksum end at zero, which is how the section tests below check integrity.
    data.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    EXPECT_EQ(mpegCrc(data), 0u);
}

// Compares against a plain reference that shifts out one bit at a time, most significant first,
// with polynomial 0x04C11DB7, no reflection and no final inversion. That is why empty input yields
// the initial value 0xFFFFFFFF.
TEST(MpegCrc, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    const auto bitwise = [](const QByteArray& data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (char c : data) {
            crc ^= std::uint32_t(quint8(c)) << 24;
            for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    };
    QByteArray data;
    // 37 is odd, so the first 256 steps visit every byte value once before the pattern repeats.
    for (int i = 0; i < 300; ++i) data.append(char((i * 37 + 11) & 0xFF));
    for (int offset = 0; offset < 8; ++offset) {
        // Stepping by 7 keeps the test short yet still reaches every remainder modulo 8 (0, 7, 14
        // gives 0, 7, 6 and so on), so leftover tail bytes of each count are exercised.
        for (int length = 0; length + offset <= data.size(); length += 7) {
            const QByteArray piece = data.mid(offset, length);
            ASSERT_EQ(mpegCrc(piece), bitwise(piece)) << offset << " " << length;
        }
    }
}

TEST(BroadcastMessage, SizeLimits) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<QByteArray> picture;
        std::optional<QByteArray> id;
        bool valid;
    };
    std::string threeByteChars;
    for (int i = 0; i < 200; ++i) threeByteChars += "\xE2\x82\xAC";  // 600 bytes
    // The text limit counts bytes, not characters: 200 three-byte characters make 600 bytes and
    // are refused. An absent picture differs from an empty one: empty text is refused with nullopt
    // but accepted with an empty QByteArray.
    const Case cases[] = {
        {"512 bytes", std::string(512, 'a'), std::nullopt, std::nullopt, true},
        {"513 bytes", std::string(513, 'a'), std::nullopt, std::nullopt, false},
        {"200 three-byte characters", threeByteChars, std::nullopt, std::nullopt, false},
        {"picture of 1 MiB", "", QByteArray(1048576, 'p'), std::nullopt, true},
        {"picture one byte over", "", QByteArray(1048577, 'p'), std::nullopt, false},
        {"empty text, no picture", "", std::nullopt, std::nullopt, false},
        {"empty text, empty picture", "", QByteArray(), std::nullopt, true},
        {"id of 15 bytes", "x", std::nullopt, QByteArray(15, 'i'), false},
        {"id of 17 bytes", "x", std::nullopt, QByteArray(17, 'i'), false},
        {"id of 16 bytes", "x", std::nullopt, QByteArray(16, 'i'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            EXPECT_NO_THROW(BroadcastMessage(c.text, c.picture, c.id));
        } else {
            try {
                BroadcastMessage(c.text, c.picture, c.id);
                // Reached only if the constructor did not throw. ADD_FAILURE records the failure
                // without throwing, so the remaining cases still run.
                ADD_FAILURE() << "accepted";
            } catch (const FormatError& e) {
                EXPECT_STREQ(e.what(), "Invalid broadcast message size.");
            }
        }
    }
}

TEST(BroadcastMessage, RandomIdsDifferAndMakeMessagesDifferent) {
    const BroadcastMessage a("hello"), b("hello");
    EXPECT_EQ(a.id().size(), 16);
    EXPECT_NE(a.id(), b.id());
    EXPECT_FALSE(a == b);
    // Passing the first message's id makes an equal message, so equality depends on the id as well
    // as on the content.
    EXPECT_TRUE(a == BroadcastMessage("hello", std::nullopt, a.id()));
}

TEST(BroadcastMessage, EmptyPictureGivesOneTinySection) {
    const BroadcastMessage m("", QByteArray(), fixedId());
    // The body begins with a two-byte text length, so even an empty message has two bytes: 36
    // bytes of section overhead + 2 = 38.
    EXPECT_EQ(m.body(), bytes({0, 0}));
    ASSERT_EQ(m.sections().size(), 1u);
    EXPECT_EQ(m.sections()[0].size(), 38);
}

TEST(BroadcastMessage, SectionLayoutByteForByte) {
    // Body of 141 bytes: "Hi" plus a 137-byte picture, two sections of 176 and 37 bytes.
    QByteArray picture(137, 0);
    for (int i = 0; i < picture.size(); ++i) picture[i] = char(i);
    const QByteArray id = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const BroadcastMessage m("Hi", picture, id);
    const QByteArray body = m.body();
    ASSERT_EQ(body.size(), 141);
    EXPECT_EQ(body.left(4), bytes({0, 2, 'H', 'i'}));
    const auto& s = m.sections();
    ASSERT_EQ(s.size(), 2u);
    ASSERT_EQ(s[0].size(), 176);
    ASSERT_EQ(s[1].size(), 37);
    const std::uint32_t bodyCrc = mpegCrc(body);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Header offsets: 4 id, 20 body length, 24 body CRC, 28 section index, 30 section count,
        // all big-endian, with data from 32. The last four bytes are the section's own CRC, so the
        // CRC over the whole section is zero.
        const auto* p = reinterpret_cast<const std::uint8_t*>(s[i].constData());
        EXPECT_EQ(p[0], 0xFC);
        EXPECT_EQ(p[3], 1);
        EXPECT_EQ(s[i].mid(4, 16), id);
        EXPECT_EQ(readBe32(p + 20), 141u);
        EXPECT_EQ(readBe32(p + 24), bodyCrc);
        EXPECT_EQ(readBe16(p + 28), std::uint32_t(i));
        EXPECT_EQ(readBe16(p + 30), 2u);
        EXPECT_EQ(mpegCrc(s[i]), 0u);
    }
    // The low 12 bits hold the number of bytes after this field: 176 - 3 = 173 = 0xAD, and 37 - 3
    // = 34 = 0x22.
    EXPECT_EQ(s[0].mid(1, 2), bytes({0x30, 0xAD}));
    EXPECT_EQ(s[1].mid(1, 2), bytes({0x30, 0x22}));
    EXPECT_EQ(s[0].mid(32, 140), body.left(140));
    EXPECT_EQ(s[1].mid(32, 1), body.mid(140));
}

TEST(BroadcastMessage, SectionCounts) {
    // 138 picture bytes plus the two-byte text length fill one section's 140 data bytes exactly,
    // so no second section may appear.
    EXPECT_EQ(BroadcastMessage("", QByteArray(138, 'x'), fixedId()).sections().size(), 1u);  // body 140
    EXPECT_EQ(BroadcastMessage("", QByteArray(138, 'x'), fixedId()).sections()[0].size(), 176);
    const BroadcastMessage largest(std::string(512, 't'), QByteArray(1048576, 'p'), fixedId());
    // 2 + 512 + 1048576 = 1049090. 7493 full sections take 1049020 bytes, and the last carries the
    // remaining 70, making 106 bytes.
    EXPECT_EQ(largest.body().size(), 1049090);
    EXPECT_EQ(largest.sectionCount(), 7494);
    EXPECT_EQ(largest.sections().size(), 7494u);
    EXPECT_EQ(largest.sections().back().size(), 36 + (1049090 - 7493 * 140));
}

TEST(BroadcastMessage, SectionsAreBuiltOnceAndSharedByCopies) {
    const BroadcastMessage m("cached", std::nullopt, fixedId());
    const BroadcastMessage copy = m;
    // Comparing addresses shows that repeated calls, and calls on a copy, return the same vector
    // rather than an equal rebuilt one.
    const auto* first = &m.sections();
    EXPECT_EQ(first, &m.sections());
    EXPECT_EQ(first, &copy.sections());
    EXPECT_TRUE(m.sections()[0].isSharedWith(copy.sections()[0]));
}

TEST(BroadcastPassTime, OneSectionIsTwoSecondsAndOnePacket) {
    // One section costs 5875 µs on top of a fixed 2000000 µs.
    EXPECT_EQ(broadcastPassTime(BroadcastMessage("x")), Micros(2005875));
    EXPECT_EQ(broadcastPassTimeForCount(7494), Micros(7494LL * 5875 + 2000000));
}

TEST(BroadcastDataVideoBitrate, Table) {
    struct Case {
        std::int64_t video, audio, mux, expected;
        bool fits;
    };
    // A request may come back lowered (600000 to 562000) or unchanged. Unchanged does not mean it
    // fits: 1000000 in a 1000000 mux is returned as is and then judged not to fit.
    const Case cases[] = {
        {600000, 96000, 1000000, 562000, true},
        {1000000, 96000, 1000000, 1000000, false},
        {500000, 96000, 2000000, 500000, true},
        {800000, 96000, 1200000, 743000, true},
        {0, 96000, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        SCOPED_TRACE(c.mux);
        const auto result = broadcastDataVideoBitrate(c.video, c.audio, c.mux);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(broadcastDataFits(result, c.audio, c.mux), c.fits);
    }
}

TEST(BroadcastDataPacket, CarriesTheSectionWithStuffing) {
    const BroadcastMessage m("x", std::nullopt, fixedId());
    const QByteArray packet = broadcastDataPacket(m.sections()[0], 17);
    ASSERT_EQ(packet.size(), 188);
    // 0x47 is the sync byte; 0x46 0x43 sets the payload start flag and PID 0x643. Counter 17 wraps
    // to its low four bits, giving 1 in 0x11, whose upper half means payload only. The final 0x00
    // is the pointer field: the section starts right after it.
    EXPECT_EQ(packet.left(5), bytes({0x47, 0x46, 0x43, 0x11, 0x00}));
    EXPECT_EQ(packet.mid(5, m.sections()[0].size()), m.sections()[0]);
    EXPECT_EQ(packet.mid(5 + m.sections()[0].size()), QByteArray(188 - 5 - m.sections()[0].size(), char(0xFF)));
}

}  // namespace
}  // namespace telvor
