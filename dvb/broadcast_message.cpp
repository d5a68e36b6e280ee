/*
 * Turns a text and an optional picture into checksummed sections and transport-stream packets, and
 * works out the carousel's timing and bit-rate needs. The constructor checks all sizes, and the
 * later steps rely on that: body() joins the parts, buildSections() cuts the body into chunks, and
 * sections() keeps the result. broadcastDataPacket() then wraps one section into a packet. The CRC
 * protects both the whole body and each section.
 */
#include "dvb/broadcast_message.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.h"

namespace telvor {

namespace {

constexpr std::uint32_t kCrcPolynomial = 0x04C11DB7;

// Entry k of table 0 is k shifted into the top byte and run through eight steps of the polynomial. Tables 1 to 7
// extend it so that eight bytes are folded in per step ("slicing by eight"); the result is the same as feeding
// the bytes one at a time through table 0, only several times faster on long bodies.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Built on the first call; C++ runs the initialisation of a local static once, even with several
// threads calling.
const CrcTables& crcTables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (std::uint32_t k = 0; k < 256; ++k) {
            std::uint32_t c = k << 24;
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : (c << 1);
            t[0][k] = c;
        }
        for (std::size_t n = 1; n < t.size(); ++n) {
            // Appends one more zero byte to the previous table's entry, so t[n][k] is the
            // remainder of byte k followed by n zero bytes.
            for (std::uint32_t k = 0; k < 256; ++k) t[n][k] = (t[n - 1][k] << 8) ^ t[0][t[n - 1][k] >> 24];
        }
        return t;
    }();
    return tables;
}

[[noreturn]] void invalidSize() { throw FormatError("Invalid broadcast message size."); }

}  // namespace

// Empty input gives the initial value 0xFFFFFFFF.
std::uint32_t mpegCrc(const std::uint8_t* data, std::size_t size) {
    const auto& t = crcTables();
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint32_t a = crc ^ readBe32(data + i);
        const std::uint32_t b = readBe32(data + i + 4);
        // The running CRC overlaps only the first four bytes, so it is mixed into a and not into
        // b. The first byte has seven bytes after it and uses table 7, the last uses table 0. For
        // 20 bytes this loop runs twice and the next one takes the remaining 4.
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
              t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
    }
    for (; i < size; ++i) crc = (crc << 8) ^ t[0][((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

std::uint32_t mpegCrc(QByteArrayView bytes) {
    return mpegCrc(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::size_t(bytes.size()));
}

int broadcastSectionCount(std::int64_t bodyLength) {
    if (bodyLength <= 0) return 0;
    // Rounds up: 140 bytes give 1 section, 141 give 2.
    return int((bodyLength + kBroadcastChunkSize - 1) / kBroadcastChunkSize);
}

BroadcastMessage::BroadcastMessage(std::string text, std::optional<QByteArray> picture, std::optional<QByteArray> id)
    : text_(std::move(text)), picture_(std::move(picture)), sections_(std::make_shared<std::vector<QByteArray>>()) {
    if (id) {
        id_ = *id;
    } else {
        id_.resize(kBroadcastIdSize);
        auto* random = QRandomGenerator::system();
        for (int i = 0; i < kBroadcastIdSize; ++i) id_[i] = char(random->bounded(256));
    }
    // These limits keep the text length and the section count within their 16-bit fields: the
    // largest body, 1,049,090 bytes, makes 7,494 sections.
    if (text_.size() > std::size_t(kBroadcastMaxTextBytes)) invalidSize();
    if (picture_ && picture_->size() > kBroadcastMaxPictureBytes) invalidSize();
    if (id_.size() != kBroadcastIdSize) invalidSize();
    if (text_.empty() && !picture_) invalidSize();
}

// The picture has no length field, being whatever follows the text. "Hi" with a 3-byte picture
// gives 00 02 48 69 and the picture, 7 bytes in all.
QByteArray BroadcastMessage::body() const {
    const qsizetype pictureSize = picture_ ? picture_->size() : 0;
    QByteArray body(qsizetype(2 + text_.size()) + pictureSize, Qt::Uninitialized);
    writeBe16(body.data(), std::uint32_t(text_.size()));
    std::memcpy(body.data() + 2, text_.data(), text_.size());
    if (pictureSize > 0) std::memcpy(body.data() + 2 + text_.size(), picture_->constData(), std::size_t(pictureSize));
    return body;
}

int BroadcastMessage::sectionCount() const {
    // Works from the sizes alone, without copying the picture; the sum must match the layout in
    // body().
    return broadcastSectionCount(qsizetype(2 + text_.size()) + (picture_ ? picture_->size() : 0));
}

const std::vector<QByteArray>& BroadcastMessage::sections() const {
    if (sections_->empty()) *sections_ = buildSections();
    return *sections_;
}

// A 300-byte body gives three sections with chunks of 140, 140 and 20 bytes. Each repeats the id,
// body length, body CRC and count, so any one of them describes the whole message.
std::vector<QByteArray> BroadcastMessage::buildSections() const {
    const QByteArray data = body();
    const auto bodyLength = std::uint32_t(data.size());
    const std::uint32_t bodyCrc = mpegCrc(data);
    const int count = broadcastSectionCount(data.size());
    std::vector<QByteArray> result;
    result.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const int offset = i * kBroadcastChunkSize;
        const int chunk = std::min<int>(kBroadcastChunkSize, int(bodyLength) - offset);
        QByteArray section(kBroadcastSectionHeaderSize + chunk + 4, Qt::Uninitialized);
        char* p = section.data();
        // Counts the bytes after the length field: 29 of header, the chunk and 4 of CRC. A full
        // chunk gives 173, for a section of 176 bytes.
        const int sectionLength = chunk + 33;
        p[0] = char(kBroadcastTableId);
        p[1] = char(0x30 | ((sectionLength >> 8) & 0x0F));
        p[2] = char(sectionLength & 0xFF);
        p[3] = char(kBroadcastFormatVersion);
        std::memcpy(p + 4, id_.constData(), kBroadcastIdSize);
        writeBe32(p + 20, bodyLength);
        writeBe32(p + 24, bodyCrc);
        writeBe16(p + 28, std::uint32_t(i));
        writeBe16(p + 30, std::uint32_t(count));
        std::memcpy(p + kBroadcastSectionHeaderSize, data.constData() + offset, std::size_t(chunk));
        // Written last, as it covers the finished header and the chunk.
        writeBe32(p + kBroadcastSectionHeaderSize + chunk,
                  mpegCrc(reinterpret_cast<const std::uint8_t*>(p), std::size_t(kBroadcastSectionHeaderSize + chunk)));
        result.push_back(std::move(section));
    }
    return result;
}

// The id counts too: two messages with the same text but different random ids are unequal. The
// sections follow from the compared fields and are left out.
bool BroadcastMessage::operator==(const BroadcastMessage& other) const {
    return text_ == other.text_ && picture_ == other.picture_ && id_ == other.id_;
}

Micros broadcastPassTimeForCount(std::int64_t sectionCount) {
    // Three sections take 3 x 5,875 + 2,000,000 = 2,017,625 us.
    return sectionCount * kBroadcastPacketInterval + kBroadcastPassPause;
}

Micros broadcastPassTime(const BroadcastMessage& message) { return broadcastPassTimeForCount(message.sectionCount()); }

bool broadcastDataFits(std::int64_t videoBitrate, std::int64_t audioBitrate, std::int64_t muxRate) {
    return (double(videoBitrate) + double(audioBitrate)) * 1.1 + 256000.0 + 20000.0 <= double(muxRate);
}

std::int64_t broadcastDataVideoBitrate(std::int64_t videoBitrate, std::int64_t audioBitrate, std::int64_t muxRate) {
    if (broadcastDataFits(videoBitrate, audioBitrate, muxRate)) return videoBitrate;
    // Floating-point division on purpose: 924,000 / 1.1 lands just below 840,000 and floors to 839,999.
    const double room = std::floor((double(muxRate) - 276000.0) / 1.1);
    // Near 9.0e15 doubles stop holding every whole number exactly; larger values are not
    // converted.
    if (!std::isfinite(room) || std::fabs(room) > 9.0e15) return videoBitrate;
    std::int64_t candidate = std::int64_t(room) - audioBitrate;
    candidate = (candidate / 1000) * 1000;
    // With a mux rate of 1,200,000 and audio of 128,000, room is 839,999 and the candidate
    // 711,999, cut to 711,000. Video of 800,000 is lowered to that, since its floor is 680,000;
    // video of 840,000 has a floor of 714,000 and stays unchanged.
    if (double(candidate) >= 0.85 * double(videoBitrate)) return candidate;
    return videoBitrate;
}

QByteArray broadcastDataPacket(QByteArrayView section, int continuityCounter) {
    QByteArray packet(kTsPacketSize, char(0xFF));
    char* p = packet.data();
    p[0] = char(kTsSyncByte);
    // 0x40 marks the start of a section in this packet; the low five bits are the top of the PID.
    p[1] = char(0x40 | ((kBroadcastDataPid >> 8) & 0x1F));
    p[2] = char(kBroadcastDataPid & 0xFF);
    // 0x10 means payload only. The counter wraps at four bits, so 16 is sent as 0.
    p[3] = char(0x10 | (continuityCounter & 0x0F));
    p[4] = 0;
    // 183 bytes remain after the header and pointer field. The longest section built here is 176,
    // leaving 7 bytes of stuffing; the limit keeps a longer input from overrunning the packet.
    const qsizetype n = std::min<qsizetype>(section.size(), kTsPacketSize - 5);
    std::memcpy(p + 5, section.data(), std::size_t(n));
    return packet;
}

}  // namespace telvor
