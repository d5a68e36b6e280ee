// The three task-manager tabs synced from hand-made sample lists: the texts, accents, cards and tables that the
// samples call for, the card grid's columns, and the process table's stable sort.
#include "task_manager/card_grid_layout.h"
#include "task_manager/chart_card.h"
#include "task_manager/performance_tab.h"
#include "task_manager/pipeline_tab.h"
#include "task_manager/processes_tab.h"
#include "task_manager/section_title.h"
#include "task_manager/summary_tile.h"
#include "widgets/banner.h"
#include "widgets/chip.h"

#include "fake_board.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>
#include <map>

using namespace telvor;
using telvor::testing::findNamed;
using Json = nlohmann::ordered_json;

namespace {

// Edits the JSON of a complete board sample, parses it with BoardPerfSample::tryParse, passes the
// list to a tab's sync() and reads the result back from the widgets, found by object name. Lists
// run from oldest to newest: levels come from the newest sample, while rates need two samples and
// the time between them. A tab is synced many times within a test and its widgets stay in place,
// so a pointer fetched once is read again after later syncs. The column layout and the process
// sort are also checked directly, without a tab.
const QString dash = QString::fromUtf8("\u2013");

// The fake board's full sample with the values that move over time pinned down.
Json full(std::int64_t t = 1000000) {
    Json j = fake::PerfState::fullSample(t);
    j["cpu"]["total_pct"] = 30.0;
    // 3725 s is 1 h 2 min 5 s, which the tabs show as 1:02:05.
    j["cpu"]["uptime_s"] = 3725;
    return j;
}

// A sample that does not parse fails the test with its JSON in the message, but the run goes on.
// It is left out of the list, so no null pointer reaches a tab.
SampleList samples(const std::vector<Json>& list) {
    SampleList out;
    for (const auto& j : list) {
        auto s = BoardPerfSample::tryParse(j);
        EXPECT_NE(s, nullptr) << j.dump();
        if (s) out.push_back(s);
    }
    return out;
}

ChartCard* card(QWidget* tab, const QString& name) { return findNamed<ChartCard>(tab, name); }

// Takes any one card of the grid and climbs to its parent, whose layout holds the siblings. The
// titles come back in layout order, so the tests check the order of the cards as well as which
// ones show.
std::vector<QString> gridTitles(ChartCard* any) {
    std::vector<QString> titles;
    QLayout* grid = any->parentWidget()->layout();
    for (int i = 0; i < grid->count(); ++i) {
        auto* c = qobject_cast<ChartCard*>(grid->itemAt(i)->widget());
        // isHidden() tells whether the card itself was hidden. isVisible() would be false for
        // every card here, since most tests never show the tab.
        if (c && !c->isHidden()) titles.push_back(c->title());
    }
    return titles;
}

std::vector<QString> seriesLabels(QWidget* tab, const QString& chart) {
    std::vector<QString> out;
    for (const auto& s : findNamed<PerfChart>(tab, chart)->data().series) out.push_back(s.label);
    return out;
}

}  // namespace

TEST(CardGrid, ColumnsFollowTheAvailableWidth) {
    struct Case {
        int width, columns;
    };
    // The second column appears at 760 px and the third at 1140 px, which is 380 px per column.
    // One pixel less keeps the lower count, width 0 still gives one column, and 4000 px gives no
    // more than three.
    for (const Case c : {Case{0, 1}, {379, 1}, {759, 1}, {760, 2}, {1139, 2}, {1140, 3}, {4000, 3}}) {
        EXPECT_EQ(cardgrid::columns(c.width), c.columns) << c.width;
    }
    // Two columns in 800 px: (800 - 12) / 2 wide; the next row starts 12 px below the tallest card.
    const auto r = cardgrid::geometry(800, {[](int) { return 50; }, [](int) { return 80; }, [](int) { return 30; }});
    ASSERT_EQ(r.size(), 3u);
    // Each height comes from a callback, and a short card keeps its own height: the first stays 50
    // px beside a neighbour of 80. The second starts at x = 394 + 12 = 406 and the third at y = 80
    // + 12 = 92.
    EXPECT_EQ(r[0], QRect(0, 0, 394, 50));
    EXPECT_EQ(r[1], QRect(406, 0, 394, 80));
    EXPECT_EQ(r[2], QRect(0, 92, 394, 30));
}

TEST(PerformanceTab, FullSampleCardsTextsAndSeries) {
    PerformanceTab tab;
    tab.sync({});
    EXPECT_TRUE(tab.showsEmpty());
    EXPECT_EQ(tab.emptyText(), QString::fromUtf8("Waiting for data from the board\u2026"));

    tab.sync(samples({full(1000000), full(1001000)}));
    EXPECT_FALSE(tab.showsEmpty());
    auto* cpu = card(&tab, "cpuCard");
    EXPECT_EQ(cpu->headline(), "30.0 %");
    EXPECT_EQ(findNamed<QLabel>(cpu, "chartCardCaption")->text(),
              QString::fromUtf8("load 0.42 / 0.37 / 0.30  \u00B7  2 cores  \u00B7  up 1:02:05"));
    EXPECT_EQ(seriesLabels(&tab, "cpuCardChart"),
              (std::vector<QString>{"user", "system", "irq", "total", "core 0", "core 1"}));
    // The axis is fixed at 100 and does not shrink to the 30 % load.
    EXPECT_EQ(findNamed<PerfChart>(&tab, "cpuCardChart")->data().max, 100.0);
    // Ages are seconds before the newest sample: the two are 1000 ms apart, so the older is 1.0
    // and the newest 0.0.
    EXPECT_EQ(findNamed<PerfChart>(&tab, "cpuCardChart")->data().ages, (std::vector<double>{1.0, 0.0}));
    // 240 of 496 MB is 48.39 %, shown with one decimal.
    EXPECT_EQ(card(&tab, "memoryCard")->headline(), "48.4 %");
    EXPECT_EQ(findNamed<QLabel>(card(&tab, "memoryCard"), "chartCardCaption")->text(), "240 / 496 MB used");
    // usb0 carried no traffic: only eth0 gets a card.
    EXPECT_EQ(gridTitles(cpu), (std::vector<QString>{"ARM CPU", "FPGA (PL)", "Memory", "Network eth0", "Temperature"}));
    EXPECT_EQ(findNamed<ChartCard>(&tab, "networkCard")->headline(),
              QString::fromUtf8("\u2193 1.50  \u2191 0.25 Mbit/s"));
    auto* fpga = card(&tab, "fpgaCard");
    EXPECT_EQ(fpga->headline(), "41.5 %");
    EXPECT_TRUE(findNamed<Banner>(&tab, "fpgaBanner")->isHidden());
    EXPECT_EQ(findNamed<QLabel>(fpga, "fpgaDmaLine")->text(), "DMA TX 12.50 / RX 3.25 Mbit/s");
    // Two samples are given and the counters did not move between them, so the rates are a real
    // 0.00 and not the dash of an unknown rate.
    EXPECT_EQ(findNamed<QLabel>(fpga, "fpgaFlowLine")->text(), "0.00 overflows/s / 0.00 underflows/s");
    EXPECT_EQ(findNamed<QLabel>(fpga, "chartCardCaption")->text(),
              QString::fromUtf8("FIFO TX 12.0 % / RX 3.0 %\nXADC 52.5 \u00B0C\nVCCINT 1.000 V / VCCAUX 1.800 V\n"
                                "Static resources (not runtime load): LUT 50.0 %, FF 25.0 %, BRAM 40.0 %, DSP 10.0 %"));

    // In the window's narrowest size the long line wraps inside its card: nothing is cut at the card's edge and
    // no card reaches past the tab.
    tab.resize(420, 900);
    // The tab has to be shown and its pending events handled before the caption has its final
    // width and wrapped height. Measuring earlier would compare against a size that the layout has
    // not set yet.
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    QApplication::processEvents();
    auto* caption = findNamed<QLabel>(fpga, "chartCardCaption");
    // Wraps the text again at the caption's present width, with 10000 px of height so that the
    // height cannot limit it. The width check then catches a word too long to break, and the
    // height check catches lines that are cut off at the bottom.
    const QRect needed =
        caption->fontMetrics().boundingRect(QRect(0, 0, caption->width(), 10000), Qt::TextWordWrap, caption->text());
    EXPECT_LE(needed.width(), caption->width());
    EXPECT_LE(needed.height(), caption->height()) << "the caption is cut";
    // Maps the card's right edge into the tab's coordinates, because the card's own position is
    // relative to its parent.
    EXPECT_LE(fpga->mapTo(&tab, QPoint(fpga->width(), 0)).x(), tab.width()) << "the card reaches past the tab";
    telvor::testing::saveScreenshot(&tab, "task-manager-fpga-caption-narrow");
}

TEST(PerformanceTab, TemperatureAccentLimitsAreExclusive) {
    struct Case {
        std::optional<double> temp;
        std::optional<QColor> accent;
    };
    const QColor amber(0xFF, 0xB3, 0x00), red(0xEF, 0x53, 0x50);
    PerformanceTab tab;
    // Exactly 75 has no accent and exactly 85 is still amber; only a value above the limit changes
    // the colour. The same tab goes through all the cases, so the last one also checks that the
    // red of 85.01 is cleared when the temperature goes missing.
    for (const Case& c : {Case{70, std::nullopt}, Case{75, std::nullopt}, Case{75.1, amber}, Case{85, amber},
                          Case{85.01, red}, Case{std::nullopt, std::nullopt}}) {
        Json j = full();
        if (c.temp)
            j["temp_c"] = *c.temp;
        else
            j.erase("temp_c");
        tab.sync(samples({j}));
        auto* t = card(&tab, "temperatureCard");
        EXPECT_EQ(t->headlineColor(), c.accent) << c.temp.value_or(-1);
        EXPECT_EQ(findNamed<QLabel>(t, "chartCardCaption")->text(),
                  c.temp ? QString::fromUtf8("amber above 75 \u00B0C, red above 85 \u00B0C")
                         : "This board does not report a temperature");
    }
    // The last case of the loop had no temperature, so the headline must be the dash by now.
    EXPECT_EQ(card(&tab, "temperatureCard")->headline(), dash);
}

TEST(PerformanceTab, FpgaCardStates) {
    PerformanceTab tab;
    Json none = full();
    none.erase("fpga");
    tab.sync(samples({none}));
    // Without an fpga object the headline is a word and the caption and chart are hidden. An fpga
    // object that holds no load figure gives a dash instead, as the next case shows.
    EXPECT_EQ(card(&tab, "fpgaCard")->headline(), "Unavailable");
    EXPECT_FALSE(findNamed<Banner>(&tab, "fpgaBanner")->isHidden());
    EXPECT_EQ(findNamed<Banner>(&tab, "fpgaBanner")->text(), "This board firmware doesn't report FPGA load yet");
    EXPECT_TRUE(findNamed<QLabel>(card(&tab, "fpgaCard"), "chartCardCaption")->isHidden());
    EXPECT_TRUE(findNamed<PerfChart>(&tab, "fpgaLoadChart")->isHidden());

    // Present but with only a temperature: "–", the banner, and only that caption line.
    Json bare = full();
    bare["fpga"] = Json{{"xadc_temp_c", 50.0}};
    tab.sync(samples({bare}));
    auto* fpga = card(&tab, "fpgaCard");
    EXPECT_EQ(fpga->headline(), dash);
    EXPECT_FALSE(findNamed<Banner>(&tab, "fpgaBanner")->isHidden());
    EXPECT_EQ(findNamed<QLabel>(fpga, "chartCardCaption")->text(), QString::fromUtf8("XADC 50.0 \u00B0C"));
    EXPECT_TRUE(findNamed<QLabel>(fpga, "fpgaDmaLine")->isHidden());
    EXPECT_TRUE(findNamed<QLabel>(fpga, "fpgaFlowLine")->isHidden());

    // DMA busy standing in for the load.
    Json dma = full();
    // No load_pct here, so the larger of the two DMA figures, 35 and not 20, becomes the headline.
    // There is no underflow counter either, so that rate stays a dash beside a known overflow
    // rate.
    dma["fpga"] = Json{{"dma_tx_busy_pct", 20.0}, {"dma_rx_busy_pct", 35.0}, {"overflows", 5}};
    // A copy, so that only the time and the overflow counter differ: 7 - 5 = 2 overflows over 1 s
    // gives 2.00 per second.
    Json dma2 = dma;
    dma2["t_ms"] = 1001000;
    dma2["fpga"]["overflows"] = 7;
    tab.sync(samples({dma, dma2}));
    EXPECT_EQ(fpga->headline(), "35.0 %");
    EXPECT_EQ(seriesLabels(&tab, "fpgaLoadChart"), std::vector<QString>{"DMA busy"});
    EXPECT_EQ(findNamed<QLabel>(fpga, "chartCardCaption")->text(), "DMA busy (proxy for PL load)");
    auto* flow = findNamed<QLabel>(fpga, "fpgaFlowLine");
    EXPECT_EQ(flow->text(), QString::fromUtf8("2.00 overflows/s / \u2013 underflows/s"));
    // One rate above zero is enough for the alarm, even though the other is unknown.
    EXPECT_TRUE(flow->property("alarm").toBool());
}

TEST(PerformanceTab, CoresAndNetworkCardsFollowTheShownSamples) {
    PerformanceTab tab;
    Json noCores = full();
    // The per-core lines need the cores list and vanish with it, while the caption can still take
    // its core count from ncores.
    noCores["cpu"].erase("cores");
    noCores["cpu"]["ncores"] = 4;
    tab.sync(samples({noCores}));
    EXPECT_EQ(seriesLabels(&tab, "cpuCardChart"), (std::vector<QString>{"user", "system", "irq", "total"}));
    EXPECT_TRUE(
        findNamed<QLabel>(card(&tab, "cpuCard"), "chartCardCaption")->text().contains(QString::fromUtf8("4 cores")));

    // eth0 first whatever the others are called; the rest by character code.
    Json many = full();
    // Traffic in one direction is enough for a card: wlan0 only receives and Z9 only sends. "dead"
    // reports a rate of 0.0 and gets none. Z9 comes before wlan0 because capital letters have
    // lower character codes than small ones.
    many["net"] = Json::array({Json{{"iface", "wlan0"}, {"rx_mbps", 1.0}}, Json{{"iface", "Z9"}, {"tx_mbps", 2.0}},
                               Json{{"iface", "eth0"}, {"rx_mbps", 0.5}}, Json{{"iface", "dead"}, {"rx_mbps", 0.0}}});
    tab.sync(samples({many}));
    EXPECT_EQ(gridTitles(card(&tab, "cpuCard")), (std::vector<QString>{"ARM CPU", "FPGA (PL)", "Memory", "Network eth0",
                                                                       "Network Z9", "Network wlan0", "Temperature"}));
    EXPECT_EQ(PerformanceTab::networkNames(samples({many})), (std::vector<std::string>{"eth0", "Z9", "wlan0"}));

    // Traffic that has left the shown samples takes its card with it.
    Json quiet = full(1002000);
    // The new list holds just this one sample, so nothing in it mentions Z9 or wlan0 any more.
    quiet["net"] = Json::array({Json{{"iface", "eth0"}, {"rx_mbps", 0.5}}});
    tab.sync(samples({quiet}));
    EXPECT_EQ(gridTitles(card(&tab, "cpuCard")),
              (std::vector<QString>{"ARM CPU", "FPGA (PL)", "Memory", "Network eth0", "Temperature"}));
}

TEST(PipelineTab, SectionsChipsAndBanner) {
    PipelineTab tab;
    tab.sync({});
    EXPECT_EQ(tab.emptyText(), QString::fromUtf8("Waiting for data from the board\u2026"));
    Json neither = full();
    neither.erase("rx");
    neither.erase("tx");
    tab.sync(samples({neither}));
    // The tab tells two empty states apart: no sample at all means waiting, while a sample without
    // rx and tx means that the board has nothing to show here.
    EXPECT_EQ(tab.emptyText(), "The board reports no receiver or transmitter data.");

    // Only the newest sample decides which sections show.
    Json txOnly = full(1001000);
    txOnly.erase("rx");
    // The older sample still has rx, yet the receiver section must be hidden.
    tab.sync(samples({full(1000000), txOnly}));
    EXPECT_FALSE(tab.showsEmpty());
    EXPECT_TRUE(findNamed<QWidget>(&tab, "receiverSection")->isHidden());
    EXPECT_FALSE(findNamed<QWidget>(&tab, "transmitterSection")->isHidden());

    tab.sync(samples({full()}));
    auto* rx = findNamed<QWidget>(&tab, "receiverSection");
    auto* rxTitle = findNamed<SectionTitle>(rx, "sectionTitle");
    EXPECT_EQ(rxTitle->chip()->text(), "TS locked");
    // A value the sample lacks keeps its label and shows a dash, so the parts of the line stay in
    // the same order.
    EXPECT_EQ(rxTitle->detail(),
              QString::fromUtf8("437.000 MHz  \u00B7  BW \u2013 MHz  \u00B7  FEC \u2013  \u00B7  port \u2013  \u00B7  "
                                "gain \u2013  \u00B7  RSSI \u2013"));
    auto* txTitle = findNamed<SectionTitle>(findNamed<QWidget>(&tab, "transmitterSection"), "sectionTitle");
    EXPECT_EQ(txTitle->chip()->text(), "ON AIR");
    EXPECT_EQ(txTitle->detail(),
              QString::fromUtf8("435.250 MHz  \u00B7  mux \u2013 Mbit/s  \u00B7  sample rate 6.857 MHz"));

    struct RateCase {
        bool onAir;
        double fs;
        bool banner;
    };
    // On air, 6.86 is 0.003 MHz off 6.857 and already brings up the banner. The same rate off air
    // does not, and neither does the right rate on air.
    for (const RateCase c : {RateCase{true, 6.857, false}, {true, 6.86, true}, {false, 6.86, false}}) {
        Json j = full();
        j["tx"]["on_air"] = c.onAir;
        j["tx"]["armed"] = false;
        j["tx"]["hw_fs_mhz"] = c.fs;
        tab.sync(samples({j}));
        auto* banner = findNamed<Banner>(&tab, "sampleRateBanner");
        EXPECT_EQ(!banner->isHidden(), c.banner) << c.onAir << " " << c.fs;
        if (c.banner) {
            EXPECT_EQ(banner->text(), "The AD9363 sample rate is 6.860 MHz on air; it should be 6.857 MHz.");
        }
        EXPECT_EQ(txTitle->chip()->text(), c.onAir ? "ON AIR" : "Off air");
    }

    Json stale = full();
    stale["rx"]["stale"] = true;
    tab.sync(samples({stale}));
    EXPECT_EQ(rxTitle->chip()->text(), "receiver not updating");
    EXPECT_TRUE(rx->property("greyed").toBool());
    const QColor snr = findNamed<PerfChart>(rx, "snrCardChart")->data().series[0].color;
    // Equal red, green and blue mean that the series colour has been turned grey, whatever its
    // brightness.
    EXPECT_EQ(snr.red(), snr.green());
    EXPECT_EQ(snr.green(), snr.blue());
    // The grey is the Rec. 709 weighted sum of the channels, used for all three. For 0x66, 0xBB,
    // 0x6A that is 21.7 + 133.7 + 7.7, or about 163 of 255.
    EXPECT_EQ(greyOf(QColor(0x66, 0xBB, 0x6A)),
              QColor::fromRgbF(0.2126f * 0x66 / 255 + 0.7152f * 0xBB / 255 + 0.0722f * 0x6A / 255,
                               0.2126f * 0x66 / 255 + 0.7152f * 0xBB / 255 + 0.0722f * 0x6A / 255,
                               0.2126f * 0x66 / 255 + 0.7152f * 0xBB / 255 + 0.0722f * 0x6A / 255));
    // Stale receiver data greys only its own section; the transmitter's figures are still current.
    EXPECT_FALSE(findNamed<QWidget>(&tab, "transmitterSection")->property("greyed").toBool());
}

TEST(PipelineTab, RatesQueueAndPayload) {
    PipelineTab tab;
    // One sample: every rate is absent.
    tab.sync(samples({full()}));
    // A rate is a difference between samples, so with one sample it is unknown. The drops card
    // says so in words, and the other rate cards show dashes.
    EXPECT_EQ(card(&tab, "dropsCard")->headline(), "Counters unavailable");
    EXPECT_EQ(card(&tab, "stallsCard")->headline(), dash);
    EXPECT_EQ(card(&tab, "packetsCard")->headline(), dash);
    EXPECT_EQ(card(&tab, "packetErrorsCard")->headline(), QString::fromUtf8("\u2013 bad/s  \u00B7  \u2013 fixes/s"));
    // This card and the next three show levels, which one sample is enough to give.
    EXPECT_EQ(card(&tab, "queueCard")->headline(), "4.7 %");
    EXPECT_EQ(card(&tab, "berCard")->headline(), "1.2e-4");
    EXPECT_EQ(card(&tab, "payloadCard")->headline(), "83.0 %");
    EXPECT_EQ(card(&tab, "inputCard")->headline(), QString::fromUtf8("2.00 in  \u00B7  0.40 null Mbit/s"));

    // Two samples, with the underrun counter going down (a board restart): rate 0, never negative.
    Json a = full(1000000), b = full(1002000);
    a["tx"]["underruns"] = 9;
    // The counter falls from 9 to 2. A plain difference would give -3.5 per second, but the
    // caption below must show 0/s.
    b["tx"]["underruns"] = 2;
    b["tx"]["ring_drops"] = 4;  // grew by 4 in 2 s
    // With a capacity of 0 there is no percentage to work out, so the headline is a dash, while
    // the caption still shows the raw "12 of 0".
    b["rx"]["pipe_cap"] = 0;
    // Exactly 100 gets no accent; the 100.5 further down turns amber.
    b["tx"]["payload_pct"] = 100;
    tab.sync(samples({a, b}));
    EXPECT_EQ(card(&tab, "dropsCard")->headline(), "problems in the last 2 min");
    EXPECT_EQ(
        findNamed<QLabel>(card(&tab, "dropsCard"), "chartCardCaption")->text(),
        QString::fromUtf8("ring drops 2/s  \u00B7  catch-up drops 0/s  \u00B7  underruns 0/s  \u00B7  clips 0/s"));
    EXPECT_EQ(card(&tab, "queueCard")->headline(), dash);
    EXPECT_EQ(findNamed<QLabel>(card(&tab, "queueCard"), "chartCardCaption")->text(), "12 of 0 (peak 40)");
    EXPECT_EQ(card(&tab, "payloadCard")->headlineColor(), std::nullopt);
    // The packet counter grew by 2000 between the two samples, which are 2 s apart.
    EXPECT_EQ(card(&tab, "packetsCard")->headline(), "1000 /s");
    EXPECT_EQ(card(&tab, "packetErrorsCard")->headlineColor(), QColor(0xEF, 0x53, 0x50));

    // The ring drops no longer grow. The underrun counter still falls from 9 to 2, but that counts
    // as 0, so the card can say "all 0".
    b["tx"]["ring_drops"] = 0;
    b["tx"]["payload_pct"] = 100.5;
    tab.sync(samples({a, b}));
    EXPECT_EQ(card(&tab, "dropsCard")->headline(), "all 0");
    EXPECT_EQ(card(&tab, "payloadCard")->headlineColor(), QColor(0xFF, 0xB3, 0x00));
    // A missing payload figure reads as "idle" and not as a dash.
    b["tx"].erase("payload_pct");
    tab.sync(samples({a, b}));
    EXPECT_EQ(card(&tab, "payloadCard")->headline(), "idle");
}

TEST(ProcessSort, StableByEveryColumnWithAbsentKeysAsMinusOne) {
    auto proc = [](std::string name, OptReal cpu, OptReal rss, OptInt threads, OptInt count) {
        BoardProcess p;
        p.name = std::move(name);
        p.cpuPct = cpu;
        p.rssKb = rss;
        p.threads = threads;
        p.count = count;
        return p;
    };
    // The values are chosen to give ties: b and A share a CPU load, A and a share a memory size,
    // and A and a differ only in case. Some values are absent, so each numeric column also has a
    // row that counts as -1.
    const std::vector<BoardProcess> list{proc("b", 5, std::nullopt, 2, 1), proc("A", 5, 100, std::nullopt, 1),
                                         proc("c", std::nullopt, 50, 2, std::nullopt), proc("a", 7, 100, 1, 3)};
    auto names = [](const std::vector<BoardProcess>& v) {
        std::string s;
        for (const auto& p : v) s += p.name;
        return s;
    };
    struct Case {
        int column;
        bool ascending;
        std::string order;
    };
    // Ties keep the list's order in both directions, so descending is not ascending reversed: by
    // CPU, b stays before A either way. Names compare without regard to case, which makes A and a
    // a tie as well: "Aabc" upwards, "cbAa" downwards. The unknown columns 9 and -1 give the same
    // orders as the CPU column, 1.
    for (const Case& c : {Case{1, false, "abAc"}, Case{1, true, "cbAa"}, Case{2, true, "bcAa"}, Case{2, false, "Aacb"},
                          Case{0, true, "Aabc"}, Case{0, false, "cbAa"}, Case{3, false, "bcaA"}, Case{4, false, "abAc"},
                          Case{9, false, "abAc"}, Case{-1, true, "cbAa"}}) {
        EXPECT_EQ(names(sortedProcesses(list, c.column, c.ascending)), c.order) << c.column << " " << c.ascending;
    }
}

TEST(ProcessesTab, PartsTilesAndBlockRates) {
    ProcessesTab tab;
    // The second and third arguments are the sort column and whether it ascends. The header's sort
    // arrow must agree with them, which is checked further down.
    tab.sync({}, 1, false);
    EXPECT_TRUE(tab.showsEmpty());
    EXPECT_EQ(tab.emptyText(), "The board reports no processes.");

    Json noFpga = full();
    noFpga.erase("fpga");
    noFpga["procs"].push_back(Json{{"name", "idle"}});  // no count: counts 1; no threads: adds none
    tab.sync(samples({noFpga}), 1, false);
    EXPECT_FALSE(tab.showsEmpty());
    EXPECT_FALSE(findNamed<QLabel>(&tab, "noFpga")->isHidden());
    EXPECT_TRUE(findNamed<QWidget>(&tab, "fpgaPart")->isHidden());
    QTableWidget* t = tab.processTable();
    ASSERT_EQ(t->rowCount(), 3);
    EXPECT_EQ(t->item(0, 0)->text(), "dvbt_tx");
    EXPECT_EQ(t->item(0, 2)->text(), "20.0");
    // idle reports no CPU load, which sorts as -1, so it comes last in descending order although
    // its cell shows a dash.
    EXPECT_EQ(t->item(2, 0)->text(), "idle");
    EXPECT_EQ(t->item(2, 1)->text(), dash);
    EXPECT_EQ(t->horizontalHeader()->sortIndicatorSection(), 1);
    EXPECT_EQ(t->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    std::vector<QString> tiles;
    for (auto* tile : findNamed<QWidget>(&tab, "armSummary")->findChildren<SummaryTile*>())
        tiles.push_back(tile->label() + "=" + tile->value());
    // idle adds 1 to the processes and nothing to the threads, so the sample's own two rows make
    // up 4 processes and all 8 threads.
    EXPECT_EQ(tiles, (std::vector<QString>{"Memory in use=240 MB", "Available=256 MB", "Total memory=496 MB",
                                           "CPU=30.0 %", "Processes=5", "Threads=8", "Up time=1:02:05"}));

    // Counts a board reports near the int64 limit add up to the limit, never to a wrapped negative total.
    Json huge = full();
    // The first row alone is already at the int64 limit, so adding the 5 and the 7 of the second
    // has to stop there.
    huge["procs"] = Json::array({Json{{"name", "a"},
                                      {"count", std::numeric_limits<std::int64_t>::max()},
                                      {"threads", std::numeric_limits<std::int64_t>::max()}},
                                 Json{{"name", "b"}, {"count", 5}, {"threads", 7}}});
    tab.sync(samples({huge}), 1, false);
    // Keyed by label, so this check does not depend on the order of the tiles.
    std::map<QString, QString> totals;
    for (auto* tile : findNamed<QWidget>(&tab, "armSummary")->findChildren<SummaryTile*>())
        totals[tile->label()] = tile->value();
    EXPECT_EQ(totals["Processes"], "9223372036854775807");
    EXPECT_EQ(totals["Threads"], "9223372036854775807");

    // fpga with no processes: the line in place of the table, and the whole FPGA part.
    Json noProcs = full();
    noProcs["procs"] = Json::array();
    tab.sync(samples({noProcs}), 1, false);
    EXPECT_FALSE(findNamed<QLabel>(&tab, "noProcesses")->isHidden());
    // t was fetched several syncs ago; the tab hides and reuses the same table and does not build
    // a new one.
    EXPECT_TRUE(t->isHidden());
    EXPECT_FALSE(findNamed<QWidget>(&tab, "fpgaPart")->isHidden());

    // Blocks: a counter that grew, one that went down, and one sample only.
    Json a = full(1000000), b = full(1002000);
    a["fpga"]["blocks"] = Json::array({Json{{"name", "fir"}, {"errors", 10}}, Json{{"name", "dma"}, {"errors", 9}}});
    b["fpga"]["blocks"] =
        Json::array({Json{{"name", "fir"}, {"errors", 14}, {"busy_pct", 150.4}}, Json{{"name", "dma"}, {"errors", 3}}});
    // With b alone there is no earlier counter to compare with, so the error rate is a dash.
    tab.sync(samples({b}), 1, false);
    QTableWidget* blocks = tab.blockTable();
    // Two blocks and a closing row for the whole PL.
    ASSERT_EQ(blocks->rowCount(), 3);
    EXPECT_EQ(blocks->item(0, 4)->text(), dash);
    tab.sync(samples({a, b}), 1, false);
    // fir's errors grew from 10 to 14 in 2 s, which is 2 per second, and a rate above zero is set
    // in bold.
    EXPECT_EQ(blocks->item(0, 4)->text(), "2");
    EXPECT_TRUE(blocks->item(0, 4)->font().bold());
    // 150.4 is not cut down to 100, and from a hundred on the decimals are dropped.
    EXPECT_EQ(blocks->item(0, 1)->text(), "150");
    // dma's counter fell from 9 to 3, which counts as 0 and is not bold.
    EXPECT_EQ(blocks->item(1, 4)->text(), "0");
    EXPECT_FALSE(blocks->item(1, 4)->font().bold());
    EXPECT_EQ(blocks->item(2, 0)->text(), "Whole PL");
    EXPECT_EQ(blocks->item(2, 1)->text(), "41.5");
    EXPECT_EQ(blocks->item(2, 5)->text(), "50.0");
    EXPECT_EQ(findNamed<QLabel>(&tab, "fpgaFooter")->text(),
              QString::fromUtf8("XADC 52.5 \u00B0C   \u00B7   VCCINT 1.000 V   \u00B7   VCCAUX 1.800 V   \u00B7   "
                                "LUT/FF/BRAM/DSP are the bitstream's static resource use, not runtime load."));
}

TEST(ProcessesTab, ResourceTilesByPart) {
    ProcessesTab tab;
    // Reads the tiles afresh on each call, so it can be used after every sync. Hidden tiles are
    // skipped, since they do not count as shown.
    auto tiles = [&tab] {
        std::vector<QString> out;
        for (auto* tile : findNamed<QWidget>(&tab, "fpgaSummary")->findChildren<SummaryTile*>()) {
            if (!tile->isHidden()) out.push_back(tile->label() + "=" + tile->value());
        }
        return out;
    };
    Json unknown = full();
    // No totals are known for this part, so the tiles stay in percent, and the available share is
    // 100 - 50.0.
    unknown["fpga"]["part"] = "xc7a35t-1";
    tab.sync(samples({unknown}), 1, false);
    EXPECT_EQ(tiles(), (std::vector<QString>{"LUTs in use=50.0 %", "LUTs available=50.0 %", "Flip-flops=25.0 %",
                                             "Block RAM (36 Kb)=40.0 %", "DSP slices=10.0 %", "Load=41.5 %"}));
    EXPECT_EQ(findNamed<QLabel>(&tab, "fpgaNote")->text(),
              "The firmware does not report the FPGA part or resource totals, so usage is shown in percent.");

    Json known = full();
    // The part is recognised in spite of the speed and package suffix, and the note shows the text
    // as the board sent it.
    known["fpga"]["part"] = "XC7Z020-1CLG400";
    // With 53,200 LUTs, 23.2049 % is 12,345.007, shown as 12,345, which leaves 40,855 available.
    // The flip-flops are 10 % of 106,400, or 10,640.
    known["fpga"]["util"] = Json{{"lut_pct", 23.2049}, {"ff_pct", 10.0}, {"bram_pct", 50.0}, {"dsp_pct", 5.0}};
    // Without a load figure the last tile falls back to the DMA load and changes its label to say
    // so.
    known["fpga"].erase("load_pct");
    tab.sync(samples({known}), 1, false);
    const auto t = tiles();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], "LUTs in use=12,345 / 53,200");
    EXPECT_EQ(t[1], "LUTs available=40,855");
    EXPECT_EQ(t[2], "Flip-flops (10.0 %)=10,640 / 106,400");
    EXPECT_EQ(t[5], "DMA busy (load proxy)=20.0 %");
    EXPECT_EQ(findNamed<QLabel>(&tab, "fpgaNote")->text(), "Device XC7Z020-1CLG400");

    Json noUtil = full();
    noUtil["fpga"].erase("util");
    tab.sync(samples({noUtil}), 1, false);
    // Without utilisation figures the resource tiles are hidden and only the load remains.
    EXPECT_EQ(tiles(), std::vector<QString>{"Load=41.5 %"});
}
