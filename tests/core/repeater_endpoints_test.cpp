/*
 * Checks how the addresses for sending to and watching a repeater are built, refused and replaced.
 * rtmpEndpoint joins a server and a stream key into one URL, and rtmpDestination takes that URL
 * apart again; hlsEndpoint completes a playlist address. The built-in addresses are process-wide
 * state that ScopedRepeaterEndpoints overrides for its lifetime, so these tests compare the values
 * before, during and after. Replacement addresses, whether from that class or from the
 * environment, have to be on loopback.
 */
#include "core/repeater_endpoints.h"

#include "core/environment.h"
#include "support/error_helpers.h"

#include <gtest/gtest.h>

#include <string>

using namespace telvor;

using telvor::testing::formatErrorOf;

TEST(RtmpEndpoint, JoinsServerAndTrimmedKey) {
    struct Case {
        std::string server, key, expected;
    };
    // Blanks around both parts go, exactly one slash joins them whether or not the server ends in
    // one, and the scheme comes out in lower case.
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

// Whatever the key holds stays its one last path segment: the server's application, host and port are the same
// for every key, nothing becomes a query, and the key comes back as typed.
TEST(RtmpEndpoint, TheKeyIsOnePathSegmentWhateverItHolds) {
    struct Case {
        std::string key, segment;
    };
    // The characters that could end the segment or start another part of the URL have to be
    // escaped, and blanks inside a key are kept. ".." must survive as it is and not climb out of
    // the application path. The control-character literal is split in two because the "c" would
    // otherwise be read as a further digit of the \x01 escape.
    for (const Case& c : {
             Case{"abc123-XY_z.~", "abc123-XY_z.~"},
             Case{"abc/def", "abc%2Fdef"},
             Case{"abc?token=1&x", "abc%3Ftoken%3D1%26x"},
             Case{"a\\b", "a%5Cb"},
             Case{"a b\tc", "a%20b%09c"},
             Case{"a\nb\x01"
                  "c\x7f",
                  "a%0Ab%01c%7F"},
             Case{"..", ".."},
             Case{"100%", "100%25"},
             Case{"../..", "..%2F.."},
             Case{"@evil.example:80", "%40evil.example%3A80"},
         }) {
        SCOPED_TRACE(c.key);
        const QUrl url = rtmpEndpoint("rtmps://repeater.example:4443/live", c.key);
        // FullyEncoded shows the escapes as they go out; the default form of toString would decode
        // some of them and hide a difference.
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), "rtmps://repeater.example:4443/live/" + c.segment);
        EXPECT_EQ(url.host().toStdString(), "repeater.example");
        EXPECT_EQ(url.port(), 4443);
        EXPECT_FALSE(url.hasQuery());
        const RtmpDestination destination = rtmpDestination(url);
        EXPECT_EQ(destination.applicationPath.toStdString(), "/live/");
        // The way back decodes exactly once: "100%" travels as "100%25" and returns as "100%".
        EXPECT_EQ(destination.streamKey, c.key);
    }
}

TEST(RtmpEndpoint, TheBuiltInRepeaterIsReachedOverTls) {
    EXPECT_TRUE(repeaterRtmpServer().starts_with("rtmps://")) << repeaterRtmpServer();
}

TEST(RtmpEndpoint, RefusalsCarryTheOperatorsMessage) {
    const std::string invalid = "Invalid server URL. Check its scheme and host.";
    const std::string credentials = "RTMP server must not contain credentials, a query or fragment.";
    struct Case {
        std::string server, key, message;
    };
    // The server is judged before the key, so two empty fields report the server. A missing host,
    // a missing scheme, a foreign scheme and a blank inside the path share one message, while
    // credentials, a query and a fragment share another.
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
    // The built-in server ends in the application "live", and the key becomes the segment after
    // it.
    EXPECT_EQ(rtmpEndpoint(repeaterRtmpServer(), "key").path(), "/live/key");
}

TEST(RepeaterEndpoints, ATestRepeaterOnLoopbackStandsInWhileItLives) {
    const std::string builtInHls = repeaterHlsUrl();
    const std::string builtInRtmp = repeaterRtmpServer();
    {
        // Takes effect at once for the functions that read the built-in addresses, and lasts until
        // the end of the block.
        const ScopedRepeaterEndpoints local("rtmp://127.0.0.1:1935/live", "http://127.0.0.3:8080/hls/k/index.m3u8");
        EXPECT_EQ(repeaterRtmpServer(), "rtmp://127.0.0.1:1935/live");
        EXPECT_EQ(hlsEndpoint().toString().toStdString(), "http://127.0.0.3:8080/hls/k/index.m3u8");
        {
            // Nested overrides unwind in order: the end of this block brings back the outer pair,
            // not the built-in one. The address without a playlist name is completed just as an
            // operator's would be.
            const ScopedRepeaterEndpoints inner("rtmp://127.0.0.9/live", "http://127.0.0.9/hls");
            EXPECT_EQ(hlsEndpoint().toString().toStdString(), "http://127.0.0.9/hls/index.m3u8");
        }
        EXPECT_EQ(repeaterRtmpServer(), "rtmp://127.0.0.1:1935/live");
    }
    EXPECT_EQ(repeaterHlsUrl(), builtInHls);
    EXPECT_EQ(repeaterRtmpServer(), builtInRtmp);
    // Only loopback addresses: the real network is never a test's repeater.
    for (const auto& [rtmp, hls] : {std::pair{"rtmp://10.0.0.1/live", "http://127.0.0.1/hls"},
                                    std::pair{"rtmp://127.0.0.1/live", "http://repeater.example/hls"},
                                    std::pair{"rtmp://localhost/live", "http://127.0.0.1/hls"}}) {
        EXPECT_THROW(ScopedRepeaterEndpoints(rtmp, hls), ArgumentError) << rtmp << " " << hls;
    }
    // A constructor that throws has no destructor run to undo its work, so a refused pair must not
    // have changed anything.
    EXPECT_EQ(repeaterHlsUrl(), builtInHls);
}

TEST(RepeaterEndpoints, TheEnvironmentNamesARepeaterOfItsOwnOnlyWholeAndOnLoopback) {
    struct Case {
        const char* rtmp;
        const char* hls;
        bool refused;
    };
    for (const Case& c :
         {Case{"rtmp://127.3.0.1:1935/live", "http://127.3.0.1:8089/hls/k/index.m3u8", false},
          Case{"rtmp://127.3.0.1:1935/live", "", true}, Case{"", "http://127.3.0.1:8089/hls/k/index.m3u8", true},
          Case{"rtmp://192.0.2.1/live", "http://127.0.0.1/hls", true},
          Case{"rtmp://127.0.0.1/live", "http://localhost/hls", true}}) {
        const ScopedEnvironment rtmp("TELVOR_REPEATER_RTMP_SERVER", c.rtmp);
        const ScopedEnvironment hls("TELVOR_REPEATER_HLS_URL", c.hls);
        if (c.refused) {
            EXPECT_THROW(repeaterEndpointsFromEnvironment(), ArgumentError) << c.rtmp << " " << c.hls;
            continue;
        }
        const auto endpoints = repeaterEndpointsFromEnvironment();
        ASSERT_TRUE(endpoints.has_value());
        EXPECT_EQ(endpoints->rtmpServer, c.rtmp);
        EXPECT_EQ(endpoints->hlsUrl, c.hls);
    }
    // With both blank there is no override, which is a normal state and no error.
    const ScopedEnvironment rtmp("TELVOR_REPEATER_RTMP_SERVER", "");
    const ScopedEnvironment hls("TELVOR_REPEATER_HLS_URL", "");
    EXPECT_FALSE(repeaterEndpointsFromEnvironment().has_value());
}

TEST(HlsEndpoint, PathCompletionAndRefusals) {
    struct Case {
        std::string url, expected;
    };
    // A path that already ends in .m3u8, in whatever case, is kept. Otherwise trailing slashes are
    // dropped and index.m3u8 is appended, so "/hls//" becomes "/hls/index.m3u8".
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
