/*
 * Adds a data carousel to a finished transport stream. rewrite patches program map tables as
 * datagrams pass through, and takeDue stays empty until one patch has succeeded and a message is
 * set. From then on takeDue hands out sections by the caller's clock, wraps after the last one and
 * pauses between passes. A new message resets the position and the due time, but not the patched
 * flag or the continuity counter.
 */
#include "dvb/broadcast_data_mux.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"

namespace telvor {

namespace {

// Five bytes of stream entry plus a six-byte descriptor: tag, length and four letters.
constexpr int kPmtEntrySize = 11;
constexpr std::uint8_t kPmtTableId = 0x02;

}  // namespace

QByteArray broadcastDataPmtEntry() {
    static const QByteArray entry = [] {
        QByteArray e(kPmtEntrySize, 0);
        e[0] = 0x05;
        // The top three bits are reserved and set, so PID 0x0643 is written as E6 43.
        e[1] = char(0xE0 | ((kBroadcastDataPid >> 8) & 0x1F));
        e[2] = char(kBroadcastDataPid & 0xFF);
        e[3] = char(0xF0);
        e[4] = 0x06;
        e[5] = 0x05;
        e[6] = 0x04;
        std::memcpy(e.data() + 7, "TLVT", 4);
        return e;
    }();
    return entry;
}

void BroadcastDataMux::setMessage(std::optional<BroadcastMessage> message) {
    message_ = std::move(message);
    // Built here, once, rather than on the first datagram's path.
    if (message_) message_->sections();
    // continuityCounter_ runs on, because it belongs to the PID and not to the message; a jump
    // would look like lost packets to a receiver.
    nextSection_ = 0;
    nextDue_ = Micros{0};
}

QByteArray BroadcastDataMux::rewrite(const QByteArray& datagram) {
    if (datagram.size() % kTsPacketSize != 0) throw FormatError("Invalid TS datagram.");
    QByteArray out = datagram;
    // Check every sync byte before touching anything, so a refused datagram never half-patches a copy.
    const auto* in = reinterpret_cast<const std::uint8_t*>(datagram.constData());
    for (qsizetype offset = 0; offset < datagram.size(); offset += kTsPacketSize) {
        if (in[offset] != kTsSyncByte) throw FormatError("Invalid TS sync.");
    }
    char* data = nullptr;
    for (qsizetype offset = 0; offset < datagram.size(); offset += kTsPacketSize) {
        const int pid = ((in[offset + 1] & 0x1F) << 8) | in[offset + 2];
        if (pid != pmtPid_) continue;
        if (!data) data = out.data();  // detach only when there is a PMT to patch
        // The result is ignored: a table that cannot be patched goes out unchanged.
        patchPmt(data + offset);
    }
    return out;
}

bool BroadcastDataMux::patchPmt(char* packetBytes) {
    auto* p = reinterpret_cast<std::uint8_t*>(packetBytes);
    if ((p[1] & 0xC0) != 0x40) return false;  // transport error 0, payload unit start 1
    if ((p[3] & 0xF0) != 0x10) return false;  // not scrambled, payload only
    // The pointer field gives the number of bytes to skip before the section; zero puts it at
    // offset 5.
    const int s = 5 + p[4];
    if (s + 12 > kTsPacketSize) return false;
    std::uint8_t* section = p + s;
    if (section[0] != kPmtTableId) return false;
    const int length = ((section[1] & 0x0F) << 8) | section[2];
    // Nine bytes of fixed fields and four of CRC are the least that can follow the length field.
    if (length < 13) return false;
    // The longer section must still fit into this packet. When it starts at offset 5, the old
    // length may be at most 169.
    if (s + length + 3 + kPmtEntrySize > kTsPacketSize) return false;
    // Without this test a damaged table would get a fresh, valid CRC and receivers would accept
    // it.
    if (mpegCrc(section, std::size_t(length + 3)) != 0) return false;

    const int newLength = length + kPmtEntrySize;
    // With a length of 23 the entry goes to offset 22, the new length is 34 and the new CRC stands
    // at offset 33.
    const int entryAt = length + 3 - 4;  // where the old CRC stood
    std::memcpy(section + entryAt, broadcastDataPmtEntry().constData(), kPmtEntrySize);
    section[1] = std::uint8_t((section[1] & 0xF0) | ((newLength >> 8) & 0x0F));
    section[2] = std::uint8_t(newLength & 0xFF);
    const int version = (section[5] >> 1) & 0x1F;
    // Receivers reread a table when its version changes. The version is five bits wide, so 31
    // wraps to 0, and the mask keeps the bits around it.
    section[5] = std::uint8_t((section[5] & 0xC1) | (((version + 1) & 0x1F) << 1));
    const int crcAt = newLength + 3 - 4;
    // Computed last, because it covers the new entry, length and version.
    const std::uint32_t crc = mpegCrc(section, std::size_t(crcAt));
    writeBe32(reinterpret_cast<char*>(section + crcAt), crc);
    pmtPatched_ = true;
    return true;
}

QByteArray BroadcastDataMux::takeDue(Micros now) {
    if (!pmtPatched_ || !message_) return {};
    const std::vector<QByteArray>& carousel = message_->sections();
    if (carousel.empty()) return {};
    // Limits catching up after a stall or a new message: the due time is at most seven intervals
    // back, so one call sends at most seven packets and no backlog builds up.
    nextDue_ = std::max(nextDue_, now - kLagLimit);
    QByteArray out;
    for (int n = 0; n < kMaxPacketsPerCall && now >= nextDue_; ++n) {
        if (out.isEmpty()) out.reserve(kTsPacketSize * kMaxPacketsPerCall);
        out.append(broadcastDataPacket(carousel[nextSection_], continuityCounter_));
        continuityCounter_ = (continuityCounter_ + 1) % 16;
        ++nextSection_;
        nextDue_ += kBroadcastPacketInterval;
        if (nextSection_ >= carousel.size()) {
            nextSection_ = 0;
            // The pause counts from now rather than from the old due time, so lag does not shorten
            // it.
            nextDue_ = now + kBroadcastPassPause;
        }
    }
    return out;
}

}  // namespace telvor
