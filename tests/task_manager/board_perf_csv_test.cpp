// The CSV text of the performance history, byte for byte.
#include "task_manager/board_perf_csv.h"

#include <gtest/gtest.h>

using namespace telvor;

namespace {

// Runs small JSON samples through boardPerfCsv and compares the text it returns: the order of the
// header, the form of each value and the match between cells and columns. Tests either compare the
// whole text or cut it with lines() and cells() and look a cell up through column(), so they need
// no fixed positions. Those two helpers split at every newline and comma and know nothing of
// quotes. Tests whose interface names need quoting therefore search the raw text instead.
const std::string kFixedHead = "t_ms,cpu_total_pct,cpu_user_pct,cpu_sys_pct,cpu_irq_pct,cpu_iowait_pct";
// The header is kept in three pieces because the core columns go in before this one and the
// interface columns right after it.
const std::string kMiddle = ",load1,load5,load15,mem_used_pct,mem_available_kb,temp_c";
const std::string kTail =
    ",rx_ts_locked,rx_snr_db,rx_pre_vit_ber,rx_ts_mbps,rx_pipe_used,rx_ok_pkts,rx_bad_pkts,rx_rs_fixes"
    ",tx_on_air,tx_in_mbps,tx_null_mbps,tx_payload_pct,tx_ingest_backlog_ms,tx_ring_drops,tx_catchup_drops"
    ",tx_underruns,tx_clip_count,tx_hw_fs_mhz"
    ",fpga_load_pct,fpga_dma_tx_mbps,fpga_dma_rx_mbps,fpga_dma_tx_busy_pct,fpga_dma_rx_busy_pct"
    ",fpga_tx_fifo_pct,fpga_rx_fifo_pct,fpga_overflows,fpga_underflows,fpga_xadc_temp_c,fpga_vccint_v"
    ",fpga_vccaux_v,fpga_util_lut_pct,fpga_util_ff_pct,fpga_util_bram_pct,fpga_util_dsp_pct\n";

// The text must be valid JSON, since the result of parseJson is dereferenced without a check.
SamplePtr sample(const std::string& json) { return BoardPerfSample::tryParse(*parseJson(json)); }

// Returns the lines without their newlines. After the loop `start` equals the size only when the
// text ends in a newline: "a\nb\n" gives two lines and a start of 4. An unended rest is reported
// but not returned.
std::vector<std::string> lines(const std::string& csv) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        if (csv[i] == '\n') {
            out.push_back(csv.substr(start, i - start));
            start = i + 1;
        }
    }
    EXPECT_EQ(start, csv.size()) << "the last line is not ended";
    return out;
}

// Starts with one empty cell and opens another at each comma, so empty cells at the end are kept:
// "2,," gives "2" and two empty ones.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::size_t column(const std::string& header, const std::string& name) {
    const auto names = cells(header);
    const auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

TEST(BoardPerfCsv, AnEmptyListIsTheHeaderAlone) { EXPECT_EQ(boardPerfCsv({}), kFixedHead + kMiddle + kTail); }

TEST(BoardPerfCsv, AFullSampleLineByteForByte) {
    // The values are chosen for their form. Whole numbers in measured fields gain ".0" (12 becomes
    // 12.0), while t_ms and the counters stay bare (-5, 1000). Tiny and huge values use an
    // exponent, booleans become 1 or 0, and the null core still gets a column but leaves its cell
    // empty ("1.0,,").
    const auto s =
        sample(R"({"t_ms":-5,"cpu":{"total_pct":12,"user_pct":6.5,"sys_pct":0.1,"irq_pct":0,"iowait_pct":1e-7,
        "cores":[1,null],"load1":0.42,"load5":0.37,"load15":0.3},"mem":{"used_pct":48.4,"available_kb":524288},"temp_c":48,
        "net":[{"iface":"eth0","rx_mbps":1.5,"tx_mbps":0.25}],
        "rx":{"ts_locked":true,"snr_est_db":18.5,"pre_vit_ber":0.00000012,"ts_mbps":2.1,"pipe_used":12,"ok_pkts":1000,
              "bad_pkts":-2,"rs_fixes":3},
        "tx":{"on_air":false,"in_mbps":2,"null_mbps":0.4,"payload_pct":83,"ingest_backlog_ms":120,"ring_drops":0,
              "catchup_drops":1,"underruns":2,"clip_count":3,"hw_fs_mhz":6.857},
        "fpga":{"load_pct":41.5,"dma_tx_mbps":12.5,"dma_rx_mbps":3.25,"dma_tx_busy_pct":20,"dma_rx_busy_pct":5,
                "tx_fifo_pct":12,"rx_fifo_pct":3,"overflows":7,"underflows":0,"xadc_temp_c":52.5,"vccint_v":1,
                "vccaux_v":1.8,"util":{"lut_pct":50,"ff_pct":25,"bram_pct":40,"dsp_pct":1e21}}})");
    const std::string expected = kFixedHead + ",cpu_core0_pct,cpu_core1_pct" + kMiddle + ",eth0_rx_mbps,eth0_tx_mbps" +
                                 kTail +
                                 "-5,12.0,6.5,0.1,0.0,1e-7,1.0,,0.42,0.37,0.3,48.4,524288.0,48.0,1.5,0.25,"
                                 "1,18.5,1.2e-7,2.1,12.0,1000,-2,3,"
                                 "0,2.0,0.4,83.0,120.0,0,1,2,3,6.857,"
                                 "41.5,12.5,3.25,20.0,5.0,12.0,3.0,7,0,52.5,1.0,1.8,50.0,25.0,40.0,1e+21\n";
    EXPECT_EQ(boardPerfCsv({s}), expected);
}

TEST(BoardPerfCsv, CoreAndInterfaceColumnsComeFromAllSamples) {
    // Core columns follow the longest list, here four, though the first sample has two. Interfaces
    // appear in the order they are first met: eth0, then usb0, then "?" for the entry without a
    // name.
    const SampleList list{
        sample(R"({"t_ms":1,"cpu":{"cores":[1,2]},"net":[{"iface":"eth0","rx_mbps":1}]})"),
        sample(
            R"({"t_ms":2,"cpu":{"cores":[1,2,3,4]},"net":[{"iface":"eth0"},{"iface":"usb0","tx_mbps":0.000012},{"iface":"eth0","rx_mbps":9}]})"),
        sample(R"({"t_ms":3,"net":[{"rx_mbps":4}]})"),
    };
    const auto l = lines(boardPerfCsv(list));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], kFixedHead + ",cpu_core0_pct,cpu_core1_pct,cpu_core2_pct,cpu_core3_pct" + kMiddle +
                        ",eth0_rx_mbps,eth0_tx_mbps,usb0_rx_mbps,usb0_tx_mbps,?_rx_mbps,?_tx_mbps" +
                        kTail.substr(0, kTail.size() - 1));
    const auto width = cells(l[0]).size();
    // A sample with fewer cores or interfaces must still fill its line with empty cells, or the
    // later values would slide under the wrong headers.
    for (std::size_t i = 1; i < l.size(); ++i) EXPECT_EQ(cells(l[i]).size(), width) << l[i];
    const auto first = cells(l[1]);
    EXPECT_EQ(first[column(l[0], "cpu_core1_pct")], "2.0");
    EXPECT_EQ(first[column(l[0], "cpu_core2_pct")], "");
    EXPECT_EQ(first[column(l[0], "cpu_core3_pct")], "");
    EXPECT_EQ(first[column(l[0], "eth0_rx_mbps")], "1.0");
    EXPECT_EQ(first[column(l[0], "usb0_tx_mbps")], "");
    const auto second = cells(l[2]);
    EXPECT_EQ(second[column(l[0], "eth0_rx_mbps")], "");  // the first entry of that name counts
    EXPECT_EQ(second[column(l[0], "usb0_tx_mbps")], "0.000012");
    EXPECT_EQ(cells(l[3])[column(l[0], "?_rx_mbps")], "4.0");
}

TEST(BoardPerfCsv, BooleansAndEmptyRecords) {
    // Tells a false value, which prints 0, from a missing one, which prints nothing. An empty
    // object gives the same empty cells as an absent one.
    const SampleList list{sample(R"({"t_ms":1,"tx":{"on_air":false},"rx":{}})"), sample(R"({"t_ms":2})"),
                          sample(R"({"t_ms":3,"fpga":{}})")};
    const auto l = lines(boardPerfCsv(list));
    EXPECT_EQ(cells(l[1])[column(l[0], "tx_on_air")], "0");
    EXPECT_EQ(cells(l[1])[column(l[0], "rx_ts_locked")], "");
    EXPECT_EQ(cells(l[2])[column(l[0], "tx_on_air")], "");
    EXPECT_EQ(cells(l[3])[column(l[0], "fpga_util_lut_pct")], "");
    EXPECT_EQ(l[2], "2" + std::string(cells(l[0]).size() - 1, ','));
}

TEST(BoardPerfCsv, AnInterfaceNameCannotShiftTheColumns) {
    const auto s = sample(R"({"t_ms":1,"net":[{"iface":"a,b\"c\nd","rx_mbps":1,"tx_mbps":2}]})");
    const std::string csv = boardPerfCsv({s});
    // The suffix goes inside the quotes and the inner quote is doubled. The name's newline stays
    // in the header, which is why lines() is no use here.
    EXPECT_NE(csv.find(",\"a,b\"\"c\nd_rx_mbps\",\"a,b\"\"c\nd_tx_mbps\","), std::string::npos) << csv;
    // Searching back from size - 2 skips the final newline and finds the one just before the data
    // line.
    const auto dataLine = csv.substr(csv.rfind('\n', csv.size() - 2) + 1);
    // Without cores, 11 empty cells lie between t_ms and the first interface (5 of the CPU, 6 of
    // kMiddle), which makes 12 commas. Finding the text at position 0 is a starts-with check.
    EXPECT_EQ(dataLine.rfind("1" + std::string(12, ',') + "1.0,2.0,", 0), 0u) << dataLine;
}

TEST(BoardPerfCsv, AnInterfaceNameIsNeverAFormula) {
    struct Case {
        const char* iface;
        const char* rxHeader;
    };
    // A leading =, +, -, @, tab or carriage return gets an apostrophe, which spreadsheets read as
    // a mark for text. Quotes come on top only where the name needs them, and then enclose the
    // apostrophe too. The last two names carry such a character further in and stay as they are.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")_rx_mbps\""},
        {"+1", "'+1_rx_mbps"},
        {"-2+3", "'-2+3_rx_mbps"},
        {"@SUM(A1)", "'@SUM(A1)_rx_mbps"},
        {"=1,2", "\"'=1,2_rx_mbps\""},
        {"\tcmd", "'\tcmd_rx_mbps"},
        {"\r=1", "\"'\r=1_rx_mbps\""},
        {"eth0=", "eth0=_rx_mbps"},
        {"e-1", "e-1_rx_mbps"},
    };
    for (const auto& c : cases) {
        const Json net = Json::array({Json{{"iface", c.iface}, {"rx_mbps", 1.5}, {"tx_mbps", 2}}});
        const auto s = sample(dumpJson(Json{{"t_ms", -5}, {"net", net}}));
        const std::string csv = boardPerfCsv({s});
        // The commas on both sides make this a match of the whole cell, so an apostrophe added to
        // "eth0=" would fail too.
        EXPECT_NE(csv.find("," + std::string(c.rxHeader) + ","), std::string::npos) << c.iface << "\n" << csv;
        // Numbers stay numbers, a minus sign included.
        EXPECT_NE(csv.find("\n-5,"), std::string::npos) << c.iface << "\n" << csv;
        EXPECT_NE(csv.find(",1.5,2.0,"), std::string::npos) << c.iface << "\n" << csv;
    }
}
