// Broadcast messages: a short text and/or a picture that a station carries inside its own MPEG transport
// stream, cut into private sections (table id 0xFC) on their own PID and sent round as a carousel.
// This file holds the record, the section layout, the CRC and the timing rules shared by sender and receiver.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace telvor {

inline constexpr int kBroadcastDataPid = 0x0643;
inline constexpr int kBroadcastPmtPid = 0x0640;
inline constexpr std::uint8_t kBroadcastTableId = 0xFC;
inline constexpr std::uint8_t kBroadcastFormatVersion = 1;
inline constexpr int kBroadcastIdSize = 16;
inline constexpr int kBroadcastChunkSize = 140;
inline constexpr int kBroadcastSectionHeaderSize = 32;  // bytes before the chunk
inline constexpr int kBroadcastMinSectionSize = 37;
inline constexpr int kBroadcastMaxTextBytes = 512;
inline constexpr int kBroadcastMaxPictureBytes = 1048576;
inline constexpr int kBroadcastMinBodySize = 2;
inline constexpr int kBroadcastMaxBodySize = 2 + kBroadcastMaxTextBytes + kBroadcastMaxPictureBytes;  // 1,049,090
inline constexpr int kTsPacketSize = 188;
inline constexpr std::uint8_t kTsSyncByte = 0x47;
// One data packet per interval is 256 kbit/s; after each full pass the carousel rests.
inline constexpr Micros kBroadcastPacketInterval{5875};
inline constexpr Micros kBroadcastPassPause{2000000};

// The 16-byte identifier of a message, comparable and usable as a map key.
using BroadcastMessageId = std::array<std::uint8_t, kBroadcastIdSize>;

// One message as sent or received. Immutable; its sections are built on first request and kept (copies share them).
class BroadcastMessage {
public:
    // Fails with FormatError "Invalid broadcast message size." when the text is over 512 UTF-8 bytes, the picture
    // over 1 MiB, the id not 16 bytes, or there is neither text nor picture (a present empty picture counts).
    // Without an id, 16 bytes come from the system's secure random source.
    explicit BroadcastMessage(std::string text, std::optional<QByteArray> picture = std::nullopt,
                              std::optional<QByteArray> id = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<QByteArray>& picture() const { return picture_; }
    const QByteArray& id() const { return id_; }

    // The message body: text length (2 bytes, big-endian), text, picture.
    QByteArray body() const;
    // Number of sections: the body length divided by 140, rounded up.
    int sectionCount() const;
    // The sections in index order, built once.
    const std::vector<QByteArray>& sections() const;

    bool operator==(const BroadcastMessage& other) const;

private:
    std::vector<QByteArray> buildSections() const;

    std::string text_;
    std::optional<QByteArray> picture_;
    QByteArray id_;
    // Empty until built: every message has at least one section.
    std::shared_ptr<std::vector<QByteArray>> sections_;
};

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR). Over an intact section
// including its trailing CRC it gives 0.
std::uint32_t mpegCrc(QByteArrayView bytes);
std::uint32_t mpegCrc(const std::uint8_t* data, std::size_t size);

// Section count for a body of `bodyLength` bytes.
int broadcastSectionCount(std::int64_t bodyLength);

// One carousel pass: every section once, one per 5,875 us, then the 2 s pause.
Micros broadcastPassTime(const BroadcastMessage& message);
Micros broadcastPassTimeForCount(std::int64_t sectionCount);

// The video bit rate that leaves room for the data carousel in the multiplex (all bit/s). When the data cannot
// fit without cutting the video below 85 %, the video rate comes back unchanged; broadcastDataFits tells.
std::int64_t broadcastDataVideoBitrate(std::int64_t videoBitrate, std::int64_t audioBitrate, std::int64_t muxRate);
bool broadcastDataFits(std::int64_t videoBitrate, std::int64_t audioBitrate, std::int64_t muxRate);

// The 188-byte transport-stream packet that carries one section on the data PID (pointer field 0, 0xFF stuffing).
QByteArray broadcastDataPacket(QByteArrayView section, int continuityCounter);

// Big-endian helpers for the packet and section code.
inline std::uint32_t readBe16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
inline std::uint32_t readBe32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void writeBe16(char* p, std::uint32_t v) {
    p[0] = char((v >> 8) & 0xFF);
    p[1] = char(v & 0xFF);
}
inline void writeBe32(char* p, std::uint32_t v) {
    p[0] = char((v >> 24) & 0xFF);
    p[1] = char((v >> 16) & 0xFF);
    p[2] = char((v >> 8) & 0xFF);
    p[3] = char(v & 0xFF);
}

}  // namespace telvor
