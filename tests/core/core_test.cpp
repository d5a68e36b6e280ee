/*
 * Checks small value types and functions: enumerations, retry delays, stall detection, endpoint
 * URLs and slide timing. Many tests run a table of inputs and expected results through one
 * function, with a trace or streamed value to identify the row that failed. StallWatchdog keeps
 * state between calls, so its samples form an ordered sequence and cannot be rearranged. Refused
 * input goes through argumentErrorOf and formatErrorOf, which run a callable and give back text
 * from the error it raised.
 */
#include "core/core.h"

#include "core/errors.h"
#include "support/error_helpers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace telvor;
using namespace std::chrono_literals;

using telvor::testing::argumentErrorOf;
using telvor::testing::formatErrorOf;

// An index is the position in values(), counted from 0, so a constant inserted in the middle
// shifts those after it and breaks the figures here, such as 2 for high and 4 for amf.
TEST(Enumerations, IndexNameAndTextForm) {
    EXPECT_EQ(Quality(Quality::high).index(), 2);
    EXPECT_EQ(Quality(Quality::low).toString(), "Quality.low");
    EXPECT_EQ(DvbEncoder(DvbEncoder::nvenc).toString(), "DvbEncoder.nvenc");
    EXPECT_EQ(Connection(Connection::failed).toString(), "Connection.failed");
    EXPECT_EQ(DvbEncoder(DvbEncoder::amf).index(), 4);

    const auto encoders = DvbEncoder::values();
    // An assert rather than an expect, because the reads of elements 2 and 3 below must not run on
    // a shorter list.
    ASSERT_EQ(encoders.size(), 5u);
    for (std::size_t i = 0; i < encoders.size(); ++i) EXPECT_EQ(encoders[i].index(), static_cast<int>(i));
    EXPECT_EQ(encoders[2], DvbEncoder::vaapi);
    EXPECT_EQ(encoders[3], DvbEncoder::qsv);
}

// Names match exactly, case included, and a miss is no error: fromName returns its second
// argument, so "HIGH" read with medium as the default becomes medium. An absent name and an empty
// one end the same way.
TEST(Enumerations, StoredNamesFallBackToTheReadersDefault) {
    EXPECT_EQ(Quality::fromName("high", Quality::medium), Quality::high);
    EXPECT_EQ(Quality::fromName("HIGH", Quality::medium), Quality::medium);
    EXPECT_EQ(Quality::fromName(std::nullopt, Quality::medium), Quality::medium);
    EXPECT_EQ(Quality::fromName("", Quality::low), Quality::low);
    // The text form is not a stored name: toString() puts the type in front, and tryFromName
    // refuses that, giving an empty optional where fromName would give a default.
    EXPECT_FALSE(Connection::tryFromName("Connection.idle").has_value());
    EXPECT_EQ(Connection::tryFromName("streaming"), Connection::streaming);
    // The valid indexes are 0 to 2, so 3 is the first past the end. The argument can be negative,
    // so the lower end needs its own check.
    EXPECT_FALSE(Quality::fromIndex(3).has_value());
    EXPECT_FALSE(Quality::fromIndex(-1).has_value());
    EXPECT_EQ(Quality::fromIndex(1), Quality::medium);
}

TEST(Enumerations, WorkAsSwitchValuesAndSetKeys) {
    // The set relies on the type's operator<. The repeater list holds nvenc but not qsv, although
    // both are DvbEncoder constants.
    std::set<DvbEncoder> offered(repeaterEncoders.begin(), repeaterEncoders.end());
    EXPECT_EQ(offered.count(DvbEncoder::nvenc), 1u);
    EXPECT_EQ(offered.count(DvbEncoder::qsv), 0u);
    EXPECT_TRUE(DvbEncoder(DvbEncoder::software) < DvbEncoder(DvbEncoder::amf));
}

TEST(Quality, SizesAndBitRates) {
    struct Case {
        Quality quality;
        int width, height, bitrate;
    };
    // Rates are in bits per second: 800'000 here is the "800 Kbps" in the repeater's menu label.
    for (const Case& c : {Case{Quality::low, 854, 480, 800'000}, Case{Quality::medium, 1280, 720, 1'500'000},
                          Case{Quality::high, 1920, 1080, 2'500'000}}) {
        SCOPED_TRACE(c.quality.toString());
        EXPECT_EQ(c.quality.width(), c.width);
        EXPECT_EQ(c.quality.height(), c.height);
        EXPECT_EQ(c.quality.videoBitrate(), c.bitrate);
    }
}

TEST(Connection, DisplayLabels) {
    EXPECT_EQ(Connection(Connection::idle).label(), "IDLE");
    EXPECT_EQ(Connection(Connection::connecting).label(), "CONNECTING");
    EXPECT_EQ(Connection(Connection::streaming).label(), "ON AIR");
    EXPECT_EQ(Connection(Connection::failed).label(), "FAILED");
}

TEST(RepeaterEncoder, FromStoredName) {
    struct Case {
        std::optional<std::string_view> name;
        DvbEncoder expected;
    };
    // The names qsv and vaapi belong to real encoders, yet they read as software because the
    // repeater does not offer them. Nothing is trimmed or lowercased first, so " amf" and "NVENC"
    // fall back too.
    for (const Case& c : {Case{"software", DvbEncoder::software}, Case{"nvenc", DvbEncoder::nvenc},
                          Case{"amf", DvbEncoder::amf}, Case{"qsv", DvbEncoder::software},
                          Case{"vaapi", DvbEncoder::software}, Case{"NVENC", DvbEncoder::software},
                          Case{" amf", DvbEncoder::software}, Case{std::nullopt, DvbEncoder::software}}) {
        SCOPED_TRACE(std::string(c.name.value_or("<absent>")));
        EXPECT_EQ(repeaterEncoderFromName(c.name), c.expected);
    }
}

// The two probe results have the same type and sit side by side in the call, so the mixed pairs
// matter: with amd true and nvidia false, amf must be on and nvenc off, which swapped arguments
// would reverse.
TEST(RepeaterEncoder, AvailabilityFollowsTheProbes) {
    for (bool amd : {false, true}) {
        for (bool nvidia : {false, true}) {
            EXPECT_TRUE(repeaterEncoderAvailable(DvbEncoder::software, amd, nvidia));
            EXPECT_EQ(repeaterEncoderAvailable(DvbEncoder::nvenc, amd, nvidia), nvidia);
            EXPECT_EQ(repeaterEncoderAvailable(DvbEncoder::amf, amd, nvidia), amd);
            EXPECT_FALSE(repeaterEncoderAvailable(DvbEncoder::vaapi, amd, nvidia));
            EXPECT_FALSE(repeaterEncoderAvailable(DvbEncoder::qsv, amd, nvidia));
        }
    }
}

TEST(RepeaterEncoder, QualityMenuLabels) {
    EXPECT_EQ(repeaterQualityLabel(Quality::low, DvbEncoder::software), "Software (x264) - LOW  854 x 480 / 800 Kbps");
    EXPECT_EQ(repeaterQualityLabel(Quality::high, DvbEncoder::nvenc),
              "NVIDIA NVENC - HIGH  1920 x 1080 / 2500 Kbps");
    EXPECT_EQ(repeaterQualityLabel(Quality::medium, DvbEncoder::amf), "AMD AMF - MEDIUM  1280 x 720 / 1500 Kbps");
    // An encoder the repeater does not offer is labelled as software, matching what
    // repeaterEncoderFromName gives for "qsv".
    EXPECT_EQ(repeaterQualityLabel(Quality::medium, DvbEncoder::qsv),
              "Software (x264) - MEDIUM  1280 x 720 / 1500 Kbps");
}

TEST(RetryPolicy, DoublesUpToSixteenSeconds) {
    struct Case {
        int attempt;
        std::chrono::seconds delay;
    };
    // The delay is 1s doubled once per attempt, counted from 0: attempt 3 gives 8s, attempt 4
    // reaches the 16s cap and attempt 10 stays there. The largest int is included because doubling
    // that often would overflow unless the cap is applied first.
    for (const Case& c : {Case{0, 1s}, Case{1, 2s}, Case{2, 4s}, Case{3, 8s}, Case{4, 16s}, Case{10, 16s},
                          Case{std::numeric_limits<int>::max(), 16s}}) {
        EXPECT_EQ(RetryPolicy::delay(c.attempt), c.delay) << c.attempt;
    }
    EXPECT_EQ(argumentErrorOf([] { RetryPolicy::delay(-1); }), "attempt");
    EXPECT_EQ(argumentErrorOf([] { RetryPolicy::delay(std::numeric_limits<int>::min()); }), "attempt");
}

TEST(StallWatchdog, ReportsOnceEveryTenSecondsWithoutMovement) {
    StallWatchdog<> watchdog;
    struct Step {
        Micros now;
        bool active;
        std::optional<double> position;
        bool stalled;
    };
    // The limit must be exceeded, not just reached: 10s after the first sample is still quiet, one
    // microsecond more reports. A report restarts the count at its own time, so after 10s + 1us
    // the next one is due past 20s + 1us, which makes 20s + 2us the first stalled sample. The
    // steps share one watchdog and depend on this order.
    const Step steps[] = {
        {0s, true, 3.5, false},
        {10s, true, 3.5, false},
        {10s + 1us, true, 3.5, true},
        {15s, true, 3.5, false},
        {20s + 1us, true, 3.5, false},
        {20s + 2us, true, 3.5, true},
        // Movement starts a new count.
        {21s, true, 4.0, false},
        {31s, true, 4.0, false},
        {31s + 1us, true, 4.0, true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(watchdog.sample(s.now, s.active, s.position), s.stalled) << s.now.count();
    }
}

TEST(StallWatchdog, InactiveSampleForgetsEverything) {
    StallWatchdog<> watchdog;
    EXPECT_FALSE(watchdog.sample(0s, true, 1.0));
    EXPECT_FALSE(watchdog.sample(9s, true, 1.0));
    // The inactive sample drops the start time as well as the position. Counted from 0s, the
    // sample at 12s would already be over the limit; instead it starts a new count, which 22s just
    // reaches and 22s + 1us exceeds.
    EXPECT_FALSE(watchdog.sample(10s, false, 1.0));
    EXPECT_FALSE(watchdog.sample(12s, true, 1.0));
    EXPECT_FALSE(watchdog.sample(22s, true, 1.0));
    EXPECT_TRUE(watchdog.sample(22s + 1us, true, 1.0));
}

// Two absent positions in a row compare as equal, so a source that never gives a position is still
// reported once the limit has passed.
TEST(StallWatchdog, AbsentPositionsCountAsUnchanged) {
    StallWatchdog<> watchdog;
    EXPECT_FALSE(watchdog.sample(5s, true, std::nullopt));
    EXPECT_FALSE(watchdog.sample(15s, true, std::nullopt));
    EXPECT_TRUE(watchdog.sample(15s + 1us, true, std::nullopt));
    EXPECT_FALSE(watchdog.sample(16s, true, 0.0));
    // After a reset the next sample only starts a count, whatever its time: 100s is the new start,
    // and 111s lies 11s after it.
    watchdog.reset();
    EXPECT_FALSE(watchdog.sample(100s, true, std::nullopt));
    EXPECT_TRUE(watchdog.sample(111s, true, std::nullopt));
}

TEST(StallWatchdog, LimitIsAConstructorParameter) {
    // The template argument is the position's type, here int, and the constructor takes the limit.
    // The comparison stays strict: 50ms is quiet, 51ms reports.
    StallWatchdog<int> watchdog(50ms);
    EXPECT_FALSE(watchdog.sample(0ms, true, 7));
    EXPECT_FALSE(watchdog.sample(50ms, true, 7));
    EXPECT_TRUE(watchdog.sample(51ms, true, 7));
}

TEST(RtmpEndpoint, JoinsServerAndTrimmedKey) {
    struct Case {
        std::string server, key, expected;
    };
    for (const Case& c : {
             Case{"rtmp://repeater.example:1935/live/", "  abc123  ", "rtmp://repeater.example:1935/live/abc123"},
             Case{"rtmp://repeater.example:1935/live", "abc123", "rtmp://repeater.example:1935/live/abc123"},
             Case{"  rtmps://repeater.example/live  ", "k", "rtmps://repeater.example/live/k"},
             Case{"RTMP://repeater.example/live", "k", "rtmp://repeater.example/live/k"},
             Case{"rtmp://192.168.1.20/", "obs", "rtmp://192.168.1.20/obs"},
         }) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(rtmpEndpoint(c.server, c.key).toString().toStdString(), c.expected);
    }
}

TEST(RtmpEndpoint, RefusalsCarryTheOperatorsMessage) {
    const std::string invalid = "Invalid server URL. Check its scheme and host.";
    const std::string credentials = "RTMP server must not contain credentials, a query or fragment.";
    struct Case {
        std::string server, key, message;
    };
    // The order of the checks shows when several things are wrong: with both fields empty the
    // server is named, not the key. A blank field counts as empty because trimming comes first. A
    // user name without a password is already enough for the credentials message.
    for (const Case& c : {
             Case{"   ", "key", "RTMP server URL is empty."},
             Case{"rtmp://h/live", " \t ", "Stream key is empty. Configure it in Settings."},
             Case{"", "", "RTMP server URL is empty."},
             Case{"http://h/live", "key", invalid},
             Case{"rtmp:///live", "key", invalid},
             Case{"rtmp://h/li ve", "key", invalid},
             Case{"live/key", "key", invalid},
             Case{"rtmp://user:pw@h/live", "key", credentials},
             Case{"rtmp://user@h/live", "key", credentials},
             Case{"rtmp://h/live?auth=1", "key", credentials},
             Case{"rtmp://h/live#x", "key", credentials},
             Case{"rtmp://h/live", "abc#def", "RTMP stream key must not contain a URL fragment."},
         }) {
        SCOPED_TRACE(c.server + " | " + c.key);
        EXPECT_EQ(formatErrorOf([&] { rtmpEndpoint(c.server, c.key); }), c.message);
    }
}

TEST(HlsEndpoint, BuiltInPlaylistIsValid) {
    const QUrl url = hlsEndpoint();
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_TRUE(url.path().endsWith("/index.m3u8"));
    // The built-in RTMP server must pass the same checks as one typed in; a refusal would throw
    // here and fail the test.
    EXPECT_EQ(rtmpEndpoint(std::string(repeaterRtmpServer), "key").path(), "/live/key");
}

TEST(HlsEndpoint, PathCompletionAndRefusals) {
    struct Case {
        std::string url, expected;
    };
    // A path that already ends in .m3u8, in whatever case, is kept as written. Otherwise trailing
    // slashes are dropped and /index.m3u8 is added, so "/hls//" becomes "/hls/index.m3u8" and an
    // empty path becomes "/index.m3u8".
    for (const Case& c : {
             Case{"https://r.example/hls/stream.M3U8", "https://r.example/hls/stream.M3U8"},
             Case{"https://r.example/hls//", "https://r.example/hls/index.m3u8"},
             Case{"http://r.example", "http://r.example/index.m3u8"},
             Case{" https://r.example/a ", "https://r.example/a/index.m3u8"},
         }) {
        EXPECT_EQ(hlsEndpoint(c.url).toString().toStdString(), c.expected) << c.url;
    }
    const std::string bad = "HLS URL must not contain credentials or a fragment.";
    EXPECT_EQ(formatErrorOf([] { hlsEndpoint("https://u:p@r.example/index.m3u8"); }), bad);
    EXPECT_EQ(formatErrorOf([] { hlsEndpoint("https://r.example/index.m3u8#top"); }), bad);
    EXPECT_EQ(formatErrorOf([] { hlsEndpoint("rtmp://r.example/index.m3u8"); }),
              "Invalid server URL. Check its scheme and host.");
}

TEST(SlideIndex, FiveSecondsPerSlide) {
    struct Case {
        Micros elapsed;
        int count, index;
    };
    // The index is the number of whole 5s periods modulo the count: 14999ms holds two, giving 2 of
    // 20, and 15s holds three, giving 0 of 3. The largest Micros value guards against arithmetic
    // that overflows or narrows to int before the modulo.
    for (const Case& c : {Case{4900ms, 3, 0}, Case{5s, 3, 1}, Case{15s, 3, 0}, Case{0s, 1, 0}, Case{14999ms, 20, 2},
                          Case{Micros::max(), 20, static_cast<int>((Micros::max().count() / 1'000'000 / 5) % 20)}}) {
        EXPECT_EQ(slideIndex(c.elapsed, c.count), c.index) << c.elapsed.count();
    }
    // The count must lie in 1 to 20. Zero has to be refused before the modulo, which would
    // otherwise divide by it.
    for (int count : {0, 21, -1}) EXPECT_EQ(argumentErrorOf([&] { slideIndex(1s, count); }), "count");
    EXPECT_EQ(argumentErrorOf([] { slideIndex(-1us, 3); }), "elapsed");
    // That 21 is refused is settled above; this block looks at the wording of the message, which
    // argumentErrorOf does not return.
    try {
        slideIndex(0s, 21);
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), "Select between 1 and 20 images.");
    }
}
