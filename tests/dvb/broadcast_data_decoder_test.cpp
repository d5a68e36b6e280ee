/*
 * Feeds hand-made transport streams to a BroadcastDataDecoder and checks which messages it
 * delivers and how many faults it reports. A message body is cut into chunks of up to 140 bytes,
 * each wrapped as a section with its own CRC and put into a 188-byte packet for add(). Sections
 * come either from a BroadcastMessage or, for contents such a message would not produce, from
 * rawSection and sectionsOfBody. A Recorder collects both callbacks and owns the clock that ages
 * unfinished messages.
 */
#include "dvb/broadcast_data_decoder.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/picture_bytes.h"

namespace telvor {
namespace {

// Puts n into the first two bytes, high byte first, so identifiers differ for n from 0 to 65535.
// For example 1000 gives 0x03 0xE8, then zeros, then the fixed last byte.
QByteArray idOf(int n) {
    QByteArray id(16, 0);
    id[0] = char(n >> 8);
    id[1] = char(n);
    id[15] = 0x5A;
    return id;
}

// High byte first, so 300 becomes 0x01 0x2C. Values above 65535 lose their upper bits.
QByteArray be16(int v) {
    QByteArray b(2, 0);
    b[0] = char(v >> 8);
    b[1] = char(v);
    return b;
}

// The CRC covers everything before it, so it has to be added last. The section is taken by value,
// which leaves the caller's bytes as they were.
QByteArray withCrc(QByteArray s) {
    const std::uint32_t crc = mpegCrc(s);
    return s.append(telvor::testing::be32Bytes(crc));
}

// A section with any header values, given a correct CRC unless told otherwise.
QByteArray rawSection(const QByteArray& id, std::uint32_t bodyLength, std::uint32_t bodyCrc, int index, int count,
                      const QByteArray& chunk, int version = 1) {
    QByteArray s;
    // Counts what follows the length field: version 1, identifier 16, body length 4, body CRC 4,
    // index 2, count 2 and section CRC 4 make 33, plus the chunk. The whole section is 3 bytes
    // longer, so a full chunk of 140 gives 176 bytes.
    const int length = chunk.size() + 33;
    s.append(char(0xFC)).append(char(0x30 | (length >> 8))).append(char(length & 0xFF)).append(char(version));
    s.append(id).append(telvor::testing::be32Bytes(bodyLength)).append(telvor::testing::be32Bytes(bodyCrc));
    s.append(be16(index)).append(be16(count)).append(chunk);
    return withCrc(s);
}

// A message body built by hand, for bodies a valid BroadcastMessage never makes.
std::vector<QByteArray> sectionsOfBody(const QByteArray& id, const QByteArray& body) {
    std::vector<QByteArray> out;
    const int count = broadcastSectionCount(body.size());
    for (int i = 0; i < count; ++i) {
        // Each section repeats the length and CRC of the whole body. mid() shortens the last chunk
        // by itself: a body of 300 bytes gives 140, 140 and 20.
        out.push_back(rawSection(id, std::uint32_t(body.size()), mpegCrc(body), i, count, body.mid(i * 140, 140)));
    }
    return out;
}

// Payload-only packet on PID 0x641 with the unit start flag set. It differs from a data packet's
// PID only in the low byte, 0x41 instead of 0x43, so the decoder must tell them apart by PID.
QByteArray videoPacket(int fill = 0x22) {
    QByteArray p(188, char(fill));
    p[0] = 0x47;
    p[1] = 0x46;
    p[2] = 0x41;
    p[3] = 0x10;
    return p;
}

// The sections as a stream, one video packet between every two data packets.
QByteArray stream(const std::vector<QByteArray>& sections) {
    QByteArray out;
    // The counter starts at 0 again for each stream, and several tests pass 0 for every packet.
    // The decoder is therefore expected to put messages together by section index, not by
    // continuity counter.
    int counter = 0;
    for (const auto& s : sections) {
        out += broadcastDataPacket(s, counter++);
        out += videoPacket();
    }
    return out;
}

QByteArray streamOf(const BroadcastMessage& m) { return stream(m.sections()); }

// The callbacks capture this object's address, so a Recorder must not be copied or moved once
// built. The clock is declared before the decoder because members are initialised in that order
// and the decoder takes the clock.
struct Recorder {
    std::vector<BroadcastMessage> messages;
    int invalid = 0;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    BroadcastDataDecoder decoder{[this](const BroadcastMessage& m) { messages.push_back(m); }, [this] { ++invalid; },
                                 clock};
};

TEST(BroadcastDataDecoder, DeliversWholeMessagesHoweverTheBytesAreSplit) {
    const BroadcastMessage m(std::string(400, 'q'), QByteArray(), idOf(1));  // empty picture: body of 402 bytes
    const BroadcastMessage withPicture(
        "caption", telvor::testing::encodeImage(telvor::testing::gradientImage(64, 48), "jpeg", 80), idOf(2));
    const QByteArray all = streamOf(m) + streamOf(withPicture);
    // A fixed seed, so a split that fails comes back on the next run.
    QRandomGenerator random(42);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Recorder r;
        qsizetype at = 0;
        while (at < all.size()) {
            // Round 0 hands over everything at once. Round r uses pieces of 1 to 20r bytes, so
            // round 1 cuts packets into many parts while round 39, with up to 780 bytes, can also
            // pass several packets in one call.
            const qsizetype n =
                round == 0 ? all.size() : std::min<qsizetype>(all.size() - at, 1 + random.bounded(round * 20));
            r.decoder.add(QByteArrayView(all.constData() + at, n));
            at += n;
        }
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[0].text(), std::string(400, 'q'));
        EXPECT_FALSE(r.messages[0].picture());  // an empty picture part means no picture
        EXPECT_EQ(r.messages[0].id(), idOf(1));
        EXPECT_EQ(r.messages[1], withPicture);
        EXPECT_EQ(r.invalid, 0);
        // At most an incomplete packet may be held back, so the buffer does not grow with the
        // stream.
        EXPECT_LT(r.decoder.bufferedBytes(), 188u);
    }
}

TEST(BroadcastDataDecoder, ResynchronisesOnGarbageAndFalseSyncBytes) {
    const BroadcastMessage m("hello", std::nullopt, idOf(3));
    Recorder r;
    // 77 bytes shift the real packets off any 188-byte grid counted from the start. The first true
    // sync byte is at offset 77 and the next at 265, which is how the decoder can find its
    // footing.
    QByteArray garbage(77, 0x11);
    garbage[10] = 0x47;  // a false sync byte: 188 bytes later there is none
    r.decoder.add(garbage + streamOf(m));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].text(), "hello");
    EXPECT_EQ(r.invalid, 0);
}

TEST(BroadcastDataDecoder, TwoSectionMessageOf141Bytes) {
    const BroadcastMessage m("", QByteArray(139, 'z'), idOf(4));
    // The body is a 2-byte text length plus 139 picture bytes, 141 in all. One byte is left for
    // the second section, which with 36 bytes of header and CRC makes 37, the smallest section
    // possible.
    ASSERT_EQ(m.sections()[1].size(), 37);
    // The 139-byte picture part is not a picture: the message is checked whole and refused.
    Recorder r;
    r.decoder.add(streamOf(m));
    EXPECT_EQ(r.messages.size(), 0u);
    EXPECT_EQ(r.invalid, 1);
    // The same layout with text only is delivered.
    const BroadcastMessage text(std::string(139, 't'), std::nullopt, idOf(5));
    ASSERT_EQ(text.sections().size(), 2u);
    r.decoder.add(streamOf(text));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], text);
}

TEST(BroadcastDataDecoder, EachBrokenPacketOrSectionIsReportedOnce) {
    const BroadcastMessage m("x", std::nullopt, idOf(6));
    const QByteArray good = m.sections()[0];
    QByteArray version2 = good;
    version2[3] = 2;
    // The old CRC is cut off and a new one computed, so the version is the only thing wrong with
    // this section.
    version2 = withCrc(version2.left(version2.size() - 4));
    QByteArray flipped = good;
    // The CRC is left as it was, so this one must fail the section check.
    flipped[20] = char(flipped[20] ^ 0x08);
    QByteArray tableFd = withCrc(QByteArray(good).replace(0, 1, QByteArray(1, char(0xFD))).left(good.size() - 4));
    // The size is given because the first byte is zero, where a plain C string would end.
    const QByteArray body("\x00\x01x", 3);
    QByteArray longSection = broadcastDataPacket(good, 0);
    // The section starts at packet offset 5, after 4 header bytes and the pointer field, so its
    // length field lies in bytes 6 and 7.
    longSection[6] = char(0x30);
    longSection[7] = char(181);  // total 184: more than a packet can hold after the pointer field
    QByteArray shortSection = broadcastDataPacket(good, 0);
    shortSection[7] = char(33);  // total 36
    struct Case {
        const char* name;
        QByteArray packet;
    };
    // The raw sections carry a correct section CRC, so only their header values can get them
    // refused. 7494 is the right count for 1049091 bytes (7493 full chunks and 71 bytes), which
    // leaves the length itself as the fault. A body of 3 bytes needs one section, not two. With
    // 300 bytes, section 1 must hold 140 bytes and section 2 the remaining 20, not 100 and 19.
    const Case cases[] = {
        {"section of 184 bytes", longSection},
        {"section of 36 bytes", shortSection},
        {"format version 2", broadcastDataPacket(version2, 0)},
        {"one flipped bit", broadcastDataPacket(flipped, 0)},
        {"table id 0xFD", broadcastDataPacket(tableFd, 0)},
        {"body length 1", broadcastDataPacket(rawSection(idOf(7), 1, 0, 0, 1, QByteArray(1, 'a')), 0)},
        {"body length over the limit",
         broadcastDataPacket(rawSection(idOf(7), 1049091, 0, 0, 7494, QByteArray(140, 'a')), 0)},
        {"count does not match", broadcastDataPacket(rawSection(idOf(7), 3, mpegCrc(body), 0, 2, body), 0)},
        {"index beyond count", broadcastDataPacket(rawSection(idOf(7), 3, mpegCrc(body), 1, 1, body), 0)},
        {"chunk length does not match",
         broadcastDataPacket(rawSection(idOf(7), 300, 0, 1, 3, QByteArray(100, 'a')), 0)},
        {"short last chunk", broadcastDataPacket(rawSection(idOf(7), 300, 0, 2, 3, QByteArray(19, 'a')), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        // Sending the packet twice shows that each copy is reported, and once only. The video
        // packets between them must add nothing.
        r.decoder.add(c.packet + videoPacket() + c.packet + videoPacket());
        EXPECT_EQ(r.invalid, 2);
        EXPECT_EQ(r.messages.size(), 0u);
        EXPECT_EQ(r.decoder.assemblyCount(), 0u);
    }
}

TEST(BroadcastDataDecoder, SkipsPacketsThatAreNotDataSilently) {
    const BroadcastMessage m("quiet", std::nullopt, idOf(8));
    // Each variant changes one header field of a packet that would otherwise deliver the message
    // alone: the PID, the unit start flag, the pointer field, the adaptation control and the
    // transport error flag. Accepting even one would show up in the message count.
    QByteArray otherPid = broadcastDataPacket(m.sections()[0], 0);
    otherPid[2] = 0x44;
    QByteArray notStart = broadcastDataPacket(m.sections()[0], 0);
    notStart[1] = 0x06;
    QByteArray pointer = broadcastDataPacket(m.sections()[0], 0);
    pointer[4] = 1;
    QByteArray adaptation = broadcastDataPacket(m.sections()[0], 0);
    adaptation[3] = 0x30;
    QByteArray error = broadcastDataPacket(m.sections()[0], 0);
    error[1] = char(0xC6);
    Recorder r;
    r.decoder.add(otherPid + notStart + pointer + adaptation + error + videoPacket());
    EXPECT_EQ(r.invalid, 0);
    EXPECT_EQ(r.messages.size(), 0u);
}

TEST(BroadcastDataDecoder, DeliversEachIdentifierOnceUntil256OthersCame) {
    const BroadcastMessage m("again and again", std::nullopt, idOf(9));
    Recorder r;
    for (int pass = 0; pass < 10; ++pass) r.decoder.add(streamOf(m));
    EXPECT_EQ(r.messages.size(), 1u);
    for (int n = 0; n < 255; ++n) r.decoder.add(streamOf(BroadcastMessage("other", std::nullopt, idOf(1000 + n))));
    r.decoder.add(streamOf(m));
    // One message plus 255 others. The repeat just sent is recognised, but it does not renew the
    // entry: a single further identifier is enough to push it out, after which the message is
    // delivered again as number 258.
    EXPECT_EQ(r.messages.size(), 256u);  // still remembered
    r.decoder.add(streamOf(BroadcastMessage("one more", std::nullopt, idOf(2000))));
    r.decoder.add(streamOf(m));
    ASSERT_EQ(r.messages.size(), 258u);
    EXPECT_EQ(r.messages.back(), m);
    EXPECT_EQ(r.invalid, 0);
}

TEST(BroadcastDataDecoder, KeepsFourAssembliesAndDropsTheFirstStarted) {
    std::vector<BroadcastMessage> ms;
    for (int n = 0; n < 5; ++n)
        ms.emplace_back(std::string(300, char('a' + n)), std::nullopt, idOf(20 + n));  // 3 sections
    Recorder r;
    // Section 0 of each, then the rest of each: the fifth start pushes the first out.
    for (const auto& m : ms) r.decoder.add(broadcastDataPacket(m.sections()[0], 0));
    EXPECT_EQ(r.decoder.assemblyCount(), 4u);
    // Starts at 1 because message 0 has lost its place. The other four still hold their section 0
    // and need only these two.
    for (std::size_t n = 1; n < ms.size(); ++n) {
        r.decoder.add(broadcastDataPacket(ms[n].sections()[1], 0));
        r.decoder.add(broadcastDataPacket(ms[n].sections()[2], 0));
    }
    ASSERT_EQ(r.messages.size(), 4u);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(r.messages[std::size_t(n)], ms[std::size_t(n + 1)]);
    // The dropped first message completes only once its first section comes round again.
    r.decoder.add(broadcastDataPacket(ms[0].sections()[1], 0));
    r.decoder.add(broadcastDataPacket(ms[0].sections()[2], 0));
    EXPECT_EQ(r.messages.size(), 4u);
    // The sections now arrived in the order 1, 2, 0, so completion depends on having every index,
    // not on their order.
    r.decoder.add(broadcastDataPacket(ms[0].sections()[0], 0));
    ASSERT_EQ(r.messages.size(), 5u);
    EXPECT_EQ(r.messages.back(), ms[0]);
    EXPECT_EQ(r.invalid, 0);
}

TEST(BroadcastDataDecoder, ChangedMessageUnderTheSameIdentifierIsDiscarded) {
    const BroadcastMessage first(std::string(300, 'a'), std::nullopt, idOf(30));
    const BroadcastMessage changed(std::string(300, 'b'), std::nullopt, idOf(30));
    Recorder r;
    r.decoder.add(broadcastDataPacket(first.sections()[0], 0));
    // Identifier, body length and count agree with the open assembly and only the body CRC
    // differs. Neither version is kept, and since nothing was delivered the identifier stays free
    // for the full stream below.
    r.decoder.add(broadcastDataPacket(changed.sections()[1], 0));
    EXPECT_EQ(r.invalid, 1);
    EXPECT_EQ(r.decoder.assemblyCount(), 0u);
    r.decoder.add(streamOf(changed));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], changed);
}

TEST(BroadcastDataDecoder, AssembliesAgeOnTheMonotonicClock) {
    const BroadcastMessage m(std::string(300, 'a'), std::nullopt, idOf(40));  // 3 sections
    const Micros lifetime = BroadcastDataDecoder::assemblyLifetime(3);
    // Two passes of three packets at 5,875 us with a 2 s pause each, plus 45 s: 2 * 2,017,625 +
    // 45,000,000 = 49,035,250 us.
    EXPECT_EQ(lifetime, Micros(2 * (3 * 5875 + 2000000) + 45000000));
    Recorder r;
    r.decoder.add(broadcastDataPacket(m.sections()[0], 0));
    r.clock->advance(lifetime);
    r.decoder.add(broadcastDataPacket(m.sections()[1], 0));  // exactly the lifetime old: kept
    EXPECT_EQ(r.decoder.assemblyCount(), 1u);
    r.clock->advance(Micros(1));
    // Age counts from the first section, not the latest: section 1 came only 1 us ago and still
    // does not save the assembly. Sections 0 and 1 are thus both needed again before the message
    // completes.
    r.decoder.add(broadcastDataPacket(m.sections()[2], 0));  // older than the lifetime: started afresh
    EXPECT_EQ(r.messages.size(), 0u);
    r.decoder.add(broadcastDataPacket(m.sections()[0], 0));
    EXPECT_EQ(r.messages.size(), 0u);
    r.decoder.add(broadcastDataPacket(m.sections()[1], 0));
    EXPECT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.invalid, 0);
}

TEST(BroadcastDataDecoder, RefusesMessagesWhoseBodyDoesNotHold) {
    using telvor::testing::encodeImage;
    using telvor::testing::gradientImage;
    using telvor::testing::pngDeclaring;
    const QByteArray gif = encodeImage(gradientImage(32, 32), "gif");
    const QByteArray wide = pngDeclaring(1921, 10);
    struct Case {
        const char* name;
        QByteArray body;
    };
    // In turn: a complete text whose length alone is too great, a prefix promising 40 bytes where
    // 10 follow, a lead byte 0xC3 followed by "(" instead of a continuation byte, and a two-byte
    // form of "/". The last three have nothing to show or a picture that is not accepted.
    const Case cases[] = {
        {"text length 513", be16(513) + QByteArray(513, 'a')},
        {"text longer than the body", be16(40) + QByteArray(10, 'a')},
        {"malformed UTF-8", be16(3) + QByteArray("a\xC3(", 3)},
        {"overlong UTF-8", be16(2) + QByteArray("\xC0\xAF", 2)},
        {"empty text without picture", be16(0)},
        {"GIF picture", be16(0) + gif},
        {"PNG wider than 1,920", be16(2) + "hi" + wide},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        // Both CRCs are correct here, so the refusal can only come from reading the finished body.
        r.decoder.add(stream(sectionsOfBody(idOf(50), c.body)));
        EXPECT_EQ(r.messages.size(), 0u);
        EXPECT_EQ(r.invalid, 1);
    }
    // A body whose chunks are intact but whose whole CRC is not.
    const QByteArray body = be16(5) + "hello";
    Recorder r;
    // The section CRC is computed after the altered body CRC is in place, so the section passes
    // and the fault appears only once the body is complete.
    r.decoder.add(broadcastDataPacket(rawSection(idOf(51), 7, mpegCrc(body) ^ 1, 0, 1, body), 0));
    EXPECT_EQ(r.invalid, 1);
    EXPECT_EQ(r.messages.size(), 0u);
}

TEST(BroadcastDataDecoder, FormatErrorOfTheMessageHandlerCountsAsInvalidOtherErrorsPassUp) {
    int invalid = 0;
    BroadcastDataDecoder formatThrower([](const BroadcastMessage&) { throw FormatError("no"); }, [&] { ++invalid; });
    formatThrower.add(streamOf(BroadcastMessage("x", std::nullopt, idOf(60))));
    EXPECT_EQ(invalid, 1);
    // Only FormatError is taken as bad data. Anything else must leave add(), so that a fault in
    // the handler is not hidden as poor reception.
    BroadcastDataDecoder otherThrower([](const BroadcastMessage&) { throw StateError("bug"); }, [&] { ++invalid; });
    EXPECT_THROW(otherThrower.add(streamOf(BroadcastMessage("x", std::nullopt, idOf(61)))), StateError);
}

}  // namespace
}  // namespace telvor
