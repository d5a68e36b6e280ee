#include "task_manager/board_perf.h"

#include "core/errors.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace telvor {
namespace perfjson {

// A board number that is absent, not a number or not finite counts as absent.
OptReal finite(const Json& value) {
    const auto d = jsonToDouble(value);
    if (d && !std::isfinite(*d)) return std::nullopt;
    return d;
}

OptReal num(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    return value ? finite(*value) : std::nullopt;
}

OptInt integer(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    // Whole JSON numbers keep all their digits (a double would lose some beyond 2^53).
    if (value->is_number_integer() || value->is_number_unsigned()) return jsonToInt64(*value);
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return saturateToInt64(std::round(d));  // std::round takes halves away from zero
}

}  // namespace perfjson

namespace {

using perfjson::integer;
using perfjson::num;

const Json* mapOf(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    return value && value->is_object() ? value : nullptr;
}

// The object entries of a list member; anything else in the list, or a member that is not a list, gives nothing.
template <typename F>
void forEachObject(const Json& object, const char* key, F&& f) {
    const Json* value = jsonMember(object, key);
    if (!value || !value->is_array()) return;
    for (const Json& entry : *value) {
        if (entry.is_object()) f(entry);
    }
}

std::optional<std::string> text(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> flag(const Json& object, const char* key) {
    const Json* value = jsonMember(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

BoardCpu cpuOf(const Json& j) {
    BoardCpu c;
    c.totalPct = num(j, "total_pct");
    c.userPct = num(j, "user_pct");
    c.sysPct = num(j, "sys_pct");
    c.irqPct = num(j, "irq_pct");
    c.iowaitPct = num(j, "iowait_pct");
    if (const Json* cores = jsonMember(j, "cores"); cores && cores->is_array()) {
        c.cores.reserve(cores->size());
        for (const Json& entry : *cores) {
            c.cores.push_back(perfjson::finite(entry));
        }
    }
    c.ncores = integer(j, "ncores");
    c.load1 = num(j, "load1");
    c.load5 = num(j, "load5");
    c.load15 = num(j, "load15");
    c.uptimeS = num(j, "uptime_s");
    return c;
}

BoardMemory memOf(const Json& j) { return BoardMemory{num(j, "total_kb"), num(j, "available_kb"), num(j, "used_pct")}; }

BoardFpgaUtil utilOf(const Json& j) {
    BoardFpgaUtil u;
    u.lutPct = num(j, "lut_pct");
    u.ffPct = num(j, "ff_pct");
    u.bramPct = num(j, "bram_pct");
    u.dspPct = num(j, "dsp_pct");
    u.lutUsed = num(j, "lut_used");
    u.lutTotal = num(j, "lut_total");
    u.ffUsed = num(j, "ff_used");
    u.ffTotal = num(j, "ff_total");
    u.bramUsed = num(j, "bram_used");
    u.bramTotal = num(j, "bram_total");
    u.dspUsed = num(j, "dsp_used");
    u.dspTotal = num(j, "dsp_total");
    return u;
}

BoardFpga fpgaOf(const Json& j) {
    BoardFpga f;
    f.loadPct = num(j, "load_pct");
    f.dmaTxMbps = num(j, "dma_tx_mbps");
    f.dmaRxMbps = num(j, "dma_rx_mbps");
    f.dmaTxBusyPct = num(j, "dma_tx_busy_pct");
    f.dmaRxBusyPct = num(j, "dma_rx_busy_pct");
    f.txFifoPct = num(j, "tx_fifo_pct");
    f.rxFifoPct = num(j, "rx_fifo_pct");
    f.overflows = integer(j, "overflows");
    f.underflows = integer(j, "underflows");
    f.xadcTempC = num(j, "xadc_temp_c");
    f.vccintV = num(j, "vccint_v");
    f.vccauxV = num(j, "vccaux_v");
    if (const Json* u = mapOf(j, "util")) f.util = utilOf(*u);
    f.part = text(j, "part");
    forEachObject(j, "blocks", [&](const Json& b) {
        BoardFpgaBlock block;
        block.name = text(b, "name").value_or("?");
        block.busyPct = num(b, "busy_pct");
        block.mbps = num(b, "mbps");
        block.fifoPct = num(b, "fifo_pct");
        block.errors = integer(b, "errors");
        block.lutPct = num(b, "lut_pct");
        block.ffPct = num(b, "ff_pct");
        block.bramPct = num(b, "bram_pct");
        block.dspPct = num(b, "dsp_pct");
        f.blocks.push_back(std::move(block));
    });
    return f;
}

BoardRx rxOf(const Json& j) {
    BoardRx r;
    r.stale = flag(j, "stale").value_or(false);
    r.tsLocked = flag(j, "ts_locked");
    r.freqHz = num(j, "freq_hz");
    r.bwHz = num(j, "bw_hz");
    r.gainDb = num(j, "gain_db");
    r.rssiDb = num(j, "rssi_db");
    r.rfPort = integer(j, "rf_port");
    r.fecRate = text(j, "fec_rate");
    r.okPkts = integer(j, "ok_pkts");
    r.badPkts = integer(j, "bad_pkts");
    r.rsFixes = integer(j, "rs_fixes");
    r.tsMbps = num(j, "ts_mbps");
    r.pipeUsed = num(j, "pipe_used");
    r.pipeMax = num(j, "pipe_max");
    r.pipeCap = num(j, "pipe_cap");
    r.pipeStalls = integer(j, "pipe_stalls");
    r.preVitBer = num(j, "pre_vit_ber");
    if (r.preVitBer && *r.preVitBer < 0) r.preVitBer.reset();
    r.snrEstDb = num(j, "snr_est_db");
    if (r.snrEstDb && *r.snrEstDb <= -99) r.snrEstDb.reset();
    r.procCpuPct = num(j, "proc_cpu_pct");
    if (const Json* c = mapOf(j, "cpu")) {
        r.cpu = BoardRxCpu{num(*c, "total_pct"), num(*c, "main_pct"), num(*c, "viterbi_pct"), num(*c, "ber_pct"),
                           num(*c, "stage2_pct")};
    }
    return r;
}

BoardTx txOf(const Json& j) {
    BoardTx t;
    t.onAir = flag(j, "on_air").value_or(false);
    t.armed = flag(j, "armed").value_or(false);
    t.freqMhz = num(j, "freq_mhz");
    t.muxrateBps = num(j, "muxrate_bps");
    t.hwFsMhz = num(j, "hw_fs_mhz");
    t.inMbps = num(j, "in_mbps");
    t.nullMbps = num(j, "null_mbps");
    t.payloadPct = num(j, "payload_pct");
    if (t.payloadPct && *t.payloadPct < 0) t.payloadPct.reset();
    t.ingestBacklogMs = num(j, "ingest_backlog_ms");
    t.ringDrops = integer(j, "ring_drops");
    t.catchupDrops = integer(j, "catchup_drops");
    t.underruns = integer(j, "underruns");
    t.clipCount = integer(j, "clip_count");
    return t;
}

struct DeviceTotals {
    double lut, ff, bram, dsp;
};

std::optional<DeviceTotals> totalsOf(const std::optional<std::string>& part) {
    if (!part) return std::nullopt;
    std::string key = part->substr(0, part->find('-'));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key == "xc7z010") return DeviceTotals{17600, 35200, 60, 80};
    if (key == "xc7z020") return DeviceTotals{53200, 106400, 140, 220};
    return std::nullopt;
}

FpgaResource resourceOf(OptReal used, OptReal total, OptReal pct, std::optional<double> deviceTotal) {
    FpgaResource r;
    r.total = total ? total : deviceTotal;
    r.used = used;
    if (!r.used && r.total && pct) r.used = *r.total * *pct / 100.0;
    r.pct = pct;
    return r;
}

}  // namespace

std::int64_t BoardCpu::coreCount() const {
    if (ncores) return std::max<std::int64_t>(*ncores, 1);
    return std::max<std::int64_t>(static_cast<std::int64_t>(cores.size()), 1);
}

OptReal BoardMemory::usedKb() const {
    if (!totalKb || !availableKb) return std::nullopt;
    return *totalKb - *availableKb;
}

bool BoardTx::wrongSampleRate() const { return onAir && hwFsMhz && std::fabs(*hwFsMhz - 6.857) > 0.0005; }

FpgaResources BoardFpgaUtil::resources(const std::optional<std::string>& part) const {
    const auto totals = totalsOf(part);
    auto device = [&](double DeviceTotals::*field) -> std::optional<double> {
        if (!totals) return std::nullopt;
        return (*totals).*field;
    };
    FpgaResources r;
    r.bram = resourceOf(bramUsed, bramTotal, bramPct, device(&DeviceTotals::bram));
    r.dsp = resourceOf(dspUsed, dspTotal, dspPct, device(&DeviceTotals::dsp));
    r.ff = resourceOf(ffUsed, ffTotal, ffPct, device(&DeviceTotals::ff));
    r.lut = resourceOf(lutUsed, lutTotal, lutPct, device(&DeviceTotals::lut));
    return r;
}

std::vector<BoardFpgaBlock> BoardFpga::processRows() const {
    if (!blocks.empty()) return blocks;
    std::vector<BoardFpgaBlock> rows;
    if (dmaTxMbps || dmaTxBusyPct || txFifoPct) {
        BoardFpgaBlock b;
        b.name = "TX DMA \u2192 AD9363";
        b.busyPct = dmaTxBusyPct;
        b.mbps = dmaTxMbps;
        b.fifoPct = txFifoPct;
        b.errors = underflows;
        rows.push_back(std::move(b));
    }
    if (dmaRxMbps || dmaRxBusyPct || rxFifoPct) {
        BoardFpgaBlock b;
        b.name = "RX DMA \u2190 AD9363";
        b.busyPct = dmaRxBusyPct;
        b.mbps = dmaRxMbps;
        b.fifoPct = rxFifoPct;
        b.errors = overflows;
        rows.push_back(std::move(b));
    }
    return rows;
}

BoardPerfSample BoardPerfSample::fromJson(const Json& object) {
    const auto tMs = integer(object, "t_ms");
    if (!tMs) throw FormatError("Performance sample without t_ms.");
    BoardPerfSample s;
    s.tMs = *tMs;
    s.intervalMs = integer(object, "interval_ms");
    if (const Json* c = mapOf(object, "cpu")) s.cpu = cpuOf(*c);
    if (const Json* m = mapOf(object, "mem")) s.mem = memOf(*m);
    if (const Json* f = mapOf(object, "fpga")) s.fpga = fpgaOf(*f);
    forEachObject(object, "net", [&](const Json& n) {
        s.net.push_back(BoardNet{text(n, "iface").value_or("?"), num(n, "rx_mbps"), num(n, "tx_mbps")});
    });
    s.tempC = num(object, "temp_c");
    forEachObject(object, "procs", [&](const Json& p) {
        s.procs.push_back(BoardProcess{text(p, "name").value_or("?"), num(p, "cpu_pct"), num(p, "rss_kb"),
                                       integer(p, "threads"), integer(p, "count")});
    });
    if (const Json* r = mapOf(object, "rx")) s.rx = rxOf(*r);
    if (const Json* t = mapOf(object, "tx")) s.tx = txOf(*t);
    return s;
}

SamplePtr BoardPerfSample::tryParse(const Json& value) {
    if (!value.is_object()) return nullptr;
    try {
        return std::make_shared<const BoardPerfSample>(fromJson(value));
    } catch (const FormatError&) {
        return nullptr;
    }
}

const BoardNet* BoardPerfSample::interface(const std::string& name) const {
    for (const auto& n : net) {
        if (n.iface == name) return &n;
    }
    return nullptr;
}

std::optional<std::string> BoardPerfState::message() const {
    switch (status) {
        case BoardPerfStatus::unauthorized: return "Log in to the board to see performance";
        case BoardPerfStatus::unsupported:
            return "This board firmware has no performance API (update the board software)";
        case BoardPerfStatus::warmingUp: return "The board is warming up; retrying\u2026";
        case BoardPerfStatus::offline: return "The board is not answering; reconnecting\u2026";
        case BoardPerfStatus::connecting:
            if (!samples || samples->empty()) return "Connecting to the board\u2026";
            return std::nullopt;
        case BoardPerfStatus::live:
        case BoardPerfStatus::polling: return std::nullopt;
    }
    return std::nullopt;
}

OptReal counterRate(const BoardPerfSample* previous, const BoardPerfSample& current, const CounterOf& counter) {
    if (!previous) return std::nullopt;
    const OptInt before = counter(*previous);
    const OptInt now = counter(current);
    if (!before || !now) return std::nullopt;
    // In double: two saturated 64-bit counters must not overflow when subtracted.
    const double delta = static_cast<double>(*now) - static_cast<double>(*before);
    if (delta <= 0) return 0.0;
    double dt = static_cast<double>(current.tMs) - static_cast<double>(previous->tMs);
    if (dt <= 0) {
        dt = current.intervalMs ? static_cast<double>(*current.intervalMs) : 1000.0;
        // An interval of 0 or less would divide by nothing or flip the sign.
        if (dt <= 0) dt = 1000.0;
    }
    return delta * 1000.0 / dt;
}

std::vector<OptReal> counterRates(const SampleList& samples, const CounterOf& counter) {
    std::vector<OptReal> rates;
    rates.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        rates.push_back(counterRate(i == 0 ? nullptr : samples[i - 1].get(), *samples[i], counter));
    }
    return rates;
}

}  // namespace telvor
