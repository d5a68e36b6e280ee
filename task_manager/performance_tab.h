// The "Performance" tab of the board task manager: the ARM CPU, FPGA (PL), Memory, one Network card per interface
// that carried traffic, and Temperature, each a chart card over the shown samples.
#pragma once

#include "task_manager/board_perf.h"
#include "task_manager/tab_page.h"

#include <map>
#include <string>

class QLabel;

namespace telvor {

class Banner;
class CardGridLayout;

class PerformanceTab : public TabPage {
    Q_OBJECT

public:
    explicit PerformanceTab(QWidget* parent = nullptr);

    void sync(const SampleList& shown);

    // The interfaces that get a Network card, in card order: those with traffic in the samples, "eth0" first,
    // the others by character code.
    static std::vector<std::string> networkNames(const SampleList& samples);
    // The FPGA load of a sample: "load_pct", else the larger of the two DMA busy shares.
    static OptReal fpgaLoad(const BoardFpga& fpga);

private:
    void syncCpu(const SampleList& s, const std::vector<double>& ages);
    void syncFpga(const SampleList& s, const std::vector<double>& ages);
    void syncMemory(const SampleList& s, const std::vector<double>& ages);
    void syncNetworks(const SampleList& s, const std::vector<double>& ages);
    void syncTemperature(const SampleList& s, const std::vector<double>& ages);

    CardGridLayout* grid_;
    ChartCardView cpu_;
    ChartCard* fpga_;
    Banner* fpgaBanner_;
    PerfChart* fpgaLoadChart_;
    QLabel* dmaLine_;
    PerfChart* dmaChart_;
    QLabel* flowLine_;
    PerfChart* flowChart_;
    ChartCardView memory_;
    std::map<std::string, ChartCardView> networks_;
    ChartCardView temperature_;
};

}  // namespace telvor
