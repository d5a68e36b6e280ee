// The lenient reading of the board's performance JSON and the values derived from it.
#include "task_manager/board_perf.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>

using namespace telvor;

namespace {

// Goes through the throwing reader, so a text without a usable time raises FormatError here, while
// sampleAt goes through tryParse and gets a null pointer instead. The result of parseJson is
// dereferenced straight away, so the text has to be valid JSON.
BoardPerfSample parse(const std::string& text) { return BoardPerfSample::fromJson(*parseJson(text)); }

// Leaving out drops leaves out the whole tx object, so the counter is absent rather than 0.
// Leaving out interval likewise omits the key, which makes the rate code use its own fallback.
SamplePtr sampleAt(std::int64_t t, std::optional<std::int64_t> drops,
                   std::optional<std::int64_t> interval = std::nullopt) {
    Json j{{"t_ms", t}};
    if (interval) j["interval_ms"] = *interval;
    if (drops) j["tx"] = Json{{"ring_drops", *drops}};
    return BoardPerfSample::tryParse(j);
}

// The field reader handed to counterRate and counterRates. A sample without tx and a tx without
// the counter both read as nullopt, so the rate code has one kind of missing value to handle.
OptInt ringDrops(const BoardPerfSample& s) { return s.tx ? s.tx->ringDrops : std::nullopt; }

}  // namespace

TEST(BoardPerfSample, TimeIsRoundedAndASampleWithoutUsableTimeIsRefused) {
    // Halves round away from zero on both sides. Adding 0.5 and taking the floor would turn
    // -1234.5 into -1234, which the second line rules out.
    EXPECT_EQ(parse(R"({"t_ms":1234.5})").tMs, 1235);
    EXPECT_EQ(parse(R"({"t_ms":-1234.5})").tMs, -1235);
    // Times too large for a signed 64-bit integer stop at its maximum. 18446744073709551615 is
    // 2^64 - 1, which fits only the unsigned type; a plain cast to signed would make it -1.
    EXPECT_EQ(parse(R"({"t_ms":1e300})").tMs, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse(R"({"t_ms":18446744073709551615})").tMs, std::numeric_limits<std::int64_t>::max());
    for (const char* bad : {R"({"t_ms":"1234"})", R"({})", R"({"t_ms":null})", R"({"t_ms":true})"}) {
        try {
            parse(bad);
            // Reached only when parse did not throw; without it an accepted bad sample would pass
            // the loop unnoticed.
            ADD_FAILURE() << bad;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "Performance sample without t_ms.");
        }
        EXPECT_EQ(BoardPerfSample::tryParse(*parseJson(bad)), nullptr) << bad;
    }
    // The parser refuses 1e400, but a value built in memory can hold an infinity.
    EXPECT_EQ(BoardPerfSample::tryParse(Json{{"t_ms", std::numeric_limits<double>::infinity()}}), nullptr);
    // Only t_ms decides whether a sample is kept. The same infinity in another field makes just
    // that value absent.
    EXPECT_FALSE(
        BoardPerfSample::fromJson(Json{{"t_ms", 1}, {"temp_c", std::numeric_limits<double>::infinity()}}).tempC);
    EXPECT_EQ(BoardPerfSample::tryParse(Json::array({1})), nullptr);
    EXPECT_EQ(BoardPerfSample::tryParse(Json(5)), nullptr);
}

TEST(BoardPerfSample, MissingOrMalformedValuesAreAbsentAndListsKeepWhatTheyCan) {
    const auto s = parse(R"({"t_ms":1,"cpu":{"total_pct":"12","user_pct":null,"sys_pct":3,"cores":[10,"x",null,20]},
        "net":[{"iface":"eth0"},7,{}],"procs":[{"cpu_pct":150,"threads":2.5}],"mem":[],"temp_c":false})");
    EXPECT_FALSE(s.cpu.totalPct);
    EXPECT_FALSE(s.cpu.userPct);
    EXPECT_EQ(s.cpu.sysPct, 3.0);
    // Bad entries in cores keep their place as absent values, so the position in the list stays
    // the core's number: 20 is still at index 3.
    ASSERT_EQ(s.cpu.cores.size(), 4u);
    EXPECT_EQ(s.cpu.cores[0], 10.0);
    EXPECT_FALSE(s.cpu.cores[1]);
    EXPECT_FALSE(s.cpu.cores[2]);
    EXPECT_EQ(s.cpu.cores[3], 20.0);
    // In net, an entry that is no object is dropped, while an empty object stays with the name
    // "?". Three entries therefore give two.
    ASSERT_EQ(s.net.size(), 2u);
    EXPECT_EQ(s.net[0].iface, "eth0");
    EXPECT_EQ(s.net[1].iface, "?");
    EXPECT_FALSE(s.net[0].rxMbps);
    ASSERT_EQ(s.procs.size(), 1u);
    EXPECT_EQ(s.procs[0].name, "?");
    // Percentages above 100 are not clamped, and a fractional thread count is rounded: 2.5 gives
    // 3.
    EXPECT_EQ(s.procs[0].cpuPct, 150.0);
    EXPECT_EQ(s.procs[0].threads, 3);
    EXPECT_FALSE(s.mem.totalKb);
    EXPECT_FALSE(s.tempC);
    // Unlike cpu and mem, these sections are optional as a whole, so a reader has to test them
    // before reaching for a field.
    EXPECT_FALSE(s.fpga);
    EXPECT_FALSE(s.rx);
    EXPECT_FALSE(s.tx);
    EXPECT_TRUE(parse(R"({"t_ms":1,"cpu":{"cores":5}})").cpu.cores.empty());
    EXPECT_EQ(parse(R"({"t_ms":1,"net":{"iface":"eth0"}})").net.size(), 0u);
}

TEST(BoardPerfSample, CutOffsAndStrictBooleans) {
    struct Case {
        const char* json;
        std::function<bool(const BoardPerfSample&)> check;
    };
    // The values sit on both sides of each cut-off: -1 is no error rate but 0 is one, and -99 dB
    // is no reading but -98.9 is. Booleans take only true and false, so "true" and 1 are absent.
    // The checks dereference rx, tx or fpga, so the JSON of a row must contain the section its
    // check reads.
    const Case cases[] = {
        {R"({"t_ms":1,"rx":{"pre_vit_ber":-1}})", [](const auto& s) { return !s.rx->preVitBer; }},
        {R"({"t_ms":1,"rx":{"pre_vit_ber":0}})", [](const auto& s) { return s.rx->preVitBer == 0.0; }},
        {R"({"t_ms":1,"rx":{"snr_est_db":-99}})", [](const auto& s) { return !s.rx->snrEstDb; }},
        {R"({"t_ms":1,"rx":{"snr_est_db":-98.9}})", [](const auto& s) { return s.rx->snrEstDb == -98.9; }},
        {R"({"t_ms":1,"tx":{"payload_pct":-0.5}})", [](const auto& s) { return !s.tx->payloadPct; }},
        {R"({"t_ms":1,"tx":{"payload_pct":0}})", [](const auto& s) { return s.tx->payloadPct == 0.0; }},
        {R"({"t_ms":1,"tx":{"on_air":"true"}})", [](const auto& s) { return !s.tx->onAir; }},
        {R"({"t_ms":1,"rx":{"ts_locked":1}})", [](const auto& s) { return !s.rx->tsLocked && !s.rx->stale; }},
        {R"({"t_ms":1,"rx":{"ts_locked":false}})", [](const auto& s) { return s.rx->tsLocked == false; }},
        {R"({"t_ms":1,"rx":{"ok_pkts":1e30,"rf_port":1.5}})",
         [](const auto& s) { return s.rx->okPkts == std::numeric_limits<std::int64_t>::max() && s.rx->rfPort == 2; }},
        {R"({"t_ms":1,"rx":{"cpu":{"viterbi_pct":55}},"fpga":{"util":{"lut_pct":5},"part":7}})",
         [](const auto& s) { return s.rx->cpu->viterbiPct == 55.0 && s.fpga->util->lutPct == 5.0 && !s.fpga->part; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.check(parse(c.json))) << c.json;
}

TEST(BoardPerfSample, DerivedValues) {
    // The reported ncores goes before the length of the list, and the result is 1 when nothing
    // useful is known. Three listed cores with ncores 2 count as 2.
    EXPECT_EQ(parse(R"({"t_ms":1,"cpu":{"ncores":0}})").cpu.coreCount(), 1);
    EXPECT_EQ(parse(R"({"t_ms":1,"cpu":{"cores":[5]}})").cpu.coreCount(), 1);
    EXPECT_EQ(parse(R"({"t_ms":1})").cpu.coreCount(), 1);
    EXPECT_EQ(parse(R"({"t_ms":1,"cpu":{"cores":[5,6,7]}})").cpu.coreCount(), 3);
    EXPECT_EQ(parse(R"({"t_ms":1,"cpu":{"cores":[5,6,7],"ncores":2}})").cpu.coreCount(), 2);

    // Used memory is total minus available, 1000 - 250 = 750. With either one missing it stays
    // absent, not equal to the total.
    EXPECT_EQ(parse(R"({"t_ms":1,"mem":{"total_kb":1000,"available_kb":250}})").mem.usedKb(), 750.0);
    EXPECT_FALSE(parse(R"({"t_ms":1,"mem":{"total_kb":1000}})").mem.usedKb());

    // Needs a transmitter that is on air and a reported rate. The edge of the tolerance lies
    // between 6.8574, which passes, and 6.858, which does not.
    EXPECT_FALSE(parse(R"({"t_ms":1,"tx":{"on_air":false,"hw_fs_mhz":3}})").tx->wrongSampleRate());
    EXPECT_TRUE(parse(R"({"t_ms":1,"tx":{"on_air":true,"hw_fs_mhz":6.858}})").tx->wrongSampleRate());
    EXPECT_FALSE(parse(R"({"t_ms":1,"tx":{"on_air":true,"hw_fs_mhz":6.8574}})").tx->wrongSampleRate());
    EXPECT_FALSE(parse(R"({"t_ms":1,"tx":{"on_air":true}})").tx->wrongSampleRate());

    const auto s = parse(R"({"t_ms":1,"net":[{"iface":"eth0","rx_mbps":1},{"iface":"eth0","rx_mbps":2}]})");
    // With duplicate names the first entry wins, and names are compared with their case.
    ASSERT_NE(s.interface("eth0"), nullptr);
    EXPECT_EQ(s.interface("eth0")->rxMbps, 1.0);
    EXPECT_EQ(s.interface("ETH0"), nullptr);
}

TEST(BoardPerfSample, FpgaRowsAndResources) {
    const auto dma = parse(R"({"t_ms":1,"fpga":{"dma_tx_mbps":12,"underflows":4,"rx_fifo_pct":3,"overflows":2}})");
    const auto rows = dma.fpga->processRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "TX DMA \u2192 AD9363");
    EXPECT_EQ(rows[0].mbps, 12.0);
    EXPECT_EQ(rows[0].errors, 4);
    EXPECT_EQ(rows[1].name, "RX DMA \u2190 AD9363");
    EXPECT_EQ(rows[1].fifoPct, 3.0);
    EXPECT_EQ(rows[1].errors, 2);
    EXPECT_FALSE(rows[1].lutPct);
    EXPECT_EQ(parse(R"({"t_ms":1,"fpga":{"dma_tx_mbps":1}})").fpga->processRows().size(), 1u);
    // An error counter alone makes no row; the direction needs a reading of its own, such as the
    // DMA rate.
    EXPECT_TRUE(parse(R"({"t_ms":1,"fpga":{"overflows":1}})").fpga->processRows().empty());
    // Reported blocks replace the rows derived from the DMA values: two blocks plus dma_tx_mbps
    // give two rows, not three.
    const auto blocks = parse(R"({"t_ms":1,"fpga":{"dma_tx_mbps":1,"blocks":[{"name":"fft","errors":1},{}]}})");
    ASSERT_EQ(blocks.fpga->processRows().size(), 2u);
    EXPECT_EQ(blocks.fpga->processRows()[1].name, "?");

    const auto util =
        parse(R"({"t_ms":1,"fpga":{"util":{"lut_pct":50,"ff_used":100,"dsp_total":10,"dsp_pct":20}}})").fpga->util;
    // The chip is recognised from the start of the part name, in either case, and supplies totals
    // the board left out. Used is then total times percentage: 53200 * 50 / 100 = 26600.
    const auto r = util->resources(std::string("XC7Z020-1CLG400C"));
    EXPECT_EQ(r.lut.total, 53200.0);
    EXPECT_EQ(r.lut.used, 26600.0);
    EXPECT_EQ(r.lut.pct, 50.0);
    EXPECT_EQ(r.ff.used, 100.0);
    EXPECT_EQ(r.ff.total, 106400.0);
    // The derivation runs one way only: used and total are both known here, yet no percentage is
    // made from them.
    EXPECT_FALSE(r.ff.pct);
    EXPECT_EQ(r.dsp.total, 10.0);  // the board's own total wins
    EXPECT_EQ(r.dsp.used, 2.0);
    EXPECT_EQ(r.bram.total, 140.0);
    EXPECT_FALSE(r.bram.used);
    EXPECT_EQ(util->resources(std::string("xc7z010")).lut.total, 17600.0);
    // An unknown chip gives no total, so used cannot be derived, but the board's own percentage is
    // kept.
    const auto unknown = util->resources(std::string("xc7a35t-1"));
    EXPECT_FALSE(unknown.lut.used);
    EXPECT_FALSE(unknown.lut.total);
    EXPECT_EQ(unknown.lut.pct, 50.0);
    EXPECT_FALSE(util->resources(std::nullopt).lut.total);
}

TEST(BoardPerfState, BannerTexts) {
    BoardPerfState s;
    EXPECT_EQ(s.message(), "Connecting to the board\u2026");
    // The samples stay in place for the table below, so the texts of the other states are shown
    // even while there is data.
    s.samples = std::make_shared<const SampleList>(SampleList{sampleAt(1, 0)});
    EXPECT_FALSE(s.message());
    const std::pair<BoardPerfStatus, std::optional<std::string>> cases[] = {
        {BoardPerfStatus::unauthorized, "Log in to the board to see performance"},
        {BoardPerfStatus::unsupported, "This board firmware has no performance API (update the board software)"},
        {BoardPerfStatus::warmingUp, "The board is warming up; retrying\u2026"},
        {BoardPerfStatus::offline, "The board is not answering; reconnecting\u2026"},
        {BoardPerfStatus::live, std::nullopt},
        {BoardPerfStatus::polling, std::nullopt},
    };
    for (const auto& [status, text] : cases) {
        s.status = status;
        EXPECT_EQ(s.message(), text);
    }
}

TEST(CounterRate, RatesFromCumulativeCounters) {
    const auto a = sampleAt(1000, 500);
    EXPECT_FALSE(counterRate(nullptr, *a, ringDrops));
    EXPECT_EQ(counterRate(a.get(), *sampleAt(3000, 510), ringDrops), 5.0);
    EXPECT_EQ(counterRate(a.get(), *sampleAt(2000, 3), ringDrops), 0.0);  // restarted, not negative
    EXPECT_EQ(counterRate(a.get(), *sampleAt(2000, 500), ringDrops), 0.0);
    EXPECT_FALSE(counterRate(a.get(), *sampleAt(2000, std::nullopt), ringDrops));
    EXPECT_EQ(counterRate(a.get(), *sampleAt(1000, 502, 500), ringDrops), 4.0);  // no time passed: the interval
    EXPECT_EQ(counterRate(a.get(), *sampleAt(900, 502), ringDrops), 2.0);        // went back, no interval: 1 s
    EXPECT_EQ(counterRate(a.get(), *sampleAt(1000, 502, 0), ringDrops), 2.0);    // an interval of 0 is not used
    EXPECT_EQ(counterRate(a.get(), *sampleAt(1000, 502, -5), ringDrops), 2.0);
    const auto huge = std::numeric_limits<std::int64_t>::max();
    // From the lowest to the highest 64-bit value the difference is about 1.8e19, more than a
    // signed 64-bit integer holds, so it must not be taken in that type.
    const auto low = sampleAt(0, std::numeric_limits<std::int64_t>::min());
    EXPECT_GT(*counterRate(low.get(), *sampleAt(1000, huge), ringDrops), 1e18);

    // Each sample is compared with its direct predecessor only. The third has no counter, so
    // neither it nor the fourth gets a rate; the gap is not bridged from 10 to 30. The result
    // keeps the list's length so that both can be indexed together.
    const SampleList list{sampleAt(0, 0), sampleAt(1000, 10), sampleAt(2000, std::nullopt), sampleAt(4000, 30)};
    const auto rates = counterRates(list, ringDrops);
    ASSERT_EQ(rates.size(), 4u);
    EXPECT_FALSE(rates[0]);
    EXPECT_EQ(rates[1], 10.0);
    EXPECT_FALSE(rates[2]);
    EXPECT_FALSE(rates[3]);
}
