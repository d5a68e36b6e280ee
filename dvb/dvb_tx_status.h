// The board's transmitter status reply, read forgivingly (a missing or mistyped key takes its default), and
// the texts the operator sees from it: the latency line, the reason the board left the air, the time left.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace telvor {

// The board's two safety timers: the dead-man timer, which unkeys when the station's heartbeats stop, and
// the time-out timer, which limits the length of one transmission.
struct DvbTxSafety {
    int deadmanSec = 15;  // dead-man period
    bool deadmanActive = false;
    double deadmanRemS = -1.0;  // time left before the dead-man timer unkeys; -1 when not given
    int maxTxSec = 0;           // time-out timer length; 0 means off
    double totRemS = -1.0;      // time left before the time-out timer unkeys; -1 when not given
    double onAirSec = 0.0;      // time on air of the current transmission
    int tripped = 0;            // which timer fired: 1 dead-man, 2 time-out, 0 none

    // None when the value is not an object; never fails on content.
    static std::optional<DvbTxSafety> fromJson(const Json& value);
    bool operator==(const DvbTxSafety&) const = default;
};

// The current or last transmission as the board measured it. Valid and not active: a completed one.
// -1 marks a value the board did not measure.
struct DvbTxSession {
    double endedAgoS = -1.0;
    bool valid = false;
    bool active = false;
    double durationS = 0.0;
    std::string unkeyReason;
    std::string modulation;
    std::string fecRate;
    std::string giStr;
    double freqMhz = 0.0;
    double attenDb = 0.0;
    double iqGainDb = 0.0;
    double payloadAvgPct = -1.0;
    double payloadMaxPct = -1.0;
    double backlogMaxMs = 0.0;
    std::int64_t underruns = 0;
    std::int64_t ringDrops = 0;
    double clipsPerS = 0.0;
    double keyupMs = -1.0;

    // None when the value is not an object; never fails on content.
    static std::optional<DvbTxSession> fromJson(const Json& value);
    bool operator==(const DvbTxSession&) const = default;
};

// One transmitter status reply. Known unkey reasons: "deadman", "tot", "inhibit", "stop", "dma_error",
// "restart", "disarm"; others may come and are shown nowhere.
struct DvbTxStatus {
    std::optional<DvbTxSession> session;
    std::optional<bool> armed;
    std::string unkeyReason;  // the reply's own, else the session's
    std::optional<DvbTxSafety> safety;
    bool fpgaV5 = false;  // the board's FPGA can do QAM
    bool rfPortSelect = false;
    bool inhibit = false;
    std::string summary;
    double maxAttenDb = 0.0;  // -89..0
    bool onAir = false;
    // The reply's own word about the air: its "on_air" when that is a JSON boolean, none otherwise (absent,
    // null, a number, a text). Only a word ends or confirms anything.
    std::optional<bool> onAirWord;
    std::optional<double> ingestBacklogMs;
    std::optional<double> payloadPct;
    std::optional<double> keyupMs;
    std::optional<double> lastUnkeyMs;

    // Never fails; anything that is not an object reads like {}.
    static DvbTxStatus fromJson(const Json& value);

    // "Backlog 13 ms • Payload 80% • Key-up 430 ms • Unkey 120 ms" with the values present; none when none is.
    std::optional<std::string> latencySummary() const;

    bool operator==(const DvbTxStatus&) const = default;
};

// The board left the air for a reason that does not pass by itself: its timers, an inhibit, a DMA error, a
// restart, a disarm or a stop from elsewhere (a known reason, or a tripped timer). Over UDP a board also
// unkeys, without a reason, when the stream pauses, and keys again when it comes back.
bool dvbTxLeftForGood(const DvbTxStatus& status);

// Why the board left the air, in the operator's words; none for the station's own stop and for reasons
// the station does not know.
std::optional<std::string> dvbTxStopMessage(const DvbTxStatus& status);

// "TX time left": the seconds rounded up, limited to 0..359,999, as minutes ":" two-digit seconds ("5999:59").
std::string dvbTotCountdown(double seconds);

// A time-out timer length: "off" below 1, "5 min" for whole minutes, else "90 s".
std::string dvbTimeoutLength(std::int64_t seconds);

}  // namespace telvor
