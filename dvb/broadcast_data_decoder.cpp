/*
 * Turns arbitrary slices of a transport stream into complete broadcast messages. Bytes flow one
 * way: add finds packets, packet filters them by PID and header, section checks a section and
 * stores its chunk in an assembly, and message checks the finished body before the callback gets
 * it. Sections and bodies that fail their checks are dropped and reported through onInvalidData_,
 * while packets of other PIDs are passed over silently. Both the unfinished assemblies and the
 * remembered ids of delivered messages are capped, the oldest leaving first.
 */
#include "dvb/broadcast_data_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "dvb/broadcast_picture.h"

namespace telvor {

BroadcastDataDecoder::BroadcastDataDecoder(MessageCallback onMessage, InvalidDataCallback onInvalidData, ClockPtr clock)
    : onMessage_(std::move(onMessage)), onInvalidData_(std::move(onInvalidData)), clock_(std::move(clock)) {
    // Covers a null clock passed explicitly; section uses clock_ without a check.
    if (!clock_) clock_ = steadyClock();
}

Micros BroadcastDataDecoder::assemblyLifetime(int sectionCount) {
    // A pass of 10 s, for example, gives a lifetime of 65 s.
    return 2 * broadcastPassTimeForCount(sectionCount) + kAssemblyGrace;
}

void BroadcastDataDecoder::invalid() {
    if (onInvalidData_) onInvalidData_();
}

void BroadcastDataDecoder::add(QByteArrayView bytes) {
    // Work straight on the caller's bytes when nothing is left over from the last call; the leftover (less than
    // one packet) is all that is ever copied. The working copy is local, so a callback that feeds this decoder
    // again cannot pull the bytes away under the loop.
    QByteArray work;
    const std::uint8_t* data;
    qsizetype size;
    if (buffer_.isEmpty()) {
        data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        size = bytes.size();
    } else {
        work = std::exchange(buffer_, QByteArray());
        work.append(bytes.data(), bytes.size());
        data = reinterpret_cast<const std::uint8_t*>(work.constData());
        size = work.size();
    }
    qsizetype i = 0;
    while (size - i >= kTsPacketSize) {
        // One sync byte can occur by chance inside a payload, so the next packet's is checked too
        // when that packet is fully present. With less data the first has to do, or the last
        // packet would be held back. A mismatch moves on one byte until the packets line up again.
        if (data[i] != kTsSyncByte || (size - i >= 2 * kTsPacketSize && data[i + kTsPacketSize] != kTsSyncByte)) {
            ++i;
            continue;
        }
        const std::uint8_t* p = data + i;
        i += kTsPacketSize;
        packet(p);
    }
    // Less than one packet is left: 400 aligned bytes give two packets and a tail of 24.
    QByteArray tail(reinterpret_cast<const char*>(data + i), size - i);
    if (!buffer_.isEmpty()) tail.append(buffer_);  // bytes a callback added meanwhile come after ours
    buffer_ = std::move(tail);
}

void BroadcastDataDecoder::packet(const std::uint8_t* p) {
    // The PID has 13 bits, five of them in the first byte: 0x46 0x43 gives 0x0643.
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid != kBroadcastDataPid) return;
    if ((p[1] & 0xC0) != 0x40) return;  // transport error 0, payload unit start 1
    if ((p[3] & 0xF0) != 0x10) return;  // not scrambled, payload only
    if (p[4] != 0) return;              // the section starts right after the pointer field
    // The length field counts the bytes after itself, hence the 3. The section starts at p + 5, so
    // it has to fit into the remaining 183 bytes of this one packet.
    const int total = (((p[6] & 0x0F) << 8) | p[7]) + 3;
    if (total < kBroadcastMinSectionSize || total > kTsPacketSize - 5) {
        invalid();
        return;
    }
    section(p + 5, total);
}

void BroadcastDataDecoder::section(const std::uint8_t* s, int size) {
    // A CRC taken over a section including its stored CRC is zero when the section is intact.
    if (s[0] != kBroadcastTableId || s[3] != kBroadcastFormatVersion || mpegCrc(s, std::size_t(size)) != 0) {
        invalid();
        return;
    }
    const Micros now = clock_->now();
    // Expiry runs when an intact section arrives, not on a timer, so stale assemblies stay counted
    // while the stream is quiet. It comes before the lookup, so a late section starts a new
    // assembly.
    std::erase_if(assemblies_, [&](const Assembly& a) { return now - a.created > assemblyLifetime(a.count); });

    BroadcastMessageId id;
    std::memcpy(id.data(), s + 4, id.size());
    // The carousel repeats its messages, so sections of a delivered one are normal and end here
    // without a report.
    if (delivered(id)) return;

    const std::uint32_t bodyLength = readBe32(s + 20);
    const std::uint32_t bodyCrc = readBe32(s + 24);
    const int index = int(readBe16(s + 28));
    const int count = int(readBe16(s + 30));
    const int chunkLength = size - kBroadcastSectionHeaderSize - 4;
    // The count must follow from the body length, and each chunk must be full except the last,
    // which holds the remainder. With chunk size C and a body of 2C + 10 bytes, index 2 must carry
    // exactly 10. This keeps the copy below within the body.
    if (bodyLength < std::uint32_t(kBroadcastMinBodySize) || bodyLength > std::uint32_t(kBroadcastMaxBodySize) ||
        count != broadcastSectionCount(bodyLength) || index >= count ||
        std::int64_t(chunkLength) !=
            std::min<std::int64_t>(kBroadcastChunkSize,
                                   std::int64_t(bodyLength) - std::int64_t(kBroadcastChunkSize) * index)) {
        invalid();
        return;
    }

    auto it = std::find_if(assemblies_.begin(), assemblies_.end(), [&](const Assembly& a) { return a.id == id; });
    if (it == assemblies_.end()) {
        if (assemblies_.size() >= kMaxAssemblies) assemblies_.erase(assemblies_.begin());
        Assembly a;
        a.id = id;
        a.bodyCrc = bodyCrc;
        a.count = count;
        a.created = now;
        // Needs no clearing, because the body is handed on only after each chunk has been written.
        a.body = QByteArray(qsizetype(bodyLength), Qt::Uninitialized);
        a.received.assign(std::size_t(count), false);
        assemblies_.push_back(std::move(a));
        it = assemblies_.end() - 1;
    } else if (it->body.size() != qsizetype(bodyLength) || it->bodyCrc != bodyCrc || it->count != count) {
        // Sections under one id disagree about the message, so the whole assembly goes and the
        // next section with this id starts afresh.
        assemblies_.erase(it);
        invalid();
        return;
    }
    std::memcpy(it->body.data() + qsizetype(index) * kBroadcastChunkSize, s + kBroadcastSectionHeaderSize,
                std::size_t(chunkLength));
    // A repeated section rewrites its chunk but is not counted again; otherwise duplicates could
    // complete a body that still has gaps.
    if (!it->received[std::size_t(index)]) {
        it->received[std::size_t(index)] = true;
        ++it->receivedCount;
    }
    if (it->receivedCount < it->count) return;
    // The assembly is removed before message runs, since its callback may feed this decoder again
    // and change assemblies_, which would invalidate the iterator.
    QByteArray body = std::move(it->body);
    assemblies_.erase(it);
    message(id, body, bodyCrc);
}

void BroadcastDataDecoder::message(const BroadcastMessageId& id, const QByteArray& body, std::uint32_t bodyCrc) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(body.constData());
    // The body is a two-byte text length, the text, and a picture in whatever remains: 200 bytes
    // with a text length of 50 leave 148 for the picture.
    const qsizetype textLength = qsizetype(readBe16(b));
    if (mpegCrc(body) != bodyCrc || textLength > kBroadcastMaxTextBytes || body.size() < textLength + 2 ||
        body.size() - 2 - textLength > kBroadcastMaxPictureBytes) {
        invalid();
        return;
    }
    try {
        std::string text(body.constData() + 2, std::size_t(textLength));
        if (!isStrictUtf8(text)) throw FormatError("Invalid broadcast message text.");
        std::optional<QByteArray> picture;
        if (body.size() > textLength + 2) {
            picture = body.mid(textLength + 2);
            if (!validBroadcastPicture(*picture)) throw FormatError("Invalid broadcast picture.");
        }
        BroadcastMessage received(std::move(text), std::move(picture),
                                  QByteArray(reinterpret_cast<const char*>(id.data()), qsizetype(id.size())));
        // The queue gives the age and the set the fast lookup; both must hold the same ids.
        if (deliveredOrder_.size() >= kMaxDelivered) {
            deliveredSet_.erase(deliveredOrder_.front());
            deliveredOrder_.pop_front();
        }
        // Recorded before the callback, so sections fed from within it are already seen as
        // delivered. A message that failed its checks is not recorded, and a later pass can still
        // deliver it.
        deliveredOrder_.push_back(id);
        deliveredSet_.insert(id);
        if (onMessage_) onMessage_(received);
    } catch (const FormatError&) {
        invalid();
    }
}

}  // namespace telvor
