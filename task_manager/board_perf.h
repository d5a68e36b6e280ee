// One performance sample of a DVB-T board as the task manager reads it from the board's JSON, the values derived
// from it, and the snapshot the performance feed publishes. The board's JSON is read leniently: a missing or
// malformed value is simply absent, and only a sample without "t_ms" is refused. Samples are immutable and shared
// by reference between the feed's history, every snapshot, the charts and the export.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

using OptReal = std::optional<double>;
using OptInt = std::optional<std::int64_t>;

struct BoardCpu {
    OptReal totalPct, userPct, sysPct, irqPct, iowaitPct;
    // One entry per core in core order; entries that were not finite numbers stay as absent entries.
    std::vector<OptReal> cores;
    OptInt ncores;
    OptReal load1, load5, load15;
    OptReal uptimeS;

    // `ncores` (at least 1) when given, else the number of core entries, at least 1.
    std::int64_t coreCount() const;
};

struct BoardMemory {
    OptReal totalKb, availableKb, usedPct;
    OptReal usedKb() const;
};

struct BoardNet {
    std::string iface = "?";
    OptReal rxMbps, txMbps;
};

struct BoardProcess {
    std::string name = "?";
    OptReal cpuPct;  // of one core, so it can pass 100
    OptReal rssKb;
    OptInt threads;
    OptInt count;
};

struct BoardFpgaBlock {
    std::string name = "?";
    OptReal busyPct, mbps, fifoPct;
    OptInt errors;
    OptReal lutPct, ffPct, bramPct, dspPct;
};

struct FpgaResource {
    OptReal used, total, pct;
};

struct FpgaResources {
    FpgaResource bram, dsp, ff, lut;
};

struct BoardFpgaUtil {
    OptReal lutPct, ffPct, bramPct, dspPct;
    OptReal lutUsed, lutTotal, ffUsed, ffTotal, bramUsed, bramTotal, dspUsed, dspTotal;

    // The four resource kinds, completed from the built-in totals of the device that `part` names.
    FpgaResources resources(const std::optional<std::string>& part) const;
};

struct BoardFpga {
    OptReal loadPct, dmaTxMbps, dmaRxMbps, dmaTxBusyPct, dmaRxBusyPct, txFifoPct, rxFifoPct;
    OptInt overflows, underflows;
    OptReal xadcTempC, vccintV, vccauxV;
    std::optional<BoardFpgaUtil> util;
    std::optional<std::string> part;
    std::vector<BoardFpgaBlock> blocks;

    // The rows of the logic-block table: `blocks`, or up to two rows made from the DMA figures.
    std::vector<BoardFpgaBlock> processRows() const;
};

struct BoardRxCpu {
    OptReal totalPct, mainPct, viterbiPct, berPct, stage2Pct;
};

struct BoardRx {
    bool stale = false;
    std::optional<bool> tsLocked;
    OptReal freqHz, bwHz, gainDb, rssiDb;
    OptInt rfPort;
    std::optional<std::string> fecRate;
    OptInt okPkts, badPkts, rsFixes;
    OptReal tsMbps, pipeUsed, pipeMax, pipeCap;
    OptInt pipeStalls;
    OptReal preVitBer;  // a negative ratio counts as absent
    OptReal snrEstDb;   // -99 dB or less counts as absent
    OptReal procCpuPct;
    std::optional<BoardRxCpu> cpu;
};

struct BoardTx {
    bool onAir = false;
    bool armed = false;
    OptReal freqMhz, muxrateBps, hwFsMhz, inMbps, nullMbps;
    OptReal payloadPct;  // a negative share counts as absent
    OptReal ingestBacklogMs;
    OptInt ringDrops, catchupDrops, underruns, clipCount;

    // On air at a sample rate other than 6.857 MHz (beyond 0.0005 MHz).
    bool wrongSampleRate() const;
};

struct BoardPerfSample {
    std::int64_t tMs = 0;
    OptInt intervalMs;
    BoardCpu cpu;
    BoardMemory mem;
    std::optional<BoardFpga> fpga;
    std::vector<BoardNet> net;
    OptReal tempC;
    std::vector<BoardProcess> procs;
    std::optional<BoardRx> rx;
    std::optional<BoardTx> tx;

    // Raises FormatError "Performance sample without t_ms." when "t_ms" is missing or not a finite number.
    static BoardPerfSample fromJson(const Json& object);
    // A sample, or nullptr when the value is not an object or has no usable "t_ms".
    static std::shared_ptr<const BoardPerfSample> tryParse(const Json& value);

    // The first `net` entry of that name, or nullptr.
    const BoardNet* interface(const std::string& name) const;
};

using SamplePtr = std::shared_ptr<const BoardPerfSample>;
using SampleList = std::vector<SamplePtr>;

enum class BoardPerfStatus { connecting, live, polling, warmingUp, unauthorized, unsupported, offline };

struct BoardPerfState {
    BoardPerfStatus status = BoardPerfStatus::connecting;
    // Oldest first; a list of its own, never changed after publication.
    std::shared_ptr<const SampleList> samples = std::make_shared<const SampleList>();

    // The banner text of the state, or nullopt when none is shown.
    std::optional<std::string> message() const;
};

// Reads one cumulative counter of a sample, or nullopt.
using CounterOf = std::function<OptInt(const BoardPerfSample&)>;

// Per-second rate of a cumulative counter between two samples; 0 when the counter did not grow (or restarted).
OptReal counterRate(const BoardPerfSample* previous, const BoardPerfSample& current, const CounterOf& counter);
// One rate per sample; the first is always absent.
std::vector<OptReal> counterRates(const SampleList& samples, const CounterOf& counter);

// Lenient readers of the board's JSON, used by the sample model. A number is finite or absent; an integer is the
// number rounded half away from zero and saturated to 64 bits.
namespace perfjson {
OptReal num(const Json& object, const char* key);
OptInt integer(const Json& object, const char* key);
}  // namespace perfjson

}  // namespace telvor
