/*
 * Checks how the board's transmit status JSON becomes DvbTxStatus with its optional safety and
 * session blocks, and how those values become text for the operator. The reading tests feed in
 * missing, mistyped and extreme values and expect a default, a clamped value or an absent block,
 * never an exception. The message and latency tests start from JSON as well, so they cover reading
 * and wording together, while the countdown and time-out length tests call their formatters
 * directly with numbers.
 */
#include "dvb/dvb_tx_status.h"

#include <gtest/gtest.h>

#include <limits>

using namespace telvor;

namespace {

// A text that does not parse is reported but does not end the test; the caller then works on a
// default Json.
Json txJson(const char* text) {
    const auto value = parseJson(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json());
}

DvbTxStatus txStatus(const char* text) { return DvbTxStatus::fromJson(txJson(text)); }

}  // namespace

TEST(DvbTxStatus, EmptyReplyReadsAsDefaults) {
    // An empty object and a reply that is no object at all must be indistinguishable from a
    // default-built status.
    for (const char* text : {"{}", "[]", "null", "\"on air\"", "1"}) {
        const auto s = txStatus(text);
        EXPECT_EQ(s, DvbTxStatus()) << text;
        EXPECT_FALSE(s.session);
        EXPECT_FALSE(s.safety);
        // armed is an optional bool, so this checks that it holds no value, not that it holds
        // false.
        EXPECT_FALSE(s.armed);
        EXPECT_EQ(s.unkeyReason, "");
        EXPECT_FALSE(s.onAir || s.inhibit || s.fpgaV5 || s.rfPortSelect);
        EXPECT_EQ(s.summary, "");
        EXPECT_EQ(s.maxAttenDb, 0.0);
        EXPECT_EQ(s.latencySummary(), std::nullopt);
        EXPECT_EQ(dvbTxStopMessage(s), std::nullopt);
    }
}

TEST(DvbTxStatus, FieldsTakeOnlyTheirOwnTypes) {
    // Each odd value here takes a different path: the number 1 is not accepted as a bool, -120 is
    // a valid number outside the range and gets clamped, and a session or safety block that is not
    // an object is treated as absent.
    const auto s = txStatus(R"({"on_air": true, "armed": false, "inhibit": 1, "rf_port_select": true,
                              "fpga": {"v5": true}, "summary": "TX 437 MHz", "max_atten_db": -120,
                              "session": [], "safety": "x"})");
    EXPECT_TRUE(s.onAir);
    // Comparing the optional with false passes only if a value was read; an absent armed would
    // fail here.
    EXPECT_EQ(s.armed, false);
    EXPECT_FALSE(s.inhibit);
    EXPECT_TRUE(s.rfPortSelect);
    EXPECT_TRUE(s.fpgaV5);
    EXPECT_EQ(s.summary, "TX 437 MHz");
    EXPECT_EQ(s.maxAttenDb, -89.0);
    EXPECT_FALSE(s.session);
    EXPECT_FALSE(s.safety);

    struct Case {
        const char* json;
        double maxAttenDb;
        bool fpgaV5;
        std::optional<bool> armed;
    };
    // Out of range and wrong type are handled differently. The attenuation is clamped to -89..0
    // dB, so 5 becomes 0 and -1e300 becomes -89, but the string "-20" is not converted and leaves
    // the default 0. A quoted "true" likewise leaves armed without a value.
    const Case cases[] = {
        {R"({"max_atten_db": 5})", 0.0, false, std::nullopt},
        {R"({"max_atten_db": -20.5})", -20.5, false, std::nullopt},
        {R"({"max_atten_db": -1e300})", -89.0, false, std::nullopt},
        {R"({"max_atten_db": "-20"})", 0.0, false, std::nullopt},
        {R"({"fpga": true})", 0.0, false, std::nullopt},
        {R"({"fpga": {"v5": 1}})", 0.0, false, std::nullopt},
        {R"({"armed": "true"})", 0.0, false, std::nullopt},
        {R"({"armed": true})", 0.0, false, true},
    };
    for (const auto& c : cases) {
        const auto read = txStatus(c.json);
        EXPECT_EQ(read.maxAttenDb, c.maxAttenDb) << c.json;
        EXPECT_EQ(read.fpgaV5, c.fpgaV5) << c.json;
        EXPECT_EQ(read.armed, c.armed) << c.json;
    }
}

TEST(DvbTxStatus, UnkeyReasonFallsBackToTheSession) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // The top-level reason wins over the session's when both are usable, as in the deadman row. A
    // top-level number counts as missing and lets the session's "tot" through.
    const Case cases[] = {
        {R"({"unkey_reason": "", "session": {"unkey_reason": "tot"}})", "tot"},
        {R"({"unkey_reason": 3, "session": {"unkey_reason": "tot"}})", "tot"},
        {R"({"unkey_reason": "deadman", "session": {"unkey_reason": "tot"}})", "deadman"},
        {R"({"session": {"unkey_reason": 5}})", ""},
        {R"({"session": "tot"})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(txStatus(c.json).unkeyReason, c.reason) << c.json;
}

TEST(DvbTxSafety, ReadsNumbersAndTruncatesCounts) {
    // A non-object gives no safety block, while an empty object gives one filled with defaults.
    // Callers can therefore tell a board that reports no safety data from one that leaves out
    // single keys.
    EXPECT_EQ(DvbTxSafety::fromJson(txJson("[]")), std::nullopt);
    const auto empty = DvbTxSafety::fromJson(txJson("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->deadmanSec, 15);
    EXPECT_FALSE(empty->deadmanActive);
    // The remaining times default to -1, which keeps a missing reading apart from a timer with 0 s
    // left.
    EXPECT_EQ(empty->deadmanRemS, -1.0);
    EXPECT_EQ(empty->maxTxSec, 0);
    EXPECT_EQ(empty->totRemS, -1.0);
    EXPECT_EQ(empty->onAirSec, 0.0);
    EXPECT_EQ(empty->tripped, 0);

    struct Case {
        const char* json;
        int deadmanSec;
        int maxTxSec;
        int tripped;
        double totRemS;
    };
    // Counts are cut towards zero, so 20.9 gives 20 and -2.7 gives -2, where rounding down would
    // give -3. A number that does not fit an int gives the field's default instead of a clamped or
    // wrapped value: 18446744073709551615 would wrap to -1 in a plain narrowing, but 0 is
    // expected.
    const Case cases[] = {
        {R"({"deadman_sec": 20.9})", 20, 0, 0, -1.0},
        {R"({"deadman_sec": -2.7})", -2, 0, 0, -1.0},
        {R"({"deadman_sec": "20"})", 15, 0, 0, -1.0},
        {R"({"deadman_sec": 1e300, "max_tx_sec": -1e300, "tripped": 4294967296})", 15, 0, 0, -1.0},
        {R"({"max_tx_sec": 18446744073709551615})", 15, 0, 0, -1.0},
        {R"({"max_tx_sec": 300, "tripped": 2.0, "tot_rem_s": 12.5})", 15, 300, 2, 12.5},
        {R"({"tot_rem_s": true})", 15, 0, 0, -1.0},
    };
    for (const auto& c : cases) {
        const auto s = DvbTxSafety::fromJson(txJson(c.json));
        // This has to be an ASSERT, since the lines after it dereference the optional.
        ASSERT_TRUE(s) << c.json;
        EXPECT_EQ(s->deadmanSec, c.deadmanSec) << c.json;
        EXPECT_EQ(s->maxTxSec, c.maxTxSec) << c.json;
        EXPECT_EQ(s->tripped, c.tripped) << c.json;
        EXPECT_EQ(s->totRemS, c.totRemS) << c.json;
    }
    EXPECT_TRUE(DvbTxSafety::fromJson(txJson(R"({"deadman_active": true})"))->deadmanActive);
}

TEST(DvbTxSession, ReadsACompletedTransmission) {
    // As with the safety block, null means no session, while an empty object is a session made of
    // defaults.
    EXPECT_EQ(DvbTxSession::fromJson(txJson("null")), std::nullopt);
    EXPECT_EQ(DvbTxSession::fromJson(txJson("{}")), DvbTxSession());
    // All values differ from the defaults except active and the unusable ring_drops, so a key
    // wired to the wrong field shows up. Integers such as -20 and 93 must be accepted for fields
    // of type double.
    const auto s = DvbTxSession::fromJson(txJson(R"({
        "ended_ago_s": 4.5, "valid": true, "active": false, "duration_s": 62.25, "unkey_reason": "stop",
        "modulation": "QPSK", "fec_rate": "2/3", "gi_str": "1/32", "freq_mhz": 437.0, "atten_db": -20,
        "iq_gain_db": 1.5, "payload_avg_pct": 71.2, "payload_max_pct": 93, "backlog_max_ms": 180.5,
        "underruns": 3.9, "ring_drops": 1e300, "clips_per_s": 0.25, "keyup_ms": 410})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->endedAgoS, 4.5);
    EXPECT_TRUE(s->valid);
    EXPECT_FALSE(s->active);
    EXPECT_EQ(s->durationS, 62.25);
    EXPECT_EQ(s->unkeyReason, "stop");
    EXPECT_EQ(s->modulation, "QPSK");
    EXPECT_EQ(s->fecRate, "2/3");
    EXPECT_EQ(s->giStr, "1/32");
    EXPECT_EQ(s->freqMhz, 437.0);
    EXPECT_EQ(s->attenDb, -20.0);
    EXPECT_EQ(s->iqGainDb, 1.5);
    EXPECT_EQ(s->payloadAvgPct, 71.2);
    EXPECT_EQ(s->payloadMaxPct, 93.0);
    EXPECT_EQ(s->backlogMaxMs, 180.5);
    // The two counters follow the same rule as the safety counts: 3.9 is cut to 3, and 1e300 does
    // not fit and falls back to 0.
    EXPECT_EQ(s->underruns, 3);
    EXPECT_EQ(s->ringDrops, 0);
    EXPECT_EQ(s->clipsPerS, 0.25);
    EXPECT_EQ(s->keyupMs, 410.0);
    // One wrong type of each kind: text for a number, a number for text, and null. Comparing with
    // a default session shows that none of them left a trace.
    const auto mistyped = DvbTxSession::fromJson(txJson(R"({"duration_s": "62", "modulation": 4, "keyup_ms": null})"));
    EXPECT_EQ(mistyped, DvbTxSession());
}

TEST(DvbTxStatus, LatencySummary) {
    struct Case {
        const char* json;
        std::optional<std::string> line;
    };
    // Parts appear in a fixed order, and those without a usable reading are left out. Negative
    // values are dropped before rounding, so -0.5 gives no line at all, while an unkey time of 0
    // is a real reading and is shown. Halves round up, 12.5 to 13 and 79.5 to 80, and 1e300 stops
    // at the largest 64-bit integer. The escaped bytes are the UTF-8 bullet between parts.
    const Case cases[] = {
        {R"({"latency": {"ingest_backlog_ms": 12.5, "payload_pct": -1, "keyup_ms": 430.4}})",
         "Backlog 13 ms \xE2\x80\xA2 Key-up 430 ms"},
        {R"({"latency": {"last_unkey_ms": 0, "payload_pct": 79.5, "keyup_ms": "5"}})",
         "Payload 80% \xE2\x80\xA2 Unkey 0 ms"},
        {R"({"latency": {"ingest_backlog_ms": 1e300}})", "Backlog 9223372036854775807 ms"},
        {R"({"latency": {"payload_pct": -0.5}})", std::nullopt},
        {R"({"latency": [12]})", std::nullopt},
        {R"({"ingest_backlog_ms": 12})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(txStatus(c.json).latencySummary(), c.line) << c.json;
}

TEST(DvbTxStopMessage, ByReasonThenTrippedTimer) {
    // The 15 s is the default of deadmanSec, used in the rows that carry no deadman_sec.
    const std::string deadman15 = "Transmit stopped: link to the board was lost for more than 15 s";
    const std::string timeout = "Transmit stopped: the time-out timer was reached";
    struct Case {
        const char* json;
        std::optional<std::string> message;
    };
    // The reasons deadman, tot, inhibit and stop decide by themselves, so a stop stays silent even
    // with a tripped timer. For brownout and dma_error the tripped timer is consulted first: 1
    // gives the dead-man text and 2 the time-out text. Only without such a trip does dma_error get
    // its own message, and brownout gets none. A tripped value of 3 names no timer, so restart
    // keeps its text. Whole minutes print as minutes, 300 as 5 min, but 90 stays in seconds.
    const Case cases[] = {
        {R"({"unkey_reason": "deadman"})", deadman15},
        {R"({"unkey_reason": "deadman", "safety": {"deadman_sec": 20.9}})",
         "Transmit stopped: link to the board was lost for more than 20 s"},
        {R"({"unkey_reason": "tot", "safety": {"max_tx_sec": 300}})", timeout + " (5 min)"},
        {R"({"unkey_reason": "tot", "safety": {"max_tx_sec": 90}})", timeout + " (90 s)"},
        {R"({"unkey_reason": "tot", "safety": {"max_tx_sec": 0}})", timeout},
        {R"({"unkey_reason": "tot"})", timeout},
        {R"({"unkey_reason": "inhibit", "safety": {"tripped": 1}})", "Transmit inhibited on the board"},
        {R"({"unkey_reason": "stop", "safety": {"tripped": 1}})", std::nullopt},
        {R"({"unkey_reason": "brownout", "safety": {"tripped": 1}})", deadman15},
        {R"({"unkey_reason": "dma_error", "safety": {"tripped": 2, "max_tx_sec": 600}})", timeout + " (10 min)"},
        {R"({"unkey_reason": "dma_error"})", "Transmit stopped: the board reported a DMA error"},
        {R"({"unkey_reason": "restart", "safety": {"tripped": 3}})",
         "Transmit stopped: the board restarted its transmitter"},
        {R"({"unkey_reason": "disarm"})", "Transmit stopped: the board disarmed its transmitter"},
        {R"({"unkey_reason": "brownout"})", std::nullopt},
        {R"({"session": {"unkey_reason": "deadman"}})", deadman15},
    };
    for (const auto& c : cases) EXPECT_EQ(dvbTxStopMessage(txStatus(c.json)), c.message) << c.json;
}

TEST(DvbTxTexts, CountdownClampsAndRoundsUp) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are rounded up, so 0:00 appears only when no time is left: 0.2 shows 0:01, and
    // 599.01 becomes 600 and shows 10:00. Minutes are not carried into hours, and the display
    // stops at 5999:59, which is 359,999 s. Infinity, NaN and 1e300 need handling before any
    // conversion to an integer, because converting a double that does not fit is undefined in C++.
    const Case cases[] = {
        {0.2, "0:01"},
        {0.0, "0:00"},
        {59.0, "0:59"},
        {60.0, "1:00"},
        {60.5, "1:01"},
        {-3.0, "0:00"},
        {599.01, "10:00"},
        {400000.0, "5999:59"},
        {1e300, "5999:59"},
        {std::numeric_limits<double>::infinity(), "5999:59"},
        {-std::numeric_limits<double>::infinity(), "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(dvbTotCountdown(c.seconds), c.text) << c.seconds;
}

TEST(DvbTxTexts, TimeoutLength) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Zero and negative lengths mean no time-out. Only exact multiples of 60 are shown in minutes,
    // so 61 stays "61 s" and nothing is rounded away. The two extremes check that the full 64-bit
    // range works without overflow.
    const Case cases[] = {
        {0, "off"},
        {-5, "off"},
        {1, "1 s"},
        {60, "1 min"},
        {61, "61 s"},
        {600, "10 min"},
        {std::numeric_limits<std::int64_t>::min(), "off"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(dvbTimeoutLength(c.seconds), c.text) << c.seconds;
}
