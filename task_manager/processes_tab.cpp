/*
 * Shows the board's processes and FPGA load as summary tiles and two tables that are updated in
 * place. The constructor creates every widget; each sync stores the sort choice, sorts a copy of
 * the newest sample's processes, and fills the ARM part and then the FPGA part. Only the error
 * rates look further back, to the sample before the newest. A header click does not sort anything
 * here: it emits sortRequested, and the order changes when sync is next called with the new
 * choice. Tables are never allowed to scroll vertically, so each fill ends by fitting the height
 * to the rows.
 */
#include "task_manager/processes_tab.h"

#include "task_manager/perf_text.h"
#include "task_manager/performance_tab.h"
#include "task_manager/summary_tile.h"
#include "widgets/flow_layout.h"
#include "widgets/station_theme.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace telvor {
namespace {

using perftext::fmt;

// Text is forced to plain so that markup characters in a name from the board are shown as they
// are. A pixel size of 0 keeps the font size the label already has.
QLabel* textLine(const QString& name, const QString& text, QWidget* parent, int pixelSize = 0, bool bold = false) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    if (pixelSize > 0) f.setPixelSize(pixelSize);
    f.setBold(bold);
    l->setFont(f);
    return l;
}

// Rows fit the table's height; only sideways scrolling remains, and room for its bar only while there is
// something to scroll (the bar's range, which follows every change of the columns and of the width).
void fitHeight(QTableWidget* t) {
    // A header of 30, a frame of 1 on both sides and four rows of 24 give 30 + 2 + 96 = 128
    // pixels, plus the scroll bar when there is something to scroll.
    int h = t->horizontalHeader()->height() + 2 * t->frameWidth();
    for (int r = 0; r < t->rowCount(); ++r) h += t->rowHeight(r);
    if (t->horizontalScrollBar()->maximum() > 0) h += t->horizontalScrollBar()->sizeHint().height();
    // Skipping an unchanged height spares the page a new layout on each sync.
    if (t->height() != h) t->setFixedHeight(h);
}

// The table starts without rows and its own sorting stays off: with it on, rows could move while
// setCell is still filling them by index.
QTableWidget* makeTable(const QString& name, const QStringList& headers, QWidget* parent) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    t->setObjectName(name);
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->hide();
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows beyond the table's height could not be reached by a bar, so whoever changes the rows
    // must call fitHeight afterwards.
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    t->setWordWrap(false);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The last column takes what the others leave, so the header ends where the table does.
    t->horizontalHeader()->setStretchLastSection(true);
    t->horizontalHeader()->setHighlightSections(false);
    t->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    // The column widths and the range may settle only after a fill has finished, so the height is
    // fitted again whenever the range changes. With t as the context the connection ends with the
    // table.
    QObject::connect(t->horizontalScrollBar(), &QScrollBar::rangeChanged, t, [t] { fitHeight(t); });
    return t;
}

// One decimal (none from 100 on) or "–": what most table cells show.
std::string cell(OptReal v, int digits = 1) { return fmt(v, digits); }

std::string wholeOrDash(OptInt v) { return v ? std::to_string(*v) : std::string("\u2013"); }

// Creates the item on first use, after which the table owns it, and reuses it on later syncs. Text
// and font are written only when they differ, which avoids needless change signals and repaints.
void setCell(QTableWidget* t, int row, int column, const QString& text, bool numeric, bool bold = false,
             std::optional<QColor> color = std::nullopt) {
    QTableWidgetItem* item = t->item(row, column);
    if (!item) {
        item = new QTableWidgetItem();
        t->setItem(row, column, item);
    }
    if (item->text() != text) item->setText(text);
    item->setTextAlignment(numeric ? (Qt::AlignRight | Qt::AlignVCenter) : (Qt::AlignLeft | Qt::AlignVCenter));
    QFont f = t->font();
    f.setBold(bold);
    if (item->font() != f) item->setFont(f);
    // Without a colour the role is cleared, so the cell returns to the palette's text colour.
    // Otherwise a cell that once showed an alarm would stay coloured.
    if (color)
        item->setForeground(*color);
    else
        item->setData(Qt::ForegroundRole, QVariant());
}

// A missing value becomes -1, below any real reading, so such processes come first in ascending
// order and last in descending order. Column 0 is handled by the caller, and any index other than
// 1 to 3 means Count.
double sortKey(const BoardProcess& p, int column) {
    switch (column) {
        case 1: return p.cpuPct.value_or(-1);
        case 2: return p.rssKb.value_or(-1);
        case 3: return p.threads ? static_cast<double>(*p.threads) : -1;
        default: return p.count ? static_cast<double>(*p.count) : -1;
    }
}

}  // namespace

// Works on its own copy, so the sample's list keeps the board's order. Equal entries stay in that
// order whether the sort is ascending or descending.
std::vector<BoardProcess> sortedProcesses(std::vector<BoardProcess> processes, int column, bool ascending) {
    if (column == 0) {
        // The lowercase names are made once per process and not at each comparison. Each key
        // carries the index of its process, so only the small pairs are moved about during the
        // sort.
        std::vector<std::pair<QString, std::size_t>> keys;
        keys.reserve(processes.size());
        for (std::size_t i = 0; i < processes.size(); ++i) keys.emplace_back(qs(processes[i].name).toLower(), i);
        // Compares the names alone; including the index would reverse equal names in a descending
        // sort. Descending swaps the operands, because negating the comparison would make equal
        // names count as less than each other, which a sort does not allow.
        std::stable_sort(keys.begin(), keys.end(), [ascending](const auto& a, const auto& b) {
            return ascending ? a.first < b.first : b.first < a.first;
        });
        std::vector<BoardProcess> out;
        out.reserve(processes.size());
        // Each index occurs once in keys, so no process is moved from twice.
        for (const auto& k : keys) out.push_back(std::move(processes[k.second]));
        return out;
    }
    std::stable_sort(processes.begin(), processes.end(),
                     [column, ascending](const BoardProcess& a, const BoardProcess& b) {
                         const double ka = sortKey(a, column);
                         const double kb = sortKey(b, column);
                         return ascending ? ka < kb : kb < ka;
                     });
    return processes;
}

// Errors per second of one block, from the growth of its counter since the previous sample. No
// earlier sample, no block of that name in it or no counter on either side gives an empty value,
// which is not the same as a rate of 0.
OptReal blockErrorRate(const BoardPerfSample& newest, const BoardFpgaBlock& row, const BoardPerfSample* previous) {
    if (!previous || !previous->fpga || !row.errors) return std::nullopt;
    // Kept as a local because before points into it. Blocks are matched by name, so a changed row
    // order between samples does no harm.
    const auto rows = previous->fpga->processRows();
    const auto before =
        std::find_if(rows.begin(), rows.end(), [&](const BoardFpgaBlock& b) { return b.name == row.name; });
    if (before == rows.end() || !before->errors) return std::nullopt;
    // Both times are converted before the subtraction, so a clock that went back gives a negative
    // difference. That, like two equal times, falls to the board's interval, or to 1000 ms if it
    // gives none.
    double dt = static_cast<double>(newest.tMs) - static_cast<double>(previous->tMs);
    if (dt < 1) dt = newest.intervalMs ? static_cast<double>(*newest.intervalMs) : 1000.0;
    if (dt <= 0) dt = 1000.0;  // a zero or negative interval from the board must not divide
    const double grown = static_cast<double>(*row.errors) - static_cast<double>(*before->errors);
    // A counter that fell, say from 500 to 3 after a restart, counts as no errors and not as a
    // negative rate. Growth from 120 to 170 over 2000 ms gives 50 * 1000 / 2000 = 25 per second.
    if (grown <= 0) return 0.0;
    return grown * 1000.0 / dt;
}

ProcessesTab::ProcessesTab(QWidget* parent) : TabPage(parent) {
    setObjectName("processesTab");
    QWidget* page = content();
    column()->addWidget(textLine("armHeading", "ARM CPU processes", page, 16, true));
    auto* armHolder = new QWidget(page);
    armHolder->setObjectName("armSummary");
    auto* armFlow = new FlowLayout(armHolder, 8, 8);
    armFlow->setContentsMargins(0, 0, 0, 0);
    // The tiles are addressed by position, so this number must match the indices 0 to 6 used in
    // syncArm.
    for (int i = 0; i < 7; ++i) {
        auto* t = new SummaryTile(armHolder);
        armFlow->addWidget(t);
        armTiles_.push_back(t);
    }
    column()->addWidget(armHolder);
    noProcesses_ = textLine("noProcesses", "The board reports no processes.", page);
    column()->addWidget(noProcesses_);
    processes_ = makeTable("processTable", {"Name", "CPU (% of one core)", "Memory (MB)", "Threads", "Count"}, page);
    processes_->horizontalHeaderItem(1)->setToolTip("% of one core; can exceed 100 % on a 2-core board");
    processes_->horizontalHeader()->setSortIndicatorShown(true);
    processes_->horizontalHeader()->setSectionsClickable(true);
    // A click on the sorted column flips the direction, and a click on another one starts
    // ascending. The members are only read here; they change in sync, so the owner of the choice
    // has to answer the signal with a new sync.
    connect(processes_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int section) {
        const bool ascending = section == sortColumn_ ? !sortAscending_ : true;
        Q_EMIT sortRequested(section, ascending);
    });
    column()->addWidget(processes_);
    auto* gap = new QWidget(page);
    // The strip's height and one column spacing add up to 16 pixels between the two parts of the
    // page.
    gap->setFixedHeight(16 - column()->spacing());
    column()->addWidget(gap);

    column()->addWidget(textLine("fpgaHeading", "FPGA (PL)", page, 16, true));
    noFpga_ = textLine("noFpga", "This board firmware doesn't report FPGA load yet", page);
    column()->addWidget(noFpga_);
    fpgaPart_ = new QWidget(page);
    fpgaPart_->setObjectName("fpgaPart");
    auto* fl = new QVBoxLayout(fpgaPart_);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(8);
    auto* tiles = new QWidget(fpgaPart_);
    tiles->setObjectName("fpgaSummary");
    auto* tileFlow = new FlowLayout(tiles, 8, 8);
    tileFlow->setContentsMargins(0, 0, 0, 0);
    // syncFpga fills these by position, 0 to 5, and hides all but the first when the firmware
    // gives no resource use.
    for (int i = 0; i < 6; ++i) {
        auto* t = new SummaryTile(tiles);
        tileFlow->addWidget(t);
        fpgaTiles_.push_back(t);
    }
    fl->addWidget(tiles);
    fpgaNote_ = textLine("fpgaNote", QString(), fpgaPart_, 12);
    fpgaNote_->setForegroundRole(QPalette::PlaceholderText);
    fl->addWidget(fpgaNote_);
    blocks_ =
        makeTable("blockTable", {"Block", "Busy %", "Mbit/s", "FIFO %", "Errors/s", "LUT %", "FF %", "BRAM %", "DSP %"},
                  fpgaPart_);
    blocks_->horizontalHeaderItem(4)->setToolTip("Overflows / underflows per second; should be 0");
    // Blocks stay in the order processRows gives them, with the total at the end, so clicks on
    // this header must do nothing.
    blocks_->horizontalHeader()->setSectionsClickable(false);
    fl->addWidget(blocks_);
    footer_ = textLine("fpgaFooter", QString(), fpgaPart_, 12);
    footer_->setForegroundRole(QPalette::PlaceholderText);
    fl->addWidget(footer_);
    column()->addWidget(fpgaPart_);
    column()->addStretch(1);
}

void ProcessesTab::sync(const SampleList& live, int sortColumn, bool sortAscending) {
    // Stored before the early return, so a later header click compares with the current choice
    // even if there was nothing to show.
    sortColumn_ = sortColumn;
    sortAscending_ = sortAscending;
    const BoardPerfSample* newest = live.empty() ? nullptr : live.back().get();
    // The message is for a sample with neither processes nor FPGA data. With FPGA data alone the
    // page is shown, and noProcesses_ takes the place of the process table.
    if (!newest || (newest->procs.empty() && !newest->fpga)) {
        showEmpty("The board reports no processes.");
        return;
    }
    const auto procs = sortedProcesses(newest->procs, sortColumn, sortAscending);
    syncArm(*newest, procs);
    noProcesses_->setVisible(procs.empty());
    processes_->setVisible(!procs.empty());
    if (!procs.empty()) syncProcessTable(procs, sortColumn, sortAscending);
    syncFpga(live);
    showContent();
}

// Fills the seven tiles. Fractions run from 0 to 1, so percentages are divided by 100; tiles
// without a meaningful share pass an empty one.
void ProcessesTab::syncArm(const BoardPerfSample& s, const std::vector<BoardProcess>& procs) {
    const BoardMemory& m = s.mem;
    const OptReal used = m.usedKb();
    OptReal fraction;
    // Used and total memory give the share when both are known, so 262144 of 1048576 kB is 0.25.
    // The board's own percentage is the fallback, also when the total is zero.
    if (used && m.totalKb && *m.totalKb > 0)
        fraction = *used / *m.totalKb;
    else if (m.usedPct)
        fraction = *m.usedPct / 100;
    std::int64_t processes = 0;
    std::int64_t threads = 0;
    // An entry without a count stands for one process, while missing threads add nothing, so the
    // thread total can be too low when the board leaves some out.
    for (const auto& p : procs) {
        // The board's numbers may be anything up to the int64 range: the totals saturate.
        processes = saturatingAdd(processes, p.count.value_or(1));
        threads = saturatingAdd(threads, p.threads.value_or(0));
    }
    const OptReal cpu = s.cpu.totalPct;
    armTiles_[0]->set("Memory in use", qs(perftext::mb(used)), fraction);
    armTiles_[1]->set("Available", qs(perftext::mb(m.availableKb)), std::nullopt);
    armTiles_[2]->set("Total memory", qs(perftext::mb(m.totalKb)), std::nullopt);
    armTiles_[3]->set("CPU", qs(fmt(cpu, 1, "%")), cpu ? OptReal(*cpu / 100) : std::nullopt);
    armTiles_[4]->set("Processes", QString::number(processes), std::nullopt);
    armTiles_[5]->set("Threads", QString::number(threads), std::nullopt);
    armTiles_[6]->set("Up time", qs(perftext::uptime(s.cpu.uptimeS)), std::nullopt);
}

// Expects the processes already sorted and writes them row by row. Every cell of every row is set
// again, because after a change of order a row may belong to another process.
void ProcessesTab::syncProcessTable(const std::vector<BoardProcess>& procs, int sortColumn, bool sortAscending) {
    QTableWidget* t = processes_;
    const int rows = static_cast<int>(procs.size());
    if (t->rowCount() != rows) t->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        const BoardProcess& p = procs[static_cast<std::size_t>(r)];
        setCell(t, r, 0, qs(p.name), false);
        setCell(t, r, 1, qs(cell(p.cpuPct)), true);
        // Kilobytes become megabytes by 1024, so 20480 is shown as 20.
        setCell(t, r, 2, qs(cell(p.rssKb ? OptReal(*p.rssKb / 1024) : std::nullopt)), true);
        setCell(t, r, 3, qs(wholeOrDash(p.threads)), true);
        setCell(t, r, 4, qs(wholeOrDash(p.count)), true);
    }
    // The sort mark shows the screen's choice; an index past the columns sorts by Count.
    const int mark = sortColumn >= 0 && sortColumn <= 3 ? sortColumn : 4;
    t->horizontalHeader()->setSortIndicator(mark, sortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    fitHeight(t);
}

// Reads the last sample unchecked, so the list must not be empty; sync returns before this call in
// that case.
void ProcessesTab::syncFpga(const SampleList& live) {
    const BoardPerfSample& newest = *live.back();
    if (!newest.fpga) {
        noFpga_->show();
        fpgaPart_->hide();
        return;
    }
    noFpga_->hide();
    fpgaPart_->show();
    const BoardFpga& f = *newest.fpga;
    const OptReal load = PerformanceTab::fpgaLoad(f);
    const OptReal loadFraction = load ? OptReal(*load / 100) : std::nullopt;

    // Resource tiles.
    if (!f.util) {
        // Without resource figures the first tile carries the load and the rest are hidden. The
        // tile is shown explicitly, and the other branch shows all six, since either branch may
        // follow the other from one sync to the next.
        fpgaTiles_[0]->set("Load", qs(fmt(load, 1, "%")), loadFraction);
        fpgaTiles_[0]->show();
        for (std::size_t i = 1; i < fpgaTiles_.size(); ++i) fpgaTiles_[i]->hide();
    } else {
        const FpgaResources r = f.util->resources(f.part);
        // Counts are shown only when both used and total are known; otherwise the percentage is,
        // or its placeholder.
        auto value = [](const FpgaResource& k) {
            if (k.used && k.total) return qs(perftext::count(k.used) + " / " + perftext::count(k.total));
            return qs(fmt(k.pct, 1, "%"));
        };
        // Prefers the counts over the reported percentage, and checks the total so that a zero
        // never divides.
        auto fraction = [](const FpgaResource& k) -> OptReal {
            if (k.used && k.total && *k.total > 0) return *k.used / *k.total;
            if (k.pct) return *k.pct / 100;
            return std::nullopt;
        };
        // The percentage joins the title only when a total is known. Without one, the tile's value
        // is already the percentage, and it would appear twice.
        auto label = [](const QString& base, const FpgaResource& k) {
            if (k.pct && k.total) return base + qs(" (" + fmt(k.pct) + " %)");
            return base;
        };
        // Total minus used when both are known, else the rest of the percentage: 37.5 in use
        // leaves 62.5 %. With neither, the dash stays.
        QString available = "\u2013";
        if (r.lut.used && r.lut.total)
            available = qs(perftext::count(*r.lut.total - *r.lut.used));
        else if (r.lut.pct)
            available = qs(fmt(100 - *r.lut.pct, 1, "%"));
        fpgaTiles_[0]->set("LUTs in use", value(r.lut), fraction(r.lut));
        fpgaTiles_[1]->set("LUTs available", available, std::nullopt);
        fpgaTiles_[2]->set(label("Flip-flops", r.ff), value(r.ff), fraction(r.ff));
        fpgaTiles_[3]->set(label("Block RAM (36 Kb)", r.bram), value(r.bram), fraction(r.bram));
        fpgaTiles_[4]->set(label("DSP slices", r.dsp), value(r.dsp), fraction(r.dsp));
        // When the firmware gives no load figure, fpgaLoad falls back to the DMA busy shares, and
        // the title says so.
        fpgaTiles_[5]->set(f.loadPct ? "Load" : "DMA busy (load proxy)", qs(fmt(load, 1, "%")), loadFraction);
        for (auto* t : fpgaTiles_) t->show();
    }
    QString note;
    // The LUT total stands for all resource totals here. If it is known but the part is not, the
    // note stays empty and its label is hidden.
    const bool lutTotal = f.util && f.util->resources(f.part).lut.total.has_value();
    if (!lutTotal)
        note = "The firmware does not report the FPGA part or resource totals, so usage is shown in percent.";
    else if (f.part)
        note = qs("Device " + *f.part);
    fpgaNote_->setText(note);
    fpgaNote_->setVisible(!note.isEmpty());

    // Block table.
    const BoardPerfSample* previous =
        live.size() >= 2 && live[live.size() - 2]->fpga ? live[live.size() - 2].get() : nullptr;
    const auto rows = f.processRows();
    QTableWidget* t = blocks_;
    // One row per block plus the closing "Whole PL" row, so the table has a row even when there
    // are no blocks.
    const int n = static_cast<int>(rows.size()) + 1;
    if (t->rowCount() != n) t->setRowCount(n);
    const QColor error = stationColors().error;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const BoardFpgaBlock& b = rows[static_cast<std::size_t>(i)];
        // An unknown rate shows the placeholder without an alarm. Any rate above 0 is an alarm,
        // even one so small that it is rounded to 0 in the cell.
        const OptReal rate = blockErrorRate(newest, b, previous);
        const bool alarm = rate.value_or(0) > 0;
        setCell(t, i, 0, qs(b.name), false);
        setCell(t, i, 1, qs(cell(b.busyPct)), true);
        setCell(t, i, 2, qs(cell(b.mbps, 2)), true);
        setCell(t, i, 3, qs(cell(b.fifoPct)), true);
        setCell(t, i, 4, qs(fmt(rate, 0)), true, alarm, alarm ? std::optional<QColor>(error) : std::nullopt);
        setCell(t, i, 5, qs(cell(b.lutPct)), true);
        setCell(t, i, 6, qs(cell(b.ffPct)), true);
        setCell(t, i, 7, qs(cell(b.bramPct)), true);
        setCell(t, i, 8, qs(cell(b.dspPct)), true);
    }
    const int last = n - 1;
    const auto u = f.util;
    setCell(t, last, 0, "Whole PL", false, true);
    setCell(t, last, 1, qs(fmt(load)), true, true);
    // These columns have no total, but they are still written: if the number of blocks has
    // changed, this row may hold a former block's text and alarm colour.
    for (int c = 2; c <= 4; ++c) setCell(t, last, c, QString(), true, true);
    setCell(t, last, 5, qs(fmt(u ? u->lutPct : OptReal{})), true, true);
    setCell(t, last, 6, qs(fmt(u ? u->ffPct : OptReal{})), true, true);
    setCell(t, last, 7, qs(fmt(u ? u->bramPct : OptReal{})), true, true);
    setCell(t, last, 8, qs(fmt(u ? u->dspPct : OptReal{})), true, true);
    // Runs after all cells are set, as the header, rows and scroll range then reflect the new
    // contents.
    fitHeight(t);

    std::string footer;
    // Puts the separator between pieces only, so readings the board leaves out do not leave stray
    // dots. The last piece is added unconditionally, so the footer is never empty.
    auto add = [&footer](const std::string& piece) {
        if (!footer.empty()) footer += "   \u00B7   ";
        footer += piece;
    };
    if (f.xadcTempC) add("XADC " + fmt(f.xadcTempC) + " \u00B0C");
    if (f.vccintV) add("VCCINT " + fmt(f.vccintV, 3) + " V");
    if (f.vccauxV) add("VCCAUX " + fmt(f.vccauxV, 3) + " V");
    add("LUT/FF/BRAM/DSP are the bitstream's static resource use, not runtime load.");
    footer_->setText(qs(footer));
}

}  // namespace telvor
