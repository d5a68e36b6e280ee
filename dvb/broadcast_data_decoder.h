// Picks the broadcast-data packets out of a received transport stream, checks every section, reassembles each
// message and hands every complete, valid message on once. Everything received is untrusted: each length,
// pointer and count is checked before it is used.
#pragma once

#include <QByteArray>

#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "core/clock.h"
#include "dvb/broadcast_message.h"

namespace telvor {

class BroadcastDataDecoder {
public:
    using MessageCallback = std::function<void(const BroadcastMessage&)>;
    using InvalidDataCallback = std::function<void()>;

    static constexpr std::size_t kMaxAssemblies = 4;
    static constexpr std::size_t kMaxDelivered = 256;
    static constexpr Micros kAssemblyGrace{45000000};

    // Reassembly ages are measured on `clock` (monotonic), so a wall-clock step never drops or keeps a message.
    BroadcastDataDecoder(MessageCallback onMessage, InvalidDataCallback onInvalidData, ClockPtr clock = steadyClock());

    // The next piece of stream bytes, of any length and split anywhere.
    void add(QByteArrayView bytes);

    // How long an unfinished message of `sectionCount` sections is kept: twice its pass time plus 45 s.
    static Micros assemblyLifetime(int sectionCount);

    std::size_t assemblyCount() const { return assemblies_.size(); }
    std::size_t bufferedBytes() const { return std::size_t(buffer_.size()); }

private:
    struct Assembly {
        BroadcastMessageId id{};
        std::uint32_t bodyCrc = 0;
        int count = 0;
        Micros created{0};
        QByteArray body;             // the body's length, chunks written at their offsets
        std::vector<bool> received;  // by section index
        int receivedCount = 0;
    };

    void packet(const std::uint8_t* p);
    void section(const std::uint8_t* s, int size);
    void message(const BroadcastMessageId& id, const QByteArray& body, std::uint32_t bodyCrc);
    bool delivered(const BroadcastMessageId& id) const { return deliveredSet_.count(id) != 0; }
    void invalid();

    MessageCallback onMessage_;
    InvalidDataCallback onInvalidData_;
    ClockPtr clock_;
    std::vector<Assembly> assemblies_;  // in insertion order
    std::deque<BroadcastMessageId> deliveredOrder_;
    std::set<BroadcastMessageId> deliveredSet_;
    QByteArray buffer_;
};

}  // namespace telvor
