/*
 * Checks which player options each receive buffer policy asks for, and how far playback skips
 * ahead when too much is cached. The first test asks the policies directly, passing chase the
 * cached seconds. The second goes through liveChaseSkip, which reads the cache state and the
 * position from text, asks the policy, and then limits the skip to the seekable range around the
 * position. An absent skip means playback is left alone, and unusable input gives the same result.
 */
#include "core/number_text.h"
#include "dvb/receive_buffer.h"

#include <gtest/gtest.h>

#include <string>

using namespace telvor;

namespace {

// Written with a point whatever the locale, as JSON always has it.
std::string cacheState(double cache, double start, double end) {
    // Builds a state with exactly one range; cacheState(1.2, 0, 10.5) describes 1.2 s cached and a
    // range from 0 to 10.5. Cases with several or malformed ranges write their JSON out by hand.
    return R"({"cache-duration": )" + shortestDecimal(cache, false) + R"(, "seekable-ranges": [{"start": )" +
           shortestDecimal(start, false) + R"(, "end": )" + shortestDecimal(end, false) + "}]}";
}

}  // namespace

TEST(ReceiveBuffer, PoliciesAndTheirPlayerOptions) {
    const auto& normal = DvbReceiveBuffer::normal();
    const auto& low = DvbReceiveBuffer::lowLatency();
    const auto& repeater = RepeaterReceiveBuffer::instance();
    // Addresses are compared, not values: the setting must select one of the shared instances and
    // not make a new policy.
    EXPECT_EQ(&DvbReceiveBuffer::forSetting(true), &low);
    EXPECT_EQ(&DvbReceiveBuffer::forSetting(false), &normal);
    // Every profile bounds the demuxer's cache: 16 MiB ahead, 4 MiB behind.
    const PlayerOptions bounds{{"demuxer-max-bytes", "16777216"}, {"demuxer-max-back-bytes", "4194304"}};
    // The options come in by value, so each call extends its own copy and the shared bounds stay
    // as they are.
    const auto with = [&](PlayerOptions options) {
        options.insert(options.end(), bounds.begin(), bounds.end());
        return options;
    };
    // The low-latency profile shortens the player's chain behind its demuxer; the normal one gives the player's
    // own values back, so a switch between them leaves nothing of the other behind.
    const PlayerOptions normalPlayback{
        {"audio-buffer", "0.2"}, {"vd-lavc-threads", "0"}, {"video-latency-hacks", "no"}};
    const PlayerOptions shortPlayback{{"audio-buffer", "0"}, {"vd-lavc-threads", "1"}, {"video-latency-hacks", "yes"}};
    // The expected order is the policy's own cache options, then the bounds, then the playback
    // options. A change of order in mpvOptions would fail the comparison.
    const auto dvb = [&](PlayerOptions options, const PlayerOptions& playback) {
        options = with(std::move(options));
        options.insert(options.end(), playback.begin(), playback.end());
        return options;
    };
    EXPECT_FALSE(normal.shortPlayback());
    EXPECT_TRUE(low.shortPlayback());
    EXPECT_EQ(
        normal.mpvOptions(),
        dvb({{"cache-pause-initial", "no"}, {"cache-pause-wait", "0.25"}, {"demuxer-lavf-analyzeduration", "0.5"}},
            normalPlayback));
    EXPECT_EQ(low.mpvOptions(),
              dvb({{"cache-pause-initial", "no"}, {"cache-pause-wait", "0.1"}, {"demuxer-lavf-analyzeduration", "0.5"}},
                  shortPlayback));
    EXPECT_EQ(repeater.mpvOptions(),
              dvb({{"cache-pause-initial", "no"}, {"cache-pause-wait", "0.5"}, {"demuxer-lavf-analyzeduration", "0"}},
                  normalPlayback));
    // Negative indices count from the end of the playlist, so -3 starts at the third-last segment
    // and -1 at the newest.
    EXPECT_EQ(normal.hlsLiveStartIndex(), -3);
    EXPECT_EQ(low.hlsLiveStartIndex(), -3);
    EXPECT_EQ(repeater.hlsLiveStartIndex(), -1);

    struct Case {
        const LiveReceiveBuffer* policy;
        double cache;
        std::optional<double> skip;
    };
    // Each policy appears once below its threshold and once above it. The skip leaves a fixed
    // reserve in the cache: 1.2 - 0.95 = 0.25 s for normal, 0.4 - 0.3 = 0.1 s for low latency and
    // 8.0 - 5.5 = 2.5 s for the repeater.
    const Case cases[] = {
        {&normal, 0.9, std::nullopt},   {&normal, 1.2, 0.95},  {&low, 0.35, std::nullopt}, {&low, 0.4, 0.3},
        {&repeater, 5.0, std::nullopt}, {&repeater, 8.0, 5.5},
    };
    for (const auto& c : cases) {
        const auto skip = c.policy->chase(c.cache);
        // This must be fatal, because the comparison below dereferences the expected value
        // whenever a skip was returned.
        ASSERT_EQ(skip.has_value(), c.skip.has_value()) << c.cache;
        if (skip) {
            EXPECT_NEAR(*skip, *c.skip, 1e-9) << c.cache;
        }
    }
}

TEST(ReceiveBuffer, LiveChaseStaysInsideTheSeekableRange) {
    const auto& normal = DvbReceiveBuffer::normal();
    struct Case {
        const LiveReceiveBuffer* policy;
        std::string cacheState;
        std::string position;
        std::optional<double> skip;
    };
    // Where the range limits the skip, 0.02 s before its end stays free: 10.5 - 10.0 - 0.02 =
    // 0.48. With an end of 10.06 that leaves 0.04 s, too little to be worth a skip. Position text
    // must be a number as a whole, so "10s" is refused, and a cache duration given as a JSON
    // string is not converted. In the last case the first matching range has too little room, and
    // the roomier second one is not tried.
    const Case cases[] = {
        {&normal, cacheState(1.2, 0, 100), "10.0", 0.95},
        {&normal, cacheState(1.2, 0, 10.5), "10.0", 0.48},           // limited by the room to the range's end
        {&normal, cacheState(1.2, 0, 10.06), "10.0", std::nullopt},  // room below 0.05 s
        {&normal, cacheState(0.9, 0, 100), "10.0", std::nullopt},
        {&DvbReceiveBuffer::lowLatency(), cacheState(0.4, 0, 100), "10.0", 0.3},
        {&RepeaterReceiveBuffer::instance(), cacheState(8, 0, 100), "10.0", 5.5},
        {&RepeaterReceiveBuffer::instance(), cacheState(5, 0, 100), "10.0", std::nullopt},
        {&normal, cacheState(1.2, 0, 100), "", std::nullopt},
        {&normal, cacheState(1.2, 0, 100), "abc", std::nullopt},
        {&normal, cacheState(1.2, 0, 100), "10s", std::nullopt},
        {&normal, "{not json", "10.0", std::nullopt},
        {&normal, "[1, 2]", "10.0", std::nullopt},
        {&normal, R"({"cache-duration": "1.2", "seekable-ranges": [{"start": 0, "end": 100}]})", "10.0", std::nullopt},
        {&normal, R"({"cache-duration": 1.2})", "10.0", std::nullopt},
        {&normal, R"({"cache-duration": 1.2, "seekable-ranges": {"start": 0, "end": 100}})", "10.0", std::nullopt},
        {&normal, cacheState(1.2, 20, 100), "10.0", std::nullopt},  // position outside every range
        // Both ends count as inside; odd entries are passed over; the first range holding the position decides.
        {&normal, cacheState(1.2, 10, 100), "10.0", 0.95},
        {&normal,
         R"({"cache-duration": 1.2, "seekable-ranges": [3, {"start": "0", "end": 100}, {"start": 0, "end": 10.5},
             {"start": 0, "end": 100}]})",
         "10.0", 0.48},
        {&normal,
         R"({"cache-duration": 1.2, "seekable-ranges": [{"start": 0, "end": 10.06}, {"start": 0, "end": 100}]})",
         "10.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cacheState + " @ " + c.position);
        // Malformed JSON must come back as an absent skip; an exception here would end the whole
        // test.
        const auto skip = liveChaseSkip(*c.policy, c.cacheState, c.position);
        ASSERT_EQ(skip.has_value(), c.skip.has_value());
        if (skip) {
            EXPECT_NEAR(*skip, *c.skip, 1e-9);
        }
    }
}
