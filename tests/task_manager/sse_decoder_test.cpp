// The event-stream decoder over every way the bytes can be split.
#include "task_manager/sse_decoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

using namespace telvor;
using namespace std::chrono_literals;

namespace {

// Feeds event-stream bytes to the decoder in chosen pieces and checks that the events, the retry
// delays and the final result do not depend on where the pieces are cut. decode() builds a new
// decoder on each call, so nothing carries over between cases, and its two callbacks fill this
// record. The tests compare the record with the reference stream's kEvents or with what a short
// literal stream should give.
struct Decoded {
    std::vector<SseEvent> events;
    std::vector<std::chrono::milliseconds> retries;
    SseDecoder::Result result = SseDecoder::Result::more;
};

Decoded decode(const std::vector<std::string>& pieces, std::size_t maxLine = SseDecoder::kDefaultMaxLine,
               int stopAfter = -1) {
    // Must outlive the decoder, whose callbacks write to it by reference.
    Decoded out;
    SseDecoder decoder(
        [&](const SseEvent& e) {
            out.events.push_back(e);
            // The event is stored before the count is compared, so with stopAfter 2 the second
            // event is still recorded and its callback returns false. A negative stopAfter never
            // stops.
            return stopAfter < 0 || static_cast<int>(out.events.size()) < stopAfter;
        },
        [&](std::chrono::milliseconds ms) { out.retries.push_back(ms); }, maxLine, maxLine);
    for (const auto& p : pieces) {
        out.result = decoder.push(p);
        if (out.result != SseDecoder::Result::more) break;
    }
    return out;
}

// A stream holding every line ending, a byte-order mark, multi-byte characters, comments, retries and ids.
const std::string kStream =
    "\xEF\xBB\xBF"
    "data: first\r\n"
    "\r\n"
    ": a comment\n"
    "event: perf\r"
    "id: 7\r"
    "data: {\"name\":\"\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x93\xA1\"}\r"
    "data:second line\r\n"
    "\r"
    "retry: 250\n"
    "retry: -5\n"
    "retry: 10x\n"
    "event: other\n"
    "data\n"
    "\n"
    "id\n"
    "data: after an empty id\n"
    "\n"
    "event: lost\n"
    "\n"
    "data: no type again\n"
    "\n"
    "data: never dispatched";

// Id 7 sticks to the next event, and a bare "id" then sets an empty id, which differs from having
// none. "event: lost" has no data line, so it yields no event and its type is not carried over.
// The last data line has no blank line after it and stays pending.
const std::vector<SseEvent> kEvents = {
    {"message", "first", std::nullopt},
    {"perf", "{\"name\":\"\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x93\xA1\"}\nsecond line", "7"},
    {"other", "", "7"},
    {"message", "after an empty id", ""},
    {"message", "no type again", ""},
};

}  // namespace

TEST(SseDecoder, DecodesTheReferenceStreamWhole) {
    const auto d = decode({kStream});
    EXPECT_EQ(d.result, SseDecoder::Result::more);
    EXPECT_EQ(d.events, kEvents);
    EXPECT_EQ(d.retries, std::vector<std::chrono::milliseconds>{250ms});
}

TEST(SseDecoder, EverySplitGivesTheSameEvents) {
    // The cuts fall between \r and \n, inside the byte-order mark and inside multi-byte
    // characters; the two end cuts give an empty piece.
    for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
        const auto d = decode({kStream.substr(0, cut), kStream.substr(cut)});
        ASSERT_EQ(d.events, kEvents) << "cut at " << cut;
        ASSERT_EQ(d.retries.size(), 1u);
    }
    for (std::size_t a = 0; a <= kStream.size(); a += 3) {
        for (std::size_t b = a; b <= kStream.size(); b += 5) {
            const auto d = decode({kStream.substr(0, a), kStream.substr(a, b - a), kStream.substr(b)});
            ASSERT_EQ(d.events, kEvents) << "cuts at " << a << " and " << b;
        }
    }
    std::vector<std::string> bytes;
    for (char c : kStream) bytes.emplace_back(1, c);
    EXPECT_EQ(decode(bytes).events, kEvents);
    std::mt19937 random(20);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < kStream.size();) {
            // A draw of 0 pushes an empty piece and leaves i where it is.
            const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 9)(random);
            pieces.push_back(kStream.substr(i, n));
            i += n;
        }
        ASSERT_EQ(decode(pieces).events, kEvents) << "round " << round;
    }
}

TEST(SseDecoder, AByteOrderMarkCountsOnlyAtTheVeryStart) {
    const auto d =
        decode({"data: a\n\n\xEF\xBB\xBF"
                "data: b\n\n"});
    ASSERT_EQ(d.events.size(), 1u);  // the second line's name is "\uFEFFdata", an unknown field
    EXPECT_EQ(d.events[0].data, "a");
}

TEST(SseDecoder, MalformedUtf8EndsTheStreamWhereverItIsSplit) {
    // \xC3 opens a two-byte character, but "(" cannot continue it. The first event is complete by
    // then and is still delivered.
    const std::string bad = "data: ok\n\ndata: \xC3(\n\ndata: later\n\n";
    for (std::size_t cut = 0; cut <= bad.size(); ++cut) {
        const auto d = decode({bad.substr(0, cut), bad.substr(cut)});
        EXPECT_EQ(d.result, SseDecoder::Result::malformed) << cut;
        ASSERT_EQ(d.events.size(), 1u);
    }
    EXPECT_EQ(decode({"data: \xED\xA0\x80\n\n"}).result, SseDecoder::Result::malformed);  // a surrogate
}

TEST(SseDecoder, RetryValuesAreDigitsOnlyAndSaturate) {
    const auto d = decode({"retry: 0\nretry:50\nretry: 99999999999999999999999\nretry: 1.5\nretry:  5\nretry\n"});
    // "retry:  5" fails because only one space after the colon is dropped, which leaves " 5".
    EXPECT_EQ(d.retries, (std::vector<std::chrono::milliseconds>{0ms, 50ms, std::chrono::milliseconds(INT_MAX)}));
}

TEST(SseDecoder, AnIdHoldingNulIsIgnoredAndIdsStick) {
    static const char kText[] = "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\ndata: c\n\n";
    // The explicit length keeps the NUL inside the text and drops only the terminator.
    const auto d = decode({std::string(kText, sizeof kText - 1)});
    ASSERT_EQ(d.events.size(), 3u);
    EXPECT_EQ(d.events[0].id, "1");
    EXPECT_EQ(d.events[1].id, "1");
    EXPECT_EQ(d.events[2].id, "1");
}

TEST(SseDecoder, LinesAndEventsAreCapped) {
    const std::size_t cap = 64;
    // "data: " is 6 characters, so the line is exactly 64 long, which is still allowed.
    EXPECT_EQ(decode({"data: " + std::string(cap - 6, 'x') + "\n\n"}, cap).events.size(), 1u);
    EXPECT_EQ(decode({"data: " + std::string(cap, 'x')}, cap).result, SseDecoder::Result::tooLarge);  // no line end yet
    std::vector<std::string> bytes(cap + 1, ":");
    EXPECT_EQ(decode(bytes, cap).result, SseDecoder::Result::tooLarge);
    // Many short data lines add up to one event.
    std::string many;
    // Each line is 11 characters, well under the cap, but the data alone comes to 20 * 5 = 100.
    for (int i = 0; i < 20; ++i) many += "data: 12345\n";
    EXPECT_EQ(decode({many}, cap).result, SseDecoder::Result::tooLarge);
    // Comments of any number never grow memory.
    std::string comments;
    for (int i = 0; i < 1000; ++i) comments += ": keep-alive\n";
    EXPECT_EQ(decode({comments}, cap).result, SseDecoder::Result::more);
}

TEST(SseDecoder, TheConsumerStopsTheDecoding) {
    const auto d = decode({"data: a\n\ndata: b\n\ndata: c\n\n"}, SseDecoder::kDefaultMaxLine, 2);
    EXPECT_EQ(d.result, SseDecoder::Result::stopped);
    EXPECT_EQ(d.events.size(), 2u);
}
