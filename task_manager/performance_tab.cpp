#include "task_manager/performance_tab.h"

#include "task_manager/card_grid_layout.h"
#include "task_manager/perf_text.h"
#include "widgets/accent.h"
#include "widgets/banner.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace telvor {
namespace {

using perftext::fmt;

const char* const kNoFpga = "This board firmware doesn't report FPGA load yet";
constexpr const char* kSep = "  \u00B7  ";

ChartSeries series(const QString& label, const QColor& color, std::vector<OptReal> values, double width = 1.6,
                   bool stacked = false, bool fill = false) {
    ChartSeries s;
    s.label = label;
    s.color = color;
    s.values = std::move(values);
    s.strokeWidth = width;
    s.stacked = stacked;
    s.fill = fill;
    return s;
}

PerfChartData chartData(const std::vector<double>& ages, std::vector<ChartSeries> list, const QString& unit) {
    PerfChartData d;
    d.ages = ages;
    d.series = std::move(list);
    d.unit = unit;
    return d;
}

QLabel* smallLine(const QString& name, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(12);
    l->setFont(f);
    return l;
}

}  // namespace

OptReal PerformanceTab::fpgaLoad(const BoardFpga& f) {
    if (f.loadPct) return f.loadPct;
    if (f.dmaTxBusyPct && f.dmaRxBusyPct) return std::max(*f.dmaTxBusyPct, *f.dmaRxBusyPct);
    return f.dmaTxBusyPct ? f.dmaTxBusyPct : f.dmaRxBusyPct;
}

std::vector<std::string> PerformanceTab::networkNames(const SampleList& samples) {
    std::vector<std::string> names;
    for (const auto& s : samples) {
        for (const auto& n : s->net) {
            if (n.rxMbps.value_or(0) > 0 || n.txMbps.value_or(0) > 0) {
                if (std::find(names.begin(), names.end(), n.iface) == names.end()) names.push_back(n.iface);
            }
        }
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        if ((a == "eth0") != (b == "eth0")) return a == "eth0";
        return a < b;  // std::string compares by (unsigned) character code
    });
    return names;
}

PerformanceTab::PerformanceTab(QWidget* parent) : TabPage(parent) {
    setObjectName("performanceTab");
    auto* holder = new QWidget(content());
    grid_ = new CardGridLayout(holder);
    column()->addWidget(holder);
    column()->addStretch(1);

    cpu_ = ChartCardView::make("cpuCard", "ARM CPU", holder);
    grid_->addWidget(cpu_.card);

    auto* fpgaBody = new QWidget();
    auto* fl = new QVBoxLayout(fpgaBody);
    fl->setContentsMargins(0, 0, 0, 0);
    fl->setSpacing(4);
    fpgaBanner_ = new Banner(fpgaBody);
    fpgaBanner_->setObjectName("fpgaBanner");
    fpgaBanner_->set(kNoFpga, true);
    fpgaLoadChart_ = new PerfChart(fpgaBody);
    fpgaLoadChart_->setObjectName("fpgaLoadChart");
    dmaLine_ = smallLine("fpgaDmaLine", fpgaBody);
    dmaChart_ = new PerfChart(fpgaBody);
    dmaChart_->setObjectName("fpgaDmaChart");
    flowLine_ = smallLine("fpgaFlowLine", fpgaBody);
    flowChart_ = new PerfChart(fpgaBody);
    flowChart_->setObjectName("fpgaFlowChart");
    for (QWidget* w :
         std::initializer_list<QWidget*>{fpgaBanner_, fpgaLoadChart_, dmaLine_, dmaChart_, flowLine_, flowChart_}) {
        fl->addWidget(w);
    }
    fpga_ = new ChartCard("FPGA (PL)", fpgaBody, holder);
    fpga_->setObjectName("fpgaCard");
    grid_->addWidget(fpga_);

    memory_ = ChartCardView::make("memoryCard", "Memory", holder);
    grid_->addWidget(memory_.card);
    temperature_ = ChartCardView::make("temperatureCard", "Temperature", holder);
    grid_->addWidget(temperature_.card);
}

void PerformanceTab::sync(const SampleList& shown) {
    if (shown.empty()) {
        showEmpty("Waiting for data from the board\u2026");
        return;
    }
    const auto ages = sampleAges(shown);
    syncCpu(shown, ages);
    syncFpga(shown, ages);
    syncMemory(shown, ages);
    syncNetworks(shown, ages);
    syncTemperature(shown, ages);
    showContent();
}

void PerformanceTab::syncCpu(const SampleList& s, const std::vector<double>& ages) {
    const BoardCpu& c = s.back()->cpu;
    cpu_.card->setHeadline(qs(fmt(c.totalPct, 1, "%")));
    cpu_.card->setCaption(qs("load " + fmt(c.load1, 2) + " / " + fmt(c.load5, 2) + " / " + fmt(c.load15, 2) + kSep +
                             std::to_string(c.coreCount()) + " cores" + kSep + "up " + perftext::uptime(c.uptimeS)));
    std::vector<ChartSeries> list;
    list.push_back(series("user", QColor(0x42, 0xA5, 0xF5),
                          sampleValues(s, [](const auto& x) { return x.cpu.userPct; }), 1.6, true));
    list.push_back(series("system", QColor(0xFF, 0xA7, 0x26),
                          sampleValues(s, [](const auto& x) { return x.cpu.sysPct; }), 1.6, true));
    list.push_back(series("irq", QColor(0xAB, 0x47, 0xBC), sampleValues(s, [](const auto& x) { return x.cpu.irqPct; }),
                          1.6, true));
    list.push_back(
        series("total", QColor(0x66, 0xBB, 0x6A), sampleValues(s, [](const auto& x) { return x.cpu.totalPct; }), 2.0));
    std::size_t cores = 0;
    for (const auto& x : s) cores = std::max(cores, x->cpu.cores.size());
    static const QColor coreColors[] = {tmcolor::teal, tmcolor::pink, tmcolor::amber, tmcolor::purple};
    for (std::size_t i = 0; i < cores; ++i) {
        list.push_back(series(
            "core " + QString::number(i), coreColors[i % 4],
            sampleValues(s,
                         [i](const BoardPerfSample& x) { return i < x.cpu.cores.size() ? x.cpu.cores[i] : OptReal{}; }),
            1.0));
    }
    auto d = chartData(ages, std::move(list), "%");
    d.max = 100;
    cpu_.chart->setData(std::move(d));
}

void PerformanceTab::syncFpga(const SampleList& s, const std::vector<double>& ages) {
    const auto& newest = s.back()->fpga;
    const bool haveFpga = newest.has_value();
    if (!haveFpga) {
        fpga_->setHeadline("Unavailable");
        fpga_->setCaption(std::nullopt);
        fpgaBanner_->show();
        for (QWidget* w : std::initializer_list<QWidget*>{fpgaLoadChart_, dmaLine_, dmaChart_, flowLine_, flowChart_})
            w->hide();
        return;
    }
    const BoardFpga& f = *newest;
    const OptReal load = fpgaLoad(f);
    fpga_->setHeadline(qs(fmt(load, 1, "%")));
    std::vector<std::string> lines;
    const bool dmaBusy = f.dmaTxBusyPct || f.dmaRxBusyPct;
    if (!f.loadPct && dmaBusy) lines.push_back("DMA busy (proxy for PL load)");
    if (f.txFifoPct || f.rxFifoPct)
        lines.push_back("FIFO TX " + fmt(f.txFifoPct, 1, "%") + " / RX " + fmt(f.rxFifoPct, 1, "%"));
    if (f.xadcTempC) lines.push_back("XADC " + fmt(f.xadcTempC, 1, "\u00B0C"));
    if (f.vccintV || f.vccauxV)
        lines.push_back("VCCINT " + fmt(f.vccintV, 3, "V") + " / VCCAUX " + fmt(f.vccauxV, 3, "V"));
    if (f.util) {
        const auto& u = *f.util;
        lines.push_back("Static resources (not runtime load): LUT " + fmt(u.lutPct, 1, "%") + ", FF " +
                        fmt(u.ffPct, 1, "%") + ", BRAM " + fmt(u.bramPct, 1, "%") + ", DSP " + fmt(u.dspPct, 1, "%"));
    }
    if (lines.empty()) {
        fpga_->setCaption(std::nullopt);
    } else {
        std::string caption = lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i) caption += "\n" + lines[i];
        fpga_->setCaption(qs(caption));
    }

    const bool anyLoad = load.has_value();
    fpgaBanner_->setVisible(!anyLoad);
    fpgaLoadChart_->setVisible(anyLoad);
    if (anyLoad) {
        auto values = sampleValues(s, [](const BoardPerfSample& x) { return x.fpga ? fpgaLoad(*x.fpga) : OptReal{}; });
        auto d = chartData(
            ages, {series(f.loadPct ? "PL load" : "DMA busy", tmcolor::purple, std::move(values), 1.6, false, true)},
            "%");
        d.max = 100;
        fpgaLoadChart_->setData(std::move(d));
    }

    const bool dma = f.dmaTxMbps || f.dmaRxMbps;
    dmaLine_->setVisible(dma);
    dmaChart_->setVisible(dma);
    if (dma) {
        dmaLine_->setText(qs("DMA TX " + fmt(f.dmaTxMbps, 2) + " / RX " + fmt(f.dmaRxMbps, 2) + " Mbit/s"));
        dmaChart_->setData(
            chartData(ages,
                      {series("DMA TX", tmcolor::orange,
                              sampleValues(s, [](const auto& x) { return x.fpga ? x.fpga->dmaTxMbps : OptReal{}; })),
                       series("DMA RX", tmcolor::teal,
                              sampleValues(s, [](const auto& x) { return x.fpga ? x.fpga->dmaRxMbps : OptReal{}; }))},
                      "Mbit/s"));
    }

    const bool flows = f.overflows || f.underflows;
    flowLine_->setVisible(flows);
    flowChart_->setVisible(flows);
    if (flows) {
        const auto over =
            counterRates(s, [](const BoardPerfSample& x) { return x.fpga ? x.fpga->overflows : OptInt{}; });
        const auto under =
            counterRates(s, [](const BoardPerfSample& x) { return x.fpga ? x.fpga->underflows : OptInt{}; });
        const OptReal o = over.back();
        const OptReal u = under.back();
        flowLine_->setText(qs(fmt(o, 2) + " overflows/s / " + fmt(u, 2) + " underflows/s"));
        const bool alarm = o.value_or(0) > 0 || u.value_or(0) > 0;
        QPalette pal = flowLine_->parentWidget()->palette();
        if (alarm) pal.setColor(QPalette::WindowText, foreground(tmcolor::red, isDarkScheme(pal)));
        flowLine_->setPalette(pal);
        flowLine_->setProperty("alarm", alarm);
        flowChart_->setData(chartData(
            ages, {series("overflows", tmcolor::red, over), series("underflows", tmcolor::pink, under)}, "/s"));
    }
}

void PerformanceTab::syncMemory(const SampleList& s, const std::vector<double>& ages) {
    const BoardMemory& m = s.back()->mem;
    memory_.card->setHeadline(qs(fmt(m.usedPct, 1, "%")));
    const OptReal used = m.usedKb() ? OptReal(*m.usedKb() / 1024) : std::nullopt;
    const OptReal total = m.totalKb ? OptReal(*m.totalKb / 1024) : std::nullopt;
    memory_.card->setCaption(qs(fmt(used, 0) + " / " + fmt(total, 0) + " MB used"));
    auto d = chartData(ages,
                       {series("used", tmcolor::purple, sampleValues(s, [](const auto& x) { return x.mem.usedPct; }),
                               1.6, false, true)},
                       "%");
    d.max = 100;
    memory_.chart->setData(std::move(d));
}

void PerformanceTab::syncNetworks(const SampleList& s, const std::vector<double>& ages) {
    const auto names = networkNames(s);
    for (auto it = networks_.begin(); it != networks_.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) {
            grid_->removeWidget(it->second.card);
            delete it->second.card;
            it = networks_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<QWidget*> order{cpu_.card, fpga_, memory_.card};
    for (const auto& name : names) {
        auto it = networks_.find(name);
        if (it == networks_.end()) {
            auto view = ChartCardView::make("networkCard", qs("Network " + name), grid_->parentWidget());
            view.card->setProperty("identityKey", qs("network:" + name));
            grid_->addWidget(view.card);
            it = networks_.emplace(name, view).first;
        }
        const BoardNet* now = s.back()->interface(name);
        it->second.card->setHeadline(qs("\u2193 " + fmt(now ? now->rxMbps : OptReal{}, 2) + "  \u2191 " +
                                        fmt(now ? now->txMbps : OptReal{}, 2) + " Mbit/s"));
        auto rx = sampleValues(s, [&name](const BoardPerfSample& x) {
            const BoardNet* n = x.interface(name);
            return n ? n->rxMbps : OptReal{};
        });
        auto tx = sampleValues(s, [&name](const BoardPerfSample& x) {
            const BoardNet* n = x.interface(name);
            return n ? n->txMbps : OptReal{};
        });
        it->second.chart->setData(chartData(ages,
                                            {series("rx", tmcolor::teal, std::move(rx), 1.6, false, true),
                                             series("tx", tmcolor::orange, std::move(tx))},
                                            "Mbit/s"));
        order.push_back(it->second.card);
    }
    order.push_back(temperature_.card);
    grid_->reorder(order);
}

void PerformanceTab::syncTemperature(const SampleList& s, const std::vector<double>& ages) {
    const OptReal t = s.back()->tempC;
    std::optional<QColor> accent;
    if (t && *t > 85)
        accent = tmcolor::red;
    else if (t && *t > 75)
        accent = tmcolor::amber;
    temperature_.card->setHeadline(qs(fmt(t, 1, "\u00B0C")), accent);
    const bool any = std::any_of(s.begin(), s.end(), [](const SamplePtr& x) { return x->tempC.has_value(); });
    temperature_.card->setCaption(any ? QString("amber above 75 \u00B0C, red above 85 \u00B0C")
                                      : QString("This board does not report a temperature"));
    auto d = chartData(
        ages,
        {series("temperature", tmcolor::red, sampleValues(s, [](const auto& x) { return x.tempC; }), 1.6, false, true)},
        "\u00B0C");
    d.minTop = 90;
    d.thresholds = {{75, tmcolor::amber}, {85, tmcolor::red}};
    temperature_.chart->setData(std::move(d));
}

}  // namespace telvor
