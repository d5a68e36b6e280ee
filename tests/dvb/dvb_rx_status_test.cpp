/*
 * Checks how a DVB receiver's JSON status reply becomes a DvbRxStatus, how its figures are worded
 * for display, and how a run of samples is graded by DvbMerMonitor. Raw reply text goes through
 * the helpers below into fromJson, and the tables then compare the getters or the quality, summary
 * and detail texts with exact strings. The monitor tests skip JSON: they build samples directly
 * and pass them to add with rising time stamps, because its history, packet rate and grade depend
 * on earlier samples. Each test creates its own objects, so the tests share no state.
 */
#include "dvb/dvbt_number_text.h"
#include "dvb/dvb_rx_status.h"

#include <gtest/gtest.h>

#include <limits>

using namespace telvor;
using namespace std::chrono_literals;

namespace {

// Throws on malformed text instead of dereferencing an empty result. The exception is a plain
// runtime_error, which the FormatError handler in the refusal test does not catch, so a typo in a
// reply cannot pass as an expected refusal.
Json json(const char* text) {
    auto v = parseJson(text);
    if (!v) throw std::runtime_error(std::string("bad test JSON: ") + text);
    return *v;
}

DvbRxStatus status(const char* text) { return DvbRxStatus::fromJson(json(text)); }

// Lets the tables hold the expected text as a plain C string while still telling a missing text
// from an empty one.
std::string orAbsent(const std::optional<std::string>& text) { return text ? *text : "<absent>"; }

}  // namespace

// Rounding works on the value the double really holds. 0.25 is exact, so it is a true tie and goes
// to 0.3, while 4.215 lies just under the tie and goes down. A negative value that rounds to zero
// loses its minus sign: -0.04 gives "0.0".
TEST(DvbNumberText, RoundsTheExactValueHalvesAwayFromZero) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {12.34, 1, "12.3"}, {0.25, 1, "0.3"},
        {-0.25, 1, "-0.3"}, {9.96, 1, "10.0"},
        {-0.04, 1, "0.0"},  {1255.0, 3, "1255.000"},
        {4.215, 2, "4.21"},  // 4.215 is 4.21499... as a double
        {0, 2, "0.00"},     {1e20, 1, "100000000000000000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixedDecimals(c.value, c.decimals), c.text) << c.value;
    // The flag decides how whole numbers look: with true 2.0 keeps its ".0", with false 6.0
    // becomes "6". Values with a fraction print the digits they need.
    EXPECT_EQ(shortestDecimal(1.7, true), "1.7");
    EXPECT_EQ(shortestDecimal(2.0, true), "2.0");
    EXPECT_EQ(shortestDecimal(0.25, false), "0.25");
    EXPECT_EQ(shortestDecimal(6.0, false), "6");
}

TEST(DvbRxStatusRead, FieldsFromRawReplies) {
    const auto minimal = status(R"({"ok": true, "ts_locked": true})");
    // Comparing with a record that sets just locked proves that missing keys leave every other
    // field at its default.
    EXPECT_EQ(minimal, DvbRxStatus({.locked = true}));
    EXPECT_FALSE(minimal.merSupported());
    // This getter returns an optional, so the check is that no value is held, not that the value
    // is false.
    EXPECT_FALSE(minimal.eqLocked());
    EXPECT_FALSE(minimal.signalQuality());
    EXPECT_FALSE(minimal.signalSummary());
    EXPECT_FALSE(minimal.signalDetails());

    // The lower limits differ: an SNR of exactly -90 counts as absent and must be above it, while
    // a MER of exactly 0 is a reading and only negative values are dropped.
    EXPECT_EQ(status(R"({"ts_locked": false, "snr_est_db": -90})").snrEstDb(), std::nullopt);
    EXPECT_EQ(status(R"({"ts_locked": false, "snr_est_db": -89.9})").snrEstDb(), -89.9);
    EXPECT_EQ(status(R"({"ts_locked": false, "mer_db": -0.5})").merDb(), std::nullopt);
    EXPECT_EQ(status(R"({"ts_locked": false, "mer_db": 0})").merDb(), 0.0);
    // A port may be written as 2.0, since its value is whole, but 1.5 is not truncated to 1, and 3
    // is out of range.
    EXPECT_EQ(status(R"({"ts_locked": false, "rf_port": 3})").rfPort(), std::nullopt);
    EXPECT_EQ(status(R"({"ts_locked": false, "rf_port": 2.0})").rfPort(), 2);
    EXPECT_EQ(status(R"({"ts_locked": false, "rf_port": 1.5})").rfPort(), std::nullopt);
    // Stage names match in any letter case, but must be one of the known names. A "locks" value
    // that is not an object is ignored rather than refused.
    EXPECT_EQ(status(R"({"ts_locked": false, "locks": {"stage": "FEC"}})").stage(), DvbLockStage::fec);
    EXPECT_EQ(status(R"({"ts_locked": false, "locks": {"stage": "lock"}})").stage(), std::nullopt);
    EXPECT_EQ(status(R"({"ts_locked": false, "locks": "ts"})").stage(), std::nullopt);
    // The code rate has to be a non-empty string. The device name is more lenient: a number is
    // turned into its shortest text, so 7 gives "7", but a boolean is dropped.
    EXPECT_EQ(status(R"({"ts_locked": false, "fec_rate": 2})").fecRate(), std::nullopt);
    EXPECT_EQ(status(R"({"ts_locked": false, "fec_rate": ""})").fecRate(), std::nullopt);
    EXPECT_EQ(status(R"({"ts_locked": false, "device_name": 7})").deviceName(), "7");
    EXPECT_EQ(status(R"({"ts_locked": false, "device_name": 2.5})").deviceName(), "2.5");
    EXPECT_EQ(status(R"({"ts_locked": false, "device_name": true})").deviceName(), std::nullopt);
    // Just the JSON value true sets this flag; the number 1 does not count as true.
    EXPECT_TRUE(status(R"({"ts_locked": false, "rf_port_select": true})").rfPortSelect());
    EXPECT_FALSE(status(R"({"ts_locked": false, "rf_port_select": 1})").rfPortSelect());
    EXPECT_EQ(status(R"({"ts_locked": false, "cfo_hz": -1200.5})").cfoHz(), -1200.5);
}

// A bad figure costs only its own field and never the whole reply. Integer fields truncate
// fractions and clamp to the 64-bit range; wrong types, nulls and values under a field's lower
// limit leave it empty.
TEST(DvbRxStatusRead, NumbersThatDoNotFitAreAbsentOrSaturated) {
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    const auto s = status(R"({"ts_locked": true, "ok_pkts": 1e300, "bad_pkts": -3, "freq_hz": 1255000000.9,
                              "bw_hz": 18446744073709551615, "mer_db": -1e300, "cfo_hz": -1e300,
                              "pre_vit_ber": "0.1", "ts_bitrate_bps": null, "snr_est_db": 1e300,
                              "tps": {"cell_id": -1e300}, "decoder": {"freq_hz": 0, "bandwidth_hz": 0.5}})");
    EXPECT_EQ(s.okPkts(), i64max);
    // A negative packet count is absent, unlike the negative cell id below, which is kept and
    // clamped to the smallest 64-bit value.
    EXPECT_EQ(s.badPkts(), std::nullopt);
    EXPECT_EQ(s.freqHz(), 1255000000);
    // The reply holds 2^64 - 1, which fits an unsigned but not a signed 64-bit integer, so it
    // saturates.
    EXPECT_EQ(s.bwHz(), i64max);
    EXPECT_EQ(s.merDb(), std::nullopt);
    // The frequency offset stays a double and has no range limit, so even this value passes
    // through unchanged.
    EXPECT_EQ(s.cfoHz(), -1e300);
    EXPECT_EQ(s.preVitBer(), std::nullopt);
    EXPECT_EQ(s.tsBitrateBps(), std::nullopt);
    EXPECT_EQ(s.snrEstDb(), 1e300);
    EXPECT_EQ(s.tps()->cellId, std::numeric_limits<std::int64_t>::min());
    // Zero fails the "above 0" test and is absent. That test runs before truncation, which is why
    // 0.5 on the next line passes it and ends up as 0.
    EXPECT_EQ(s.decoder()->freqHz, std::nullopt);
    EXPECT_EQ(s.decoder()->bandwidthHz, 0);  // above 0, truncated
    // The texts of saturated figures still come out.
    EXPECT_TRUE(s.signalQuality());
    EXPECT_TRUE(s.signalSummary()->starts_with("CFO -"));
}

// A reply is refused when ok is exactly false or error is a non-empty string, so 0, null, "" and 5
// do not trigger it. The receiver's own wording, such as "Tuner overheated", is replaced by a
// fixed message. ts_locked must be a real boolean. An fpga block counts only when present is
// exactly true; then gi_locked and eq_locked must be booleans too, and locked means that all three
// flags are true.
TEST(DvbRxStatusRead, RefusalsAndLockFlags) {
    struct Case {
        const char* reply;
        const char* error;  // nullptr: reads
        // Compared only in rows that read; in refused rows the value is a filler.
        bool locked;
    };
    const Case cases[] = {
        {R"({"ok": false, "ts_locked": true})", "The DVB receiver reported an error.", false},
        {R"({"ok": true, "error": "Tuner overheated", "ts_locked": true})", "The DVB receiver reported an error.",
         false},
        {R"({"error": "", "ts_locked": true})", nullptr, true},
        {R"({"error": null, "ts_locked": true})", nullptr, true},
        {R"({"error": 5, "ts_locked": false})", nullptr, false},
        {R"({"ok": 0, "ts_locked": true})", nullptr, true},
        {R"({"ts_locked": 1})", "The DVB receiver returned invalid lock status.", false},
        {R"({"ts_locked": "true"})", "The DVB receiver returned invalid lock status.", false},
        {R"({})", "The DVB receiver returned invalid lock status.", false},
        {R"({"ts_locked": true, "fpga": {"present": true, "gi_locked": true, "eq_locked": false}})", nullptr, false},
        {R"({"ts_locked": true, "fpga": {"present": true, "gi_locked": false, "eq_locked": true}})", nullptr, false},
        {R"({"ts_locked": true, "fpga": {"present": true, "gi_locked": true, "eq_locked": true}})", nullptr, true},
        {R"({"ts_locked": false, "fpga": {"present": true, "gi_locked": true, "eq_locked": true}})", nullptr, false},
        {R"({"ts_locked": true, "fpga": {"present": true, "gi_locked": 1, "eq_locked": true}})",
         "The DVB receiver returned invalid FPGA lock status.", false},
        {R"({"ts_locked": true, "fpga": {"present": true, "eq_locked": true}})",
         "The DVB receiver returned invalid FPGA lock status.", false},
        {R"({"ts_locked": true, "fpga": {"present": false, "gi_locked": 1}})", nullptr, true},
        {R"({"ts_locked": true, "fpga": {"present": "yes", "gi_locked": false, "eq_locked": false}})", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        if (c.error) {
            try {
                status(c.reply);
                // Without this line a reply that is wrongly accepted would leave the try block
                // quietly and the row would pass.
                ADD_FAILURE() << "no error";
            } catch (const FormatError& e) {
                EXPECT_EQ(e.message(), c.error);
            }
        } else {
            EXPECT_EQ(status(c.reply).locked(), c.locked);
        }
    }
    // The lost equalizer lock clears locked but is still reported as false, so callers can tell
    // "not locked" from "not known".
    const auto fpga = status(R"({"ts_locked": true, "fpga": {"present": true, "gi_locked": true, "eq_locked": false,
                                 "mer": true}})");
    EXPECT_EQ(fpga.eqLocked(), false);
    EXPECT_TRUE(fpga.merSupported());
    // With present false the rest of the block is skipped, so its eq_locked and mer values must
    // not leak into the status.
    const auto ignored = status(R"({"ts_locked": true, "fpga": {"present": false, "eq_locked": true, "mer": true}})");
    EXPECT_EQ(ignored.eqLocked(), std::nullopt);
    EXPECT_FALSE(ignored.merSupported());
}

// Fills the top-level fields and the nested blocks, so that a key which toJson forgets or spells
// differently from fromJson shows up as an inequality.
TEST(DvbRxStatusRead, WritesTheShapeItReads) {
    const auto s = status(R"({"ts_locked": true, "locks": {"stage": "ts"}, "cfo_hz": 12.5, "ts_bitrate_bps": 4976000,
        "device_name": "Board A", "ok_pkts": 10, "bad_pkts": 1, "mer_db": 21.5, "fec_rate": "2/3",
        "freq_hz": 1255000000, "bw_hz": 6000000, "rf_port": 2, "rf_port_select": true, "snr_est_db": 20.1,
        "pre_vit_ber": 0.00012,
        "fpga": {"present": true, "gi_locked": true, "eq_locked": true, "mer": true},
        "tps": {"valid": true, "modulation": "QPSK", "code_rate": "2/3", "guard_interval": "1/8", "mode": "8K",
                "hierarchy_text": "none", "cell_id": 7, "supported": true},
        "decoder": {"code_rate": "2/3", "guard_interval": "1/8", "bandwidth_hz": 6000000, "freq_hz": 1255000000,
                    "code_rate_source": "tps"}})");
    EXPECT_EQ(DvbRxStatus::fromJson(s.toJson()), s);
    // MER support and a false equalizer flag survive only if an fpga block marked present is
    // written. Reading such a block demands boolean lock flags, so toJson has to write both even
    // for this sparse record.
    const auto unlocked = DvbRxStatus({.locked = false, .merSupported = true, .eqLocked = false});
    EXPECT_EQ(DvbRxStatus::fromJson(unlocked.toJson()), unlocked);
}

TEST(DvbRxStatusText, QualityLine) {
    struct Case {
        const char* reply;
        const char* quality;
    };
    const Case cases[] = {
        {R"({"ts_locked": true, "snr_est_db": 12.34, "pre_vit_ber": 0.0000456})",
         "SNR 12.3 dB \u2022 Pre-Viterbi BER 4.6\u00D710\u207B\u2075"},
        {R"({"ts_locked": true, "pre_vit_ber": 0})", "Pre-Viterbi BER 0"},
        {R"({"ts_locked": true, "pre_vit_ber": 0.000234})", "Pre-Viterbi BER 2.3\u00D710\u207B\u2074"},
        {R"({"ts_locked": true, "pre_vit_ber": 150})", "Pre-Viterbi BER 1.5\u00D710\u00B2"},
        {R"({"ts_locked": true, "pre_vit_ber": 1.0})", "Pre-Viterbi BER 1.0\u00D710\u2070"},
        {R"({"ts_locked": true, "pre_vit_ber": 0.0000000000996})", "Pre-Viterbi BER 1.0\u00D710\u207B\u00B9\u2070"},
        {R"({"ts_locked": true, "pre_vit_ber": 3e-7})", "Pre-Viterbi BER 3.0\u00D710\u207B\u2077"},
        {R"({"ts_locked": true, "snr_est_db": -3.05})", "SNR -3.0 dB"},  // -3.05 is -3.04999... as a double
        {R"({"ts_locked": false, "snr_est_db": 12.34, "pre_vit_ber": 0.0000456})", "<absent>"},
        {R"({"ts_locked": true, "mer_db": 20})", "<absent>"},
    };
    for (const auto& c : cases) EXPECT_EQ(orAbsent(status(c.reply).signalQuality()), c.quality) << c.reply;
}

// Valid TPS values come first, and the decoder's code rate is added as "decoding" only when it
// differs from the TPS rate or that rate is missing. Without valid TPS the decoder's rate and
// guard interval take their place, with no prefix. Unlike the quality line, this one also appears
// without a lock. A bitrate of 0 is left out.
TEST(DvbRxStatusText, SummaryLine) {
    struct Case {
        const char* reply;
        const char* summary;
    };
    // The CFO rounds to whole hertz with halves away from zero, so -2.5 gives -3. The sign shows
    // how zero was reached: 0.4 prints "+0" but -0.4 prints a bare "0".
    const Case cases[] = {
        {R"({"ts_locked": false, "tps": {"valid": false, "modulation": "QPSK", "mode": "8K", "code_rate": "2/3"},
             "decoder": {"code_rate": "1/2", "guard_interval": "1/4"}})",
         "1/2 \u00B7 GI 1/4"},
        {R"({"ts_locked": true, "tps": {"valid": true, "modulation": "QPSK", "code_rate": "2/3",
             "guard_interval": "1/8", "mode": "8K"}, "decoder": {"code_rate": "1/2"}, "cfo_hz": 119.6,
             "ts_bitrate_bps": 4976543})",
         "QPSK \u00B7 2/3 \u00B7 GI 1/8 \u00B7 8K \u00B7 decoding 1/2 \u00B7 CFO +120 Hz \u00B7 4.98 Mb/s"},
        {R"({"ts_locked": true, "tps": {"valid": true, "code_rate": "1/2"}, "decoder": {"code_rate": "1/2"}})", "1/2"},
        {R"({"ts_locked": true, "tps": {"valid": true}, "decoder": {"code_rate": "1/2", "guard_interval": "1/8"}})",
         "decoding 1/2"},
        {R"({"ts_locked": true, "cfo_hz": -35.2})", "CFO -35 Hz"},
        {R"({"ts_locked": true, "cfo_hz": -0.4})", "CFO 0 Hz"},
        {R"({"ts_locked": true, "cfo_hz": 0.4})", "CFO +0 Hz"},
        {R"({"ts_locked": true, "cfo_hz": -2.5})", "CFO -3 Hz"},
        {R"({"ts_locked": true, "ts_bitrate_bps": 0})", "<absent>"},
        {R"({"ts_locked": true, "tps": {"valid": false}})", "<absent>"},
    };
    for (const auto& c : cases) EXPECT_EQ(orAbsent(status(c.reply).signalSummary()), c.summary) << c.reply;
}

// Each group of fields gets its own line, and a group without data gets none. An empty tps or
// decoder object still counts as data and yields "TPS: not decoded" or a bare "Decoder:", while a
// value of the wrong type yields nothing. A bitrate of 0 is shown here, although the summary omits
// it.
TEST(DvbRxStatusText, DetailLines) {
    struct Case {
        const char* reply;
        const char* details;
    };
    const Case cases[] = {
        {R"({"ts_locked": true, "device_name": "Board A", "locks": {"stage": "gi"},
             "tps": {"valid": true, "modulation": "16QAM", "code_rate": "2/3", "guard_interval": "1/8", "mode": "2K",
                     "hierarchy_text": "none", "cell_id": 12, "supported": false},
             "decoder": {"code_rate": "1/2", "code_rate_source": "fixed", "guard_interval": "1/4",
                         "freq_hz": 1255000000, "bandwidth_hz": 2000000},
             "mer_db": 18.25, "cfo_hz": 0.4, "ts_bitrate_bps": 0})",
         "Board: Board A\n"
         "Acquisition: guard interval\n"
         "TPS: valid \u00B7 16QAM \u00B7 rate 2/3 \u00B7 GI 1/8 \u00B7 2K \u00B7 hierarchy none \u00B7 cell 12 \u00B7 "
         "not supported by this receiver\n"
         "Decoder: rate 1/2 (fixed) GI 1/4 1255.000 MHz 2.0 MHz BW\n"
         "MER 18.3 dB\n"
         "CFO +0 Hz\n"
         "TS 0.00 Mb/s"},
        {R"({"ts_locked": false, "tps": {}, "decoder": {"bandwidth_hz": 1700000, "freq_hz": 437000000}})",
         "TPS: not decoded\nDecoder: 437.000 MHz 1.7 MHz BW"},
        {R"({"ts_locked": false, "decoder": {}})", "Decoder:"},
        {R"({"ts_locked": false, "locks": {"stage": "TS"}})", "Acquisition: transport stream"},
        {R"({"ts_locked": false, "tps": "x", "decoder": [1]})", "<absent>"},
    };
    for (const auto& c : cases) EXPECT_EQ(orAbsent(status(c.reply).signalDetails()), c.details) << c.reply;
}

TEST(DvbStatusEnumerations, NamesLabelsAndGrades) {
    // Both arrays follow the declaration order of the stages and are subscripted by index()
    // without a bounds check, so a new stage needs an entry in each.
    const char* labels[] = {"AGC", "guard interval", "equalizer", "TPS", "FEC", "transport stream"};
    const char* names[] = {"agc", "gi", "eq", "tps", "fec", "ts"};
    for (const auto stage : DvbLockStage::values()) {
        EXPECT_EQ(stage.label(), labels[stage.index()]);
        EXPECT_EQ(stage.name(), names[stage.index()]);
    }
    EXPECT_EQ(DvbLockStage(DvbLockStage::eq).toString(), "DvbLockStage.eq");
    EXPECT_EQ(DvbBerGrade(DvbBerGrade::marginal).toString(), "DvbBerGrade.marginal");
    EXPECT_EQ(DvbMerGrade(DvbMerGrade::poor).toString(), "DvbMerGrade.poor");
    EXPECT_EQ(DvbMerState(DvbMerState::noSignal).toString(), "DvbMerState.noSignal");
    // The two grade types count in opposite directions: good is index 0 for BER but index 2 for
    // MER, so their indexes must not be compared or swapped.
    EXPECT_EQ(DvbBerGrade(DvbBerGrade::good).index(), 0);
    EXPECT_EQ(DvbMerGrade(DvbMerGrade::good).index(), 2);
    EXPECT_EQ(DvbLockStage::parse(Json("Tps")), DvbLockStage::tps);
    EXPECT_EQ(DvbLockStage::parse(Json(3)), std::nullopt);

    struct BerCase {
        double ber;
        DvbBerGrade grade;
    };
    // Both limits belong to marginal: good ends just below 0.001, and poor starts just above 0.01.
    for (auto c : {BerCase{0.000999, DvbBerGrade::good}, BerCase{0.001, DvbBerGrade::marginal},
                   BerCase{0.01, DvbBerGrade::marginal}, BerCase{0.0100001, DvbBerGrade::poor}}) {
        EXPECT_EQ(dvbBerGradeFor(c.ber), c.grade) << c.ber;
    }
    struct MerCase {
        double margin;
        DvbMerGrade grade;
    };
    // Here too the limits 0 and 3 dB are marginal; a negative margin is poor, and good needs more
    // than 3.
    for (auto c : {MerCase{-0.01, DvbMerGrade::poor}, MerCase{0, DvbMerGrade::marginal},
                   MerCase{3, DvbMerGrade::marginal}, MerCase{3.01, DvbMerGrade::good}}) {
        EXPECT_EQ(dvbMerGradeForMargin(c.margin), c.grade) << c.margin;
    }
    DvbStatusException e("No IQ samples.");
    EXPECT_EQ(errorTypeName(e), "DvbStatusException");
}

// ---- MER monitor ----------------------------------------------------------------------------------

namespace {

// A locked sample with every input the monitor grades by; the tests vary just MER, code rate, bad
// packets and frequency. The designated initializers must keep the order in which the fields are
// declared, or C++ rejects them.
DvbRxStatus merSample(std::optional<double> mer, const char* rate = "2/3", std::int64_t bad = 0,
                      std::int64_t freq = 1255000000) {
    return DvbRxStatus({.locked = true,
                        .okPkts = 1000,
                        .badPkts = bad,
                        .merDb = mer,
                        .merSupported = true,
                        .eqLocked = true,
                        .fecRate = std::string(rate),
                        .freqHz = freq,
                        .bwHz = 6000000});
}

}  // namespace

TEST(DvbMerMonitor, GradesByTheMeanOfTheLastThreeMargins) {
    DvbMerMonitor m;
    EXPECT_FALSE(m.label());
    // Rate 2/3 needs 7 dB, so 10.0 dB leaves a margin of exactly 3.0, the top of the marginal
    // band. The 10.1 dB run below just crosses it.
    for (int i = 0; i < 3; ++i) m.add(merSample(10.0), Micros(i * 1'500'000));
    EXPECT_EQ(m.merState(), DvbMerState::value);
    EXPECT_EQ(m.marginDb(), 3.0);
    EXPECT_EQ(m.grade(), DvbMerGrade::marginal);
    EXPECT_EQ(m.label(), "10.0 dB");

    DvbMerMonitor better;
    for (int i = 0; i < 3; ++i) better.add(merSample(10.1), Micros(i * 1'500'000));
    EXPECT_EQ(better.grade(), DvbMerGrade::good);

    // Only the last three margins count: one poor sample is outweighed by three good ones after it.
    DvbMerMonitor recovering;
    recovering.add(merSample(1.0), 0s);
    EXPECT_EQ(recovering.grade(), DvbMerGrade::poor);
    // The first margin is -6 and these are 5 each. The last three average 5, which is good;
    // averaging all four would give 2.25, only marginal.
    for (int i = 1; i <= 3; ++i) recovering.add(merSample(12.0), Micros(i * 1'000'000));
    EXPECT_EQ(recovering.grade(), DvbMerGrade::good);

    // A code rate without a requirement has no margin and empties the margins.
    recovering.add(merSample(12.0, "3/4"), 5s);
    EXPECT_EQ(recovering.marginDb(), std::nullopt);
    EXPECT_EQ(recovering.grade(), std::nullopt);
    // The history of MER values does not depend on the code rate, so the sample without a margin
    // is still added to it.
    EXPECT_EQ(recovering.history().size(), 5u);

    DvbMerMonitor half;
    // Rate 1/2 needs 5 dB, so 4.0 dB gives a negative margin.
    half.add(merSample(4.0, "1/2"), 0s);
    EXPECT_EQ(half.marginDb(), -1.0);
}

// At 20 dB the margin is 13 dB, so a poor grade here can come only from the bad-packet mark, which
// overrides the margin.
TEST(DvbMerMonitor, BadPacketsMakeThePoorGradeForFiveSeconds) {
    DvbMerMonitor m;
    m.add(merSample(20.0, "2/3", 5), 0s);
    // A rate needs two counts, so the five bad packets already counted in the first sample are
    // neither a rate nor an increase.
    EXPECT_EQ(m.badPacketRate(), std::nullopt);
    m.add(merSample(20.0, "2/3", 5), 1s);
    EXPECT_EQ(m.badPacketRate(), 0.0);
    EXPECT_EQ(m.grade(), DvbMerGrade::good);
    m.add(merSample(20.0, "2/3", 8), 2500ms);
    // Three more bad packets in 1.5 s make 2 per second.
    EXPECT_DOUBLE_EQ(*m.badPacketRate(), 2.0);
    EXPECT_EQ(m.grade(), DvbMerGrade::poor);
    m.add(merSample(20.0, "2/3", 8), 7500ms);  // exactly 5 s after the increase
    EXPECT_EQ(m.grade(), DvbMerGrade::poor);
    m.add(merSample(20.0, "2/3", 8), 7501ms);
    EXPECT_EQ(m.grade(), DvbMerGrade::good);
    // A counter restart gives no rate and no bad-packet mark.
    m.add(merSample(20.0, "2/3", 0), 8s);
    EXPECT_EQ(m.badPacketRate(), std::nullopt);
    EXPECT_EQ(m.grade(), DvbMerGrade::good);
    // A sample without counters forgets them: the next one has nothing to compare with.
    auto noCounts = merSample(20.0).fields();
    noCounts.badPkts.reset();
    m.add(DvbRxStatus(noCounts), 9s);
    // Measured against the count of 0 from 8 s, this would be 25 bad packets per second and a poor
    // grade, so the test notices if the old count survives the gap.
    m.add(merSample(20.0, "2/3", 50), 10s);
    EXPECT_EQ(m.badPacketRate(), std::nullopt);
    EXPECT_EQ(m.grade(), DvbMerGrade::good);
}

TEST(DvbMerMonitor, StatesHistoryAndRetuning) {
    DvbMerMonitor m;
    // Missing MER support decides the state even though the receiver is locked.
    m.add(DvbRxStatus({.locked = true, .merSupported = false}), 0s);
    EXPECT_EQ(m.merState(), DvbMerState::unsupported);
    EXPECT_EQ(m.label(), "MER: not supported by this board's firmware");
    EXPECT_EQ(m.grade(), std::nullopt);

    m.add(DvbRxStatus({.merSupported = true, .eqLocked = false}), 1s);
    EXPECT_EQ(m.label(), "No signal");

    m.add(merSample(15.0), 2s);
    // The equalizer is locked but there is no MER yet, which is measuring rather than no signal.
    // The last reading is cleared, so an old figure is not shown as current.
    m.add(merSample(std::nullopt), 3s);
    EXPECT_EQ(m.merState(), DvbMerState::measuring);
    EXPECT_EQ(m.label(), "Measuring...");
    EXPECT_EQ(m.lastMerDb(), std::nullopt);
    EXPECT_EQ(m.history(), std::vector<double>{15.0});  // measuring keeps the lists

    m.add(merSample(16.0), 20s);
    m.add(merSample(17.0), 32s);  // 15.0 from 2 s is now 30 s old: kept
    EXPECT_EQ(m.history(), (std::vector<double>{15.0, 16.0, 17.0}));
    // One microsecond past the 30 s window is enough to drop 15.0.
    m.add(merSample(18.0), Micros(32'000'001));
    EXPECT_EQ(m.history(), (std::vector<double>{16.0, 17.0, 18.0}));

    // Another frequency starts afresh.
    m.add(merSample(9.0, "2/3", 0, 437000000), 33s);
    EXPECT_EQ(m.history(), std::vector<double>{9.0});
    // Had the margins from the old frequency stayed, the last three would be 10, 11 and 2 dB, with
    // a good mean. Marginal therefore proves that the margins were emptied along with the history.
    EXPECT_EQ(m.grade(), DvbMerGrade::marginal);  // one margin of 2 dB

    // Clearing goes back to the state of a new monitor: no state and no label, which differs from
    // "No signal".
    m.clear();
    EXPECT_EQ(m.merState(), std::nullopt);
    EXPECT_EQ(m.label(), std::nullopt);
    EXPECT_TRUE(m.history().empty());
}
