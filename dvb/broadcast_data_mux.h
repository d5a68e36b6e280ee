// The sending side's multiplexer: announces the data PID in every program map table that FFmpeg writes and
// hands out the current message's sections as 188-byte packets at the carousel's pace.
#pragma once

#include <QByteArray>

#include <optional>

#include "core/clock.h"
#include "dvb/broadcast_message.h"

namespace telvor {

// The 11-byte elementary-stream entry added to the PMT: private sections on PID 0x0643 with a "TLVT"
// registration descriptor.
QByteArray broadcastDataPmtEntry();

class BroadcastDataMux {
public:
    // Before any data packet leaves the carousel waits for the first patched PMT, so receivers know the PID.
    static constexpr Micros kLagLimit{41125};  // seven packet intervals
    static constexpr int kMaxPacketsPerCall = 7;

    explicit BroadcastDataMux(int pmtPid = kBroadcastPmtPid) : pmtPid_(pmtPid) {}

    // Replaces the message (or clears it); the carousel restarts at section 0 at once.
    void setMessage(std::optional<BroadcastMessage> message);
    const std::optional<BroadcastMessage>& message() const { return message_; }

    // A checked copy of one FFmpeg datagram with every patchable PMT packet patched. Fails with FormatError
    // "Invalid TS datagram." (length not a multiple of 188) or "Invalid TS sync.".
    QByteArray rewrite(const QByteArray& datagram);

    // The data packets due by `now` (pacing clock, us), joined; empty when none.
    QByteArray takeDue(Micros now);

    // Patches one 188-byte PMT packet in place; leaves it untouched and returns false when it cannot.
    bool patchPmt(char* packet);

    bool pmtPatched() const { return pmtPatched_; }
    int continuityCounter() const { return continuityCounter_; }

private:
    int pmtPid_;
    std::optional<BroadcastMessage> message_;
    std::size_t nextSection_ = 0;
    int continuityCounter_ = 0;
    Micros nextDue_{0};
    bool pmtPatched_ = false;
};

}  // namespace telvor
