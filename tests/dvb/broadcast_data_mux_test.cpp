/*
 * Checks how a BroadcastDataMux adds a data stream to an existing transport stream. rewrite()
 * takes datagrams of whole 188-byte packets and extends the PMT with an entry for the data stream,
 * and takeDue() hands out the message's packets when their time has come. The two are linked: no
 * data packet is released until a PMT has been patched and a message is set. Times are passed in
 * as plain values, so the pacing tests run without waiting.
 */
#include "dvb/broadcast_data_mux.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace telvor {
namespace {

using std::chrono::microseconds;

// Changes the section in place and writes the CRC high byte first. It must come after the last
// change to the section.
void appendCrc(QByteArray& section) {
    const std::uint32_t crc = mpegCrc(section);
    section.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
}

// A PMT section for program 435 with the given elementary-stream loop; version 0, current.
QByteArray pmtSection(const QByteArray& streams, int version = 0, std::uint8_t versionReserved = 0xC0) {
    QByteArray s;
    // Counts the 9 fixed bytes after the length field, the stream entries and the 4 CRC bytes, so
    // an empty stream loop gives 13, the smallest valid value.
    const int length = 9 + streams.size() + 4;
    s.append(char(0x02)).append(char(0xB0 | (length >> 8))).append(char(length & 0xFF));
    s.append(char(0x01)).append(char(0xB3));                  // program 435
    s.append(char(versionReserved | (version << 1) | 0x01));  // version, current-next
    s.append(char(0)).append(char(0));                        // section numbers
    s.append(char(0xE1)).append(char(0x00));                  // PCR PID 0x100
    s.append(char(0xF0)).append(char(0x00));                  // no program info
    s.append(streams);
    appendCrc(s);
    return s;
}

QByteArray videoStreamEntry() {
    QByteArray e;
    // Stream type 0x1B is H.264. The PID 0x641 is stored with its three reserved bits set, hence
    // 0xE6 0x41, and the descriptor length is zero, so an entry takes 5 bytes.
    e.append(char(0x1B)).append(char(0xE6)).append(char(0x41)).append(char(0xF0)).append(char(0x00));
    return e;
}

QByteArray pmtPacket(const QByteArray& section, int pointer = 0, std::uint8_t byte1 = 0x46, std::uint8_t byte3 = 0x10) {
    QByteArray p(188, char(0xFF));
    p[0] = 0x47;
    p[1] = char(byte1);
    p[2] = 0x40;
    p[3] = char(byte3);
    p[4] = char(pointer);
    // The section starts after the pointer field and the bytes it skips, and is cut off at the
    // packet's end. With pointer 172 only 11 bytes fit, and with 255 none do.
    for (int i = 0; i < section.size() && 5 + pointer + i < 188; ++i) p[5 + pointer + i] = section[i];
    return p;
}

QByteArray videoPayloadPacket(int fill = 0x22) {
    QByteArray p(188, char(fill));
    p[0] = 0x47;
    p[1] = 0x06;
    p[2] = 0x41;
    p[3] = 0x10;
    return p;
}

TEST(BroadcastDataMux, PatchesAMinimalPmtToCarryOnlyTheDataStream) {
    BroadcastDataMux mux;
    const QByteArray before = pmtPacket(pmtSection({}));
    QByteArray expectedSection = pmtSection(broadcastDataPmtEntry(), 1);
    // 13 for the empty section plus 11 for the data stream's entry.
    ASSERT_EQ(((expectedSection[1] & 0x0F) << 8) | quint8(expectedSection[2]), 24);
    const QByteArray after = mux.rewrite(before);
    ASSERT_EQ(after.size(), 188);
    // The packet header and pointer field stay, the section grows into the stuffing by 11 bytes,
    // and the stuffing behind it is untouched. The version goes from 0 to 1 because receivers use
    // it to notice a changed table.
    EXPECT_EQ(after.left(5), before.left(5));
    EXPECT_EQ(after.mid(5, expectedSection.size()), expectedSection);
    EXPECT_EQ(after.mid(5 + expectedSection.size()), before.mid(5 + expectedSection.size()));
    EXPECT_TRUE(mux.pmtPatched());
}

TEST(BroadcastDataMux, PatchesEveryRepeatedPmtAlikeAndLeavesOtherPacketsAlone) {
    BroadcastDataMux mux;
    // Covers three things at once: a section that does not start directly after the pointer field,
    // the highest version number, and reserved bits that are zero instead of the usual ones.
    const QByteArray pmt = pmtPacket(pmtSection(videoStreamEntry(), 31, 0x00), 3);
    const QByteArray datagram = videoPayloadPacket() + pmt + videoPayloadPacket(0x33) + pmt;
    const QByteArray out = mux.rewrite(datagram);
    const QByteArray expected = pmtPacket(pmtSection(videoStreamEntry() + broadcastDataPmtEntry(), 0, 0x00), 3);
    EXPECT_EQ(out.mid(0, 188), videoPayloadPacket());
    EXPECT_EQ(out.mid(188, 188), expected);  // version 31 wraps to 0, reserved bits kept as they were
    EXPECT_EQ(out.mid(376, 188), videoPayloadPacket(0x33));
    // The second copy gets version 0 as well, not 1. Each patch starts from the version in the
    // incoming packet, so repeats look alike to a receiver.
    EXPECT_EQ(out.mid(564, 188), expected);
    EXPECT_EQ(datagram.mid(188, 188), pmt);  // the input is not touched
}

TEST(BroadcastDataMux, LeavesUnpatchablePmtsUnchanged) {
    QByteArray badCrc = pmtSection(videoStreamEntry());
    badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 1);
    QByteArray otherTable = pmtSection(videoStreamEntry());
    otherTable[0] = 0x03;
    // 32 stream entries (section length 173) fit the packet but leave no room for one more.
    QByteArray manyStreams;
    // 160 bytes of entries make a section of 176 bytes, which ends at offset 181 of the packet.
    // The 7 bytes left cannot take the 11-byte entry.
    for (int i = 0; i < 32; ++i) manyStreams += videoStreamEntry();
    const QByteArray tooFull = pmtSection(manyStreams);
    struct Case {
        const char* name;
        QByteArray packet;
    };
    const Case cases[] = {
        {"pointer field 172", pmtPacket(pmtSection({}), 172)},
        {"pointer field 255", pmtPacket(pmtSection({}), 255)},
        {"wrong CRC", pmtPacket(badCrc)},
        {"table id 3", pmtPacket(otherTable)},
        {"payload unit start 0", pmtPacket(pmtSection({}), 0, 0x06)},
        {"transport error", pmtPacket(pmtSection({}), 0, 0xC6)},
        {"adaptation field", pmtPacket(pmtSection({}), 0, 0x46, 0x30)},
        {"scrambled", pmtPacket(pmtSection({}), 0, 0x46, 0x90)},
        {"no room for the entry", pmtPacket(tooFull)},
        {"section length below 13", pmtPacket(QByteArray::fromHex("02b00a01b3c10000e100f000"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BroadcastDataMux mux;
        // With a message set and 10 s gone by, only the missing PMT patch can be what keeps
        // takeDue() empty.
        mux.setMessage(BroadcastMessage("x"));
        EXPECT_EQ(mux.rewrite(c.packet), c.packet);
        EXPECT_FALSE(mux.pmtPatched());
        EXPECT_TRUE(mux.takeDue(Micros(10'000'000)).isEmpty());
    }
}

TEST(BroadcastDataMux, RefusesBrokenDatagrams) {
    BroadcastDataMux mux;
    // Turns the outcome into text, so accepted and refused datagrams can be compared in the same
    // way.
    const auto message = [&](const QByteArray& d) -> std::string {
        try {
            mux.rewrite(d);
            return "accepted";
        } catch (const FormatError& e) {
            return e.what();
        }
    };
    // One byte more than seven packets. Every byte is a sync byte, so only the size can be at
    // fault.
    EXPECT_EQ(message(QByteArray(1317, 0x47)), "Invalid TS datagram.");
    QByteArray wrongSync = videoPayloadPacket();
    wrongSync[0] = 0x48;
    EXPECT_EQ(message(wrongSync), "Invalid TS sync.");
    EXPECT_EQ(message(videoPayloadPacket() + wrongSync), "Invalid TS sync.");
    // Zero bytes are zero whole packets, so there is nothing to refuse.
    EXPECT_EQ(message(QByteArray()), "accepted");
}

struct Sent {
    Micros at;
    int section;
    int counter;
};

// Feeds the mux with a takeDue call every `step` from `from` to `to` and records every packet.
std::vector<Sent> drive(BroadcastDataMux& mux, Micros from, Micros to, Micros step) {
    std::vector<Sent> sent;
    for (Micros t = from; t <= to; t += step) {
        const QByteArray out = mux.takeDue(t);
        EXPECT_EQ(out.size() % 188, 0);
        for (int i = 0; i < out.size(); i += 188) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(out.constData() + i);
            EXPECT_EQ(p[0], 0x47);
            EXPECT_EQ(p[1], 0x46);
            EXPECT_EQ(p[2], 0x43);
            EXPECT_EQ(p[4], 0x00);
            // The section index is at offset 28 of the section: 3 bytes of table id and length, 1
            // of version, 16 of identifier and 8 of body length and CRC. The time stored is that
            // of the call, so it is the due time rounded up to the next step.
            sent.push_back({t, int(readBe16(p + 5 + 28)), p[3] & 0x0F});
        }
    }
    return sent;
}

// Any PMT that can be patched will do. Without this step takeDue() would stay empty whatever
// message is set.
BroadcastDataMux patchedMux() {
    BroadcastDataMux mux;
    mux.rewrite(pmtPacket(pmtSection(videoStreamEntry())));
    EXPECT_TRUE(mux.pmtPatched());
    return mux;
}

// The empty text still costs its 2-byte length, so n = 3 gives 418 picture bytes and a body of
// 420, exactly three full chunks.
BroadcastMessage messageOfSections(int n) { return BroadcastMessage("", QByteArray(n * 140 - 2, 'p')); }

TEST(BroadcastDataMux, PacesThreeSectionsThenRestsTwoSeconds) {
    auto mux = patchedMux();
    EXPECT_TRUE(mux.takeDue(Micros(0)).isEmpty());  // no message yet
    mux.setMessage(messageOfSections(3));
    ASSERT_EQ(mux.message()->sections().size(), 3u);
    const auto sent = drive(mux, Micros(1000), Micros(4'000'000), Micros(1000));
    // The run ends before a third pass, which could not begin until 2 s after the last packet, at
    // 4,024,000 us.
    ASSERT_EQ(sent.size(), 6u);
    // First pass: due at 0, 5,875 and 11,750 us, seen at the next millisecond tick.
    EXPECT_EQ(sent[0].at, Micros(1000));
    EXPECT_EQ(sent[1].at, Micros(6000));
    EXPECT_EQ(sent[2].at, Micros(12000));
    // The pause is measured from the call that sent the last section.
    EXPECT_EQ(sent[3].at, Micros(2'012'000));
    EXPECT_EQ(sent[4].at, Micros(2'018'000));
    EXPECT_EQ(sent[5].at, Micros(2'024'000));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].section, int(i % 3));
        // The counter runs on from one pass to the next while the section index starts again at 0.
        EXPECT_EQ(sent[i].counter, int(i % 16));
    }
}

TEST(BroadcastDataMux, CatchesUpAtMostSevenPacketsAfterAStall) {
    auto mux = patchedMux();
    // Long enough that no pass ends, and so no pause begins, within this test.
    mux.setMessage(messageOfSections(200));
    EXPECT_EQ(mux.takeDue(Micros(0)).size(), 188);
    // About 170 packets fell due in this second, but only seven go out. The oldest due time kept
    // is seven intervals back, so eight are still owed, counting the one due at this instant, and
    // the eighth is left for the next call.
    EXPECT_EQ(mux.takeDue(Micros(1'000'000)).size(), 7 * 188);
    // The lag limit keeps seven intervals: the packet due right now follows on the next call, then the
    // regular pace resumes.
    EXPECT_EQ(mux.takeDue(Micros(1'000'001)).size(), 188);
    EXPECT_EQ(mux.takeDue(Micros(1'000'002)).size(), 0);
    EXPECT_EQ(mux.takeDue(Micros(1'005'874)).size(), 0);
    EXPECT_EQ(mux.takeDue(Micros(1'005'875)).size(), 188);
}

TEST(BroadcastDataMux, NewMessageStartsAtOnceAndCountersRunOn) {
    auto mux = patchedMux();
    mux.setMessage(messageOfSections(3));
    const auto first = drive(mux, Micros(0), Micros(20'000), Micros(1000));
    ASSERT_EQ(first.size(), 3u);
    // In the middle of the 2 s pause a new message goes out at once, up to seven packets.
    mux.setMessage(messageOfSections(10));
    const QByteArray burst = mux.takeDue(Micros(100'000));
    ASSERT_EQ(burst.size(), 7 * 188);
    for (int i = 0; i < 7; ++i) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(burst.constData() + i * 188);
        EXPECT_EQ(readBe16(p + 5 + 28), std::uint32_t(i));
        // The first message used counters 0 to 2, so the new one continues at 3. A restart at 0
        // would look like lost packets to a receiver.
        EXPECT_EQ(p[3] & 0x0F, (3 + i) % 16);
    }
    mux.setMessage(std::nullopt);
    EXPECT_TRUE(mux.takeDue(Micros(200'000)).isEmpty());
    // 3 packets of the first message and 7 of the second. Removing the message stops the sending
    // but resets neither the counter nor the patched state.
    EXPECT_EQ(mux.continuityCounter(), 10);
    EXPECT_TRUE(mux.pmtPatched());
}

}  // namespace
}  // namespace telvor
