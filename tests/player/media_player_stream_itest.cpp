// The player against streams over HTTP: the fake board's transport stream with its bearer token, and
// peers that refuse, redirect, stall or send what is not video.
#include "player/media_player.h"
#include "player_fixtures.h"
#include "support/nginx_rtmp.h"

#include "core/repeater_endpoints.h"
#include "dvb/broadcast_data_mux.h"
#include "dvb/receive_buffer.h"

#include "fake_board.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

using namespace std::chrono_literals;

namespace telvor {
namespace {

using fake::FakeBoard;
using fake::Reply;
using fake::StreamPiece;
using testing::PlayerEvents;
using testing::quietPlayer;
using testing::runTask;
using testing::waitUntil;

// A number in libmpv's text form, whatever the locale.
double realOf(const std::string& text) {
    double value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

const QByteArray token = "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The stream as the board sends it: chunked, in pieces of 20 packets, a little faster than real time.
Reply streamReply(const QByteArray& bytes) {
    Reply reply;
    reply.chunked = true;
    reply.headers.append(fake::Header{"Content-Type", "video/mp2t"});
    auto offset = std::make_shared<qsizetype>(0);
    reply.source = [bytes, offset]() -> std::optional<StreamPiece> {
        if (*offset >= bytes.size()) return std::nullopt;
        StreamPiece next{bytes.mid(*offset, 188 * 20), 5ms};
        *offset += 188 * 20;
        return next;
    };
    return reply;
}

class BoardStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        testing::makeTransportStream(dir_->filePath("clip.ts"), 2.0);
        QFile file(dir_->filePath("clip.ts"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        stream_ = new QByteArray(file.readAll());
    }
    static void TearDownTestSuite() {
        delete stream_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(board.listen(fake::loopbackForTest()));
        ASSERT_TRUE(elsewhere.listen(QHostAddress::LocalHost));
        const QByteArray bytes = *stream_;
        board.handle("/rx/stream.ts", [bytes](const fake::Request& request) {
            if (request.header("authorization") != token) {
                return Reply::json(401, {{"ok", false}, {"auth_required", true}});
            }
            return streamReply(bytes);
        });
        elsewhere.handle("/stream.ts", [bytes](const fake::Request&) { return streamReply(bytes); });
    }

    static QByteArray authorizationOf(const fake::Request& request) {
        return request.header("authorization").value_or("(none)");
    }
    static MediaPlayer::Headers boardHeaders() { return {{"authorization", token.toStdString()}}; }

    static inline QTemporaryDir* dir_ = nullptr;
    static inline QByteArray* stream_ = nullptr;
    FakeBoard board;
    FakeBoard elsewhere;
};

TEST_F(BoardStreamTest, TheTokenGoesToTheBoardAloneAndNeverStaysWithThePlayer) {
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    runTask(player.open(board.url("/rx/stream.ts"), boardHeaders()));
    EXPECT_EQ(player.url(), board.url("/rx/stream.ts"));
    ASSERT_TRUE(waitUntil([&] { return events.lastPosition() > 300 || events.ended(); }));
    EXPECT_TRUE(player.playing());
    EXPECT_EQ(player.videoSize(), QSize(320, 240));

    // libmpv itself never holds the token: not as an option, not in the address it reads.
    EXPECT_EQ(runTask(player.property("http-header-fields")), nlohmann::ordered_json::array());
    EXPECT_EQ(runTask(player.propertyText("path")).find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(runTask(player.propertyText("path")).find(board.host().toStdString()), std::string::npos);

    ASSERT_TRUE(waitUntil([&] { return events.ended(); }, 20s));
    EXPECT_EQ(events.completed, 1);
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
    const auto requests = board.requests("/rx/stream.ts");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) EXPECT_EQ(authorizationOf(request), token);

    // The next address is read without it.
    events.clear();
    runTask(player.open(elsewhere.url("/stream.ts")));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }, 20s));
    EXPECT_EQ(events.completed, 1);
    ASSERT_FALSE(elsewhere.requests("/stream.ts").empty());
    for (const auto& request : elsewhere.requests("/stream.ts")) EXPECT_EQ(authorizationOf(request), "(none)");
}

TEST_F(BoardStreamTest, RefusalsAndRedirectsEndInAnErrorAndTheTokenStaysHome) {
    // A board that sends the player elsewhere: the redirect is not followed with the token, nor at all.
    board.script("/moved.ts", Reply::redirect(elsewhere.url("/stream.ts").toEncoded()));
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    struct Case {
        const char* path;
        MediaPlayer::Headers headers;
    };
    for (const Case& c : {Case{"/rx/stream.ts", {}}, Case{"/moved.ts", boardHeaders()}}) {
        SCOPED_TRACE(c.path);
        events.clear();
        runTask(player.open(board.url(c.path), c.headers));
        ASSERT_TRUE(waitUntil([&] { return events.ended(); }, 20s));
        ASSERT_EQ(events.errors.size(), 1);
        EXPECT_TRUE(events.errors.front().startsWith("Playback failed: ")) << events.errors.front().toStdString();
    }
    EXPECT_TRUE(elsewhere.requests().empty());

    events.clear();
    runTask(player.open(board.url("/rx/stream.ts"), boardHeaders()));
    ASSERT_TRUE(waitUntil([&] { return events.lastPosition() > 300 || events.ended(); }, 20s));
    EXPECT_TRUE(events.errors.isEmpty());
}

TEST_F(BoardStreamTest, AStreamThatStallsEndsAndTheNextOnePlays) {
    // A tenth of the stream, then silence with the connection held open.
    Reply stalled;
    stalled.headers.append(fake::Header{"Content-Type", "video/mp2t"});
    stalled.chunked = true;
    for (qsizetype at = 0; at < stream_->size() / 10; at += 188 * 20)
        stalled.pieces.push_back(stream_->mid(at, 188 * 20));
    stalled.pieceGap = 5ms;
    stalled.stallAfterPieces = true;
    board.script("/stall.ts", stalled);

    MediaPlayerOptions options = quietPlayer({{"network-timeout", "1"}});
    options.headerForwarder.upstream.idle = 1s;
    MediaPlayer player(options);
    PlayerEvents events(player);
    // Read directly by libmpv, and through the forwarder of an open with headers.
    for (const bool withHeaders : {false, true}) {
        SCOPED_TRACE(withHeaders ? "with headers" : "without headers");
        events.clear();
        runTask(player.open(board.url("/stall.ts"), withHeaders ? boardHeaders() : MediaPlayer::Headers{}));
        ASSERT_TRUE(waitUntil([&] { return events.ended(); }, 30s));
        EXPECT_FALSE(player.playing());
        EXPECT_FALSE(player.buffering());
    }
    events.clear();
    runTask(player.open(board.url("/rx/stream.ts"), boardHeaders()));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }, 20s));
    EXPECT_EQ(events.completed, 1);
    EXPECT_GT(events.lastPosition(), 1000);
}

TEST_F(BoardStreamTest, AStationStreamWithItsDataTablePlaysFromItsFirstSecond) {
    // A station's transmission as the board passes it on: the programme table also names the broadcast data,
    // a stream the demuxer has no codec for. Two seconds of it, then the connection held open (a receiver that
    // joined as the transmission began, nothing later yet): the picture must come from what has arrived, not
    // after the demuxer's whole probe length, which this stream does not reach before the network time-out.
    Reply live;
    live.headers.append(fake::Header{"Content-Type", "video/mp2t"});
    live.chunked = true;
    const QByteArray withData = BroadcastDataMux(0x1000).rewrite(*stream_);
    ASSERT_NE(withData.indexOf(broadcastDataPmtEntry()), -1);
    for (qsizetype at = 0; at < withData.size(); at += 188 * 20) live.pieces.push_back(withData.mid(at, 188 * 20));
    live.pieceGap = 5ms;
    live.stallAfterPieces = true;
    board.script("/live.ts", live);

    for (const DvbReceiveBuffer* profile : {&DvbReceiveBuffer::lowLatency(), &DvbReceiveBuffer::normal()}) {
        SCOPED_TRACE(profile->targetCacheSeconds());
        MediaPlayer player(quietPlayer());
        PlayerEvents events(player);
        for (const auto& [name, value] : profile->mpvOptions()) runTask(player.setProperty(name, value));
        runTask(player.open(board.url("/live.ts"), boardHeaders()));
        // Well inside the 15 s after which the held stream would end and the probe with it.
        ASSERT_TRUE(waitUntil([&] { return events.lastPosition() > 300 || events.ended(); }, 10s))
            << events.errors.join('\n').toStdString();
        EXPECT_FALSE(events.ended());
        EXPECT_EQ(player.videoSize(), QSize(320, 240));
        runTask(player.stop());
    }
}

TEST_F(BoardStreamTest, EachProfileSetsThePlayersWholeChainAndTheNextOneSetsItBack) {
    // One player opening the board's stream with one profile after the other, as the station does when the
    // low-latency setting changes: the low-latency profile keeps no audio buffer of the player's own and decodes
    // on one thread (each further thread holds a picture back), and the profile after it gives both back.
    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    const DvbReceiveBuffer* profiles[] = {&DvbReceiveBuffer::lowLatency(), &DvbReceiveBuffer::normal(),
                                          &DvbReceiveBuffer::lowLatency()};
    for (const DvbReceiveBuffer* profile : profiles) {
        SCOPED_TRACE(profile->targetCacheSeconds());
        for (const auto& [name, value] : profile->mpvOptions()) runTask(player.setProperty(name, value));
        const int ended = events.completed;
        runTask(player.open(board.url("/rx/stream.ts"), boardHeaders()));
        ASSERT_TRUE(waitUntil([&] { return events.completed > ended || !events.errors.isEmpty(); }, 20s));
        EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
        EXPECT_GT(events.lastPosition(), 1000);
        const bool low = profile->shortPlayback();
        EXPECT_DOUBLE_EQ(realOf(runTask(player.propertyText("audio-buffer"))), low ? 0.0 : 0.2);
        EXPECT_EQ(runTask(player.propertyText("vd-lavc-threads")), low ? "1" : "0");
        EXPECT_EQ(runTask(player.propertyText("video-latency-hacks")), low ? "yes" : "no");
    }
}

TEST_F(BoardStreamTest, TheReceiveCacheHoldsNoMoreThanItsBoundOfALongStream) {
    // 96 MiB of uncompressed picture, read faster than real time and played as fast as it decodes: the cache
    // ahead of the picture and behind it would each take every byte the player's defaults allow.
    const QString path = dir_->filePath("long.nut");
    testing::makeMediaFile(path, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-frames:v", "290", "-c:v",
                                  "rawvideo", "-pix_fmt", "yuv420p", "-f", "nut"});
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    Reply whole;
    whole.headers.append(fake::Header{"Content-Type", "application/octet-stream"});
    whole.body = file.readAll();
    ASSERT_GT(whole.body.size(), 3 * receiveCacheBoundBytes);
    board.script("/long.nut", whole);

    const LiveReceiveBuffer* profiles[] = {&DvbReceiveBuffer::lowLatency(), &DvbReceiveBuffer::normal(),
                                           &RepeaterReceiveBuffer::instance()};
    for (const LiveReceiveBuffer* profile : profiles) {
        MediaPlayer player(quietPlayer({{"untimed", "yes"}}));
        PlayerEvents events(player);
        for (const auto& [name, value] : profile->mpvOptions()) runTask(player.setProperty(name, value));
        runTask(player.open(board.url("/long.nut")));
        double held = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto& state = player.cacheState().json;
                if (state.is_object() && state.contains("total-bytes") && state["total-bytes"].is_number())
                    held = std::max(held, state["total-bytes"].get<double>());
                return events.ended();
            },
            60s));
        EXPECT_EQ(events.completed, 1) << events.errors.join('\n').toStdString();
        EXPECT_GT(held, 0);
        // The demuxer's estimate counts each packet's bookkeeping too.
        EXPECT_LE(held, 1.1 * double(receiveCacheBoundBytes));
    }
}

TEST_F(BoardStreamTest, WhatLiesAboutItsFormatEndsInAnError) {
    Reply lying;
    lying.headers.append(fake::Header{"Content-Type", "video/mp2t"});
    lying.body = stream_->left(188 * 3);
    lying.contentLength = 1 << 20;
    lying.closeAfter = true;
    board.script("/short.ts", lying);
    board.script("/page.ts", Reply::text(200, "<html><body>Not a stream</body></html>\n", "video/mp2t"));
    board.script("/json.ts", Reply::json(200, {{"ok", true}}));

    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    for (const char* path : {"/short.ts", "/page.ts", "/json.ts"}) {
        for (const bool withHeaders : {false, true}) {
            SCOPED_TRACE(std::string(path) + (withHeaders ? " with headers" : ""));
            events.clear();
            runTask(player.open(board.url(path), withHeaders ? boardHeaders() : MediaPlayer::Headers{}));
            ASSERT_TRUE(waitUntil([&] { return events.ended(); }, 20s));
            ASSERT_EQ(events.errors.size(), 1);
            EXPECT_TRUE(events.errors.front().startsWith("Playback failed: ")) << events.errors.front().toStdString();
        }
    }
}

TEST_F(BoardStreamTest, TheRepeaterPlaylistPlaysAndNeverSeesTheBoardToken) {
    testing::NginxRtmp nginx;
    const ScopedRepeaterEndpoints repeater(nginx.rtmpServer().toStdString(), nginx.playlistUrl("test").toStdString());
    QProcess publisher;
    publisher.start(testing::installedProgram("ffmpeg"),
                    testing::ffmpegLiveTestSource(30) +
                        QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "flv",
                                    rtmpEndpoint(repeaterRtmpServer(), "test").toString()});
    ASSERT_TRUE(publisher.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile(nginx.playlist("test")).size() > 0; }, 20s))
        << nginx.errorLog().toStdString();

    MediaPlayer player(quietPlayer());
    PlayerEvents events(player);
    // The board's stream first, with its token; then the repeater.
    runTask(player.open(board.url("/rx/stream.ts"), boardHeaders()));
    ASSERT_TRUE(waitUntil([&] { return events.lastPosition() > 200 || events.ended(); }, 20s));
    events.clear();
    for (const auto& [name, value] : RepeaterReceiveBuffer::instance().mpvOptions()) {
        runTask(player.setProperty(name, value));
    }
    runTask(player.command({"change-list", "demuxer-lavf-o", "add", "live_start_index=-1"}));
    runTask(player.open(hlsEndpoint()));
    ASSERT_TRUE(waitUntil([&] { return events.ended() || (player.playing() && events.lastPosition() > 1500); }, 30s))
        << events.errors.join('\n').toStdString();
    EXPECT_TRUE(events.errors.isEmpty());
    EXPECT_EQ(player.videoSize(), QSize(320, 240));
    EXPECT_TRUE(player.cacheState().cacheDuration.has_value());
    runTask(player.stop());
    publisher.terminate();
    publisher.waitForFinished(5000);

    const QStringList log = nginx.accessLog();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.front().startsWith("/hls/test/index.m3u8 ")) << log.front().toStdString();
    for (const QString& line : log) EXPECT_TRUE(line.endsWith(" -")) << line.toStdString();
}

TEST(ClickPlayerTest, PlaysApplicationSoundsWithoutVideo) {
    MediaPlayerOptions options;
    options.video = false;
    options.mpvOptions = {{"ao", "null"}};
    MediaPlayer player(options);
    PlayerEvents events(player);
    runTask(player.open(QUrl("asset:///assets/click.wav")));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
    EXPECT_EQ(runTask(player.propertyText("vid")), "no");

    for (const char* missing : {"asset:///assets/none.wav", "asset:///assets/../assets/click.wav", "asset://host/x"}) {
        SCOPED_TRACE(missing);
        events.clear();
        runTask(player.open(QUrl(missing)));
        ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
        EXPECT_EQ(events.errors.size(), 1);
    }
}

TEST(AudioOutputTest, ListsTheSoundServersOutputsAndPlaysOnTheChosenOne) {
    MediaPlayerOptions options;
    options.video = false;
    MediaPlayer player(options);
    PlayerEvents events(player);
    player.handle();
    // The test surroundings' PulseAudio has the null sink "telvor_null".
    ASSERT_TRUE(waitUntil([&] { return player.audioDevices().size() > 1; }));
    const auto& outputs = player.audioDevices();
    EXPECT_EQ(outputs.front().name, "auto");
    const auto sink = std::find_if(outputs.begin(), outputs.end(),
                                   [](const AudioOutput& o) { return o.name == "pulse/telvor_null"; });
    ASSERT_NE(sink, outputs.end());
    EXPECT_FALSE(sink->description.empty());
    EXPECT_GE(events.audioDeviceChanges, 1);

    runTask(player.setAudioDevice("pulse/telvor_null"));
    EXPECT_EQ(runTask(player.propertyText("audio-device")), "pulse/telvor_null");
    runTask(player.setVolume(40));
    runTask(player.open(QUrl("asset:///assets/click.wav")));
    ASSERT_TRUE(waitUntil([&] { return events.ended(); }));
    EXPECT_EQ(events.completed, 1);
    EXPECT_TRUE(events.errors.isEmpty()) << events.errors.join('\n').toStdString();
}

}  // namespace
}  // namespace telvor
