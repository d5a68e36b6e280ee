#include "task_manager/board_perf_csv.h"

#include "task_manager/perf_text.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace telvor {
namespace {

void cell(std::string& line, const OptReal& v) {
    line += ',';
    if (v) line += perftext::exactValue(*v);
}

void cell(std::string& line, const OptInt& v) {
    line += ',';
    if (v) line += std::to_string(*v);
}

void cell(std::string& line, const std::optional<bool>& v) {
    line += ',';
    if (v) line += *v ? '1' : '0';
}

// Interface names come from the board: a name holding a separator, a quote or a line end is quoted (RFC 4180),
// so it cannot shift the columns, and one starting with "=", "+", "-", "@", a tab or a carriage return gets a
// leading "'", so a spreadsheet takes it for text rather than a formula. Ordinary names stay bare.
std::string headerCell(const std::string& text) {
    constexpr std::string_view formulaStarts("=+-@\t\r");
    const std::string name =
        !text.empty() && formulaStarts.find(text.front()) != std::string_view::npos ? "'" + text : text;
    if (name.find_first_of(",\"\r\n") == std::string::npos) return name;
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string boardPerfCsv(const SampleList& samples) {
    std::size_t coreColumns = 0;
    std::vector<std::string> ifaces;
    std::set<std::string> seen;
    for (const auto& s : samples) {
        coreColumns = std::max(coreColumns, s->cpu.cores.size());
        for (const auto& n : s->net) {
            if (seen.insert(n.iface).second) ifaces.push_back(n.iface);
        }
    }

    std::string out = "t_ms,cpu_total_pct,cpu_user_pct,cpu_sys_pct,cpu_irq_pct,cpu_iowait_pct";
    for (std::size_t i = 0; i < coreColumns; ++i) out += ",cpu_core" + std::to_string(i) + "_pct";
    out += ",load1,load5,load15,mem_used_pct,mem_available_kb,temp_c";
    for (const auto& name : ifaces) out += "," + headerCell(name + "_rx_mbps") + "," + headerCell(name + "_tx_mbps");
    out +=
        ",rx_ts_locked,rx_snr_db,rx_pre_vit_ber,rx_ts_mbps,rx_pipe_used,rx_ok_pkts,rx_bad_pkts,rx_rs_fixes"
        ",tx_on_air,tx_in_mbps,tx_null_mbps,tx_payload_pct,tx_ingest_backlog_ms,tx_ring_drops,tx_catchup_drops"
        ",tx_underruns,tx_clip_count,tx_hw_fs_mhz"
        ",fpga_load_pct,fpga_dma_tx_mbps,fpga_dma_rx_mbps,fpga_dma_tx_busy_pct,fpga_dma_rx_busy_pct"
        ",fpga_tx_fifo_pct,fpga_rx_fifo_pct,fpga_overflows,fpga_underflows,fpga_xadc_temp_c,fpga_vccint_v"
        ",fpga_vccaux_v,fpga_util_lut_pct,fpga_util_ff_pct,fpga_util_bram_pct,fpga_util_dsp_pct\n";

    for (const auto& sp : samples) {
        const BoardPerfSample& s = *sp;
        std::string line = std::to_string(s.tMs);
        const BoardCpu& c = s.cpu;
        for (const auto& v : {c.totalPct, c.userPct, c.sysPct, c.irqPct, c.iowaitPct}) cell(line, v);
        for (std::size_t i = 0; i < coreColumns; ++i) cell(line, i < c.cores.size() ? c.cores[i] : OptReal());
        for (const auto& v : {c.load1, c.load5, c.load15, s.mem.usedPct, s.mem.availableKb, s.tempC}) cell(line, v);
        for (const auto& name : ifaces) {
            const BoardNet* n = s.interface(name);
            cell(line, n ? n->rxMbps : OptReal());
            cell(line, n ? n->txMbps : OptReal());
        }
        const BoardRx* rx = s.rx ? &*s.rx : nullptr;
        cell(line, rx ? rx->tsLocked : std::optional<bool>());
        for (const auto& v : {rx ? rx->snrEstDb : OptReal(), rx ? rx->preVitBer : OptReal(),
                              rx ? rx->tsMbps : OptReal(), rx ? rx->pipeUsed : OptReal()}) {
            cell(line, v);
        }
        for (const auto& v : {rx ? rx->okPkts : OptInt(), rx ? rx->badPkts : OptInt(), rx ? rx->rsFixes : OptInt()}) {
            cell(line, v);
        }
        const BoardTx* tx = s.tx ? &*s.tx : nullptr;
        cell(line, tx ? std::optional<bool>(tx->onAir) : std::optional<bool>());
        for (const auto& v : {tx ? tx->inMbps : OptReal(), tx ? tx->nullMbps : OptReal(),
                              tx ? tx->payloadPct : OptReal(), tx ? tx->ingestBacklogMs : OptReal()}) {
            cell(line, v);
        }
        for (const auto& v : {tx ? tx->ringDrops : OptInt(), tx ? tx->catchupDrops : OptInt(),
                              tx ? tx->underruns : OptInt(), tx ? tx->clipCount : OptInt()}) {
            cell(line, v);
        }
        cell(line, tx ? tx->hwFsMhz : OptReal());
        const BoardFpga* f = s.fpga ? &*s.fpga : nullptr;
        for (const auto& v : {f ? f->loadPct : OptReal(), f ? f->dmaTxMbps : OptReal(), f ? f->dmaRxMbps : OptReal(),
                              f ? f->dmaTxBusyPct : OptReal(), f ? f->dmaRxBusyPct : OptReal(),
                              f ? f->txFifoPct : OptReal(), f ? f->rxFifoPct : OptReal()}) {
            cell(line, v);
        }
        cell(line, f ? f->overflows : OptInt());
        cell(line, f ? f->underflows : OptInt());
        for (const auto& v : {f ? f->xadcTempC : OptReal(), f ? f->vccintV : OptReal(), f ? f->vccauxV : OptReal()}) {
            cell(line, v);
        }
        const BoardFpgaUtil* u = f && f->util ? &*f->util : nullptr;
        for (const auto& v : {u ? u->lutPct : OptReal(), u ? u->ffPct : OptReal(), u ? u->bramPct : OptReal(),
                              u ? u->dspPct : OptReal()}) {
            cell(line, v);
        }
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace telvor
