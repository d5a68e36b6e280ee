// The auxiliary PCM feed over real sockets: pacing, CW on the left channel, clip sound on the right, one
// current connection, and a real FFmpeg recording it to WAV.
#include "media/pcm_feed.h"

#include "core/child_process.h"
#include "core/clock.h"
#include "core/errors.h"
#include "support/ffmpeg_sources.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

Stereo decode(const QByteArray& body) {
    Stereo out;
    const qsizetype frames = body.size() / 8;
    for (qsizetype i = 0; i < frames; ++i) {
        out.left.push_back(qFromLittleEndian<float>(body.constData() + 8 * i));
        out.right.push_back(qFromLittleEndian<float>(body.constData() + 8 * i + 4));
    }
    return out;
}

// Index of the first sample equal to `value` and how many follow it without a break.
std::pair<qsizetype, qsizetype> run(const std::vector<float>& samples, float value) {
    qsizetype first = -1, length = 0;
    for (qsizetype i = 0; i < qsizetype(samples.size()); ++i) {
        if (samples[size_t(i)] == value) {
            if (first < 0) first = i;
            if (first + length == i) ++length;
        }
    }
    return {first, length};
}

std::unique_ptr<RawHttpClient> connect(const PcmFeed& feed) {
    auto client = std::make_unique<RawHttpClient>(quint16(feed.uri().port()));
    client->send("GET " + feed.uri().path().toUtf8() + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client;
}

template <typename T>
std::string failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// Sends 10 s of CW and keeps the state error it ends with.
QCoro::Task<> sendLongTone(PcmFeed* feed, std::string* failure) {
    const std::vector<float> tone(441000, 0.5f);
    try {
        co_await feed->send(tone);
    } catch (const StateError& error) {
        *failure = error.what();
    }
}

// Reads one stream on a thread of its own with plain blocking sockets and counts the bytes of its body.
class ThreadedStreamReader {
public:
    ThreadedStreamReader(quint16 port, const QByteArray& path) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(socket_, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) return;
        thread_ = std::thread([this] {
            QByteArray head;
            char buffer[16384];
            for (;;) {
                const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                qint64 body = n;
                if (!headDone_) {
                    head.append(buffer, qsizetype(n));
                    const qsizetype end = head.indexOf("\r\n\r\n");
                    if (end < 0) continue;
                    headDone_ = true;
                    body = head.size() - end - 4;
                }
                {
                    const std::lock_guard lock(mutex_);
                    bytes_ += body;
                }
                changed_.notify_all();
            }
        });
    }
    ~ThreadedStreamReader() {
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    qint64 bodyBytes() {
        const std::lock_guard lock(mutex_);
        return bytes_;
    }
    // Waits on this thread alone (the event loop does not turn meanwhile).
    bool waitForBodyBytes(qint64 count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return bytes_ >= count; });
    }

private:
    int socket_ = -1;
    bool headDone_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    qint64 bytes_ = 0;
    std::thread thread_;
};

}  // namespace

// Paced by the feed's clock, here one the test moves: the lead at once, then exactly the frames due by the clock's
// reading, all of them silent, and made by the loop no later than they are sent.
TEST(PcmFeedTest, StreamsSilenceAheadOfTheClockAtTheRate) {
    const auto clock = std::make_shared<ManualClock>(Micros{3'000'000});
    PcmFeed feed(clock);
    feed.start();
    EXPECT_TRUE(feed.uri().path().endsWith("/pcm"));
    EXPECT_EQ(feed.uri().host(), "127.0.0.1");
    auto client = connect(feed);
    ASSERT_TRUE(client->waitForHead());
    EXPECT_TRUE(client->head().contains("application/octet-stream"));
    ASSERT_TRUE(feed.connectedAtMicros().has_value());
    const struct {
        const char* step;
        std::int64_t advanceMs;
        qsizetype frames;
    } steps[] = {
        {"at the connection: the 100 ms lead", 0, 4410},
        {"2 s on: floor(88,200 x 1.0005) + 4,410", 2000, 92654},
        {"10 s on: floor(441,000 x 1.0005) + 4,410", 8000, 445630},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        clock->advance(std::chrono::milliseconds(step.advanceMs));
        ASSERT_TRUE(waitUntil([&] { return client->bodySize() >= 8 * step.frames || client->closed(); }, 30s));
        // The writer counts a block as sent once its send returned, which may come after the reader has it.
        EXPECT_TRUE(waitUntil([&] { return feed.samplesSent() >= step.frames; }, 30s));
        // The clock stands still now, so nothing more falls due.
        EXPECT_EQ(client->bodySize(), 8 * step.frames);
        EXPECT_EQ(feed.samplesSent(), step.frames);
        EXPECT_TRUE(waitUntil([&] { return feed.samplesWritten() >= step.frames; }, 30s));
    }
    const Stereo stream = decode(client->body());
    EXPECT_EQ(run(stream.left, 0.0f).second, qsizetype(stream.left.size()));
    EXPECT_EQ(run(stream.right, 0.0f).second, qsizetype(stream.right.size()));
}

TEST(PcmFeedTest, TheStreamFlowsOnWhileTheEventLoopIsHeldUp) {
    PcmFeed feed;
    feed.start();
    // The encoder is a process of its own: its reads go on whatever the station's event loop does.
    ThreadedStreamReader reader(quint16(feed.uri().port()), feed.uri().path().toUtf8());
    ASSERT_TRUE(waitUntil([&] { return reader.bodyBytes() >= 35280; }, 30s));
    // Held up as by a long job on the loop, which turns again only once half a second of frames more has come.
    const qint64 before = reader.bodyBytes();
    EXPECT_TRUE(reader.waitForBodyBytes(before + 44100 * 8 / 2, 30s))
        << "the stream stood still while the loop was held up";
}

TEST(PcmFeedTest, InterleavesFrameByFrame) {
    EXPECT_EQ(PcmFeed::interleave({1, 2, 3}, {4, 5, 6}), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(PcmFeedTest, RequestsWithoutThePerStartSegmentAreCut) {
    PcmFeed feed;
    feed.start();
    RawHttpClient client(quint16(feed.uri().port()));
    client.send("GET /pcm HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.status(), 0);
    EXPECT_EQ(feed.connectedAtMicros(), std::nullopt);
}

// Another local account with the feed's whole address (it is on FFmpeg's command line) neither hears the
// transmission's sound nor takes the feed from the encoder, which a newer connection of the own account would.
TEST(PcmFeedTest, AnotherAccountWithTheAddressNeitherHearsNorTakesTheFeed) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    PcmFeed feed;
    feed.start();
    auto encoder = connect(feed);
    ASSERT_TRUE(encoder->waitForBytes(35280));
    const auto connectedAt = feed.connectedAtMicros();
    EXPECT_EQ(otherAccountHttpStatus("GET", feed.uri()), "000");
    EXPECT_EQ(feed.connectedAtMicros(), connectedAt);
    const qsizetype before = encoder->received().size();
    EXPECT_TRUE(encoder->waitForBytes(before + 8820));
    EXPECT_FALSE(encoder->closed());
}

TEST(PcmFeedTest, CwPlaysOnTheLeftWithoutAGapAndSendEndsAfterIt) {
    PcmFeed feed;
    EXPECT_EQ(failureOf(feed.send({0.5f})), "CW audio is unavailable or already playing.");
    feed.start();
    auto client = connect(feed);
    ASSERT_TRUE(client->waitForBytes(1000));
    bool sent = false;
    std::string secondFailure;
    auto sending = [](PcmFeed* f, bool* done) -> QCoro::Task<> {
        const std::vector<float> tone(44100, 0.5f);
        co_await f->send(tone);
        *done = true;
    }(&feed, &sent);
    spinFor(50ms);
    EXPECT_EQ(failureOf(feed.send({0.25f})), "CW audio is unavailable or already playing.");
    ASSERT_TRUE(waitUntil([&] { return sent; }, 8s));
    const Stereo stream = decode(client->body());
    const auto [first, length] = run(stream.left, 0.5f);
    EXPECT_EQ(length, 44100);
    // send returned 400 ms or more after the last CW frame went out, which by then lies well behind.
    EXPECT_GT(qsizetype(stream.left.size()) - (first + length), 4410);
    EXPECT_EQ(run(stream.right, 0.0f).second, qsizetype(stream.right.size()));
}

TEST(PcmFeedTest, CwFailsWhenTheFeedClosesOrTheEncoderGoes) {
    struct Case {
        const char* name;
        std::function<void(PcmFeed&, RawHttpClient&)> interrupt;
        const char* failure;
    };
    const std::vector<Case> cases{
        {"feed closed", [](PcmFeed& feed, RawHttpClient&) { feed.close(); },
         "CW audio interrupted by publisher teardown."},
        {"encoder gone", [](PcmFeed&, RawHttpClient& client) { client.disconnect(); },
         "CW audio encoder disconnected."},
    };
    for (const Case& c : cases) {
        PcmFeed feed;
        feed.start();
        auto client = connect(feed);
        ASSERT_TRUE(client->waitForBytes(1000)) << c.name;
        std::string failure;
        auto sending = sendLongTone(&feed, &failure);
        spinFor(100ms);
        c.interrupt(feed, *client);
        ASSERT_TRUE(waitUntil([&] { return !failure.empty(); })) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_TRUE(waitUntil([&] { return !feed.connectedAtMicros().has_value(); })) << c.name;
        EXPECT_TRUE(client->waitClosed()) << c.name;
    }
}

TEST(PcmFeedTest, ClipSoundStartsAtItsAnchorOnTheRight) {
    PcmFeed feed;
    feed.start();
    EXPECT_THROW(feed.startClip(), StateError);
    auto client = connect(feed);
    ASSERT_TRUE(client->waitForBytes(1000));
    spinFor(500ms);
    auto clip = feed.startClip();
    const std::int64_t written = feed.samplesWritten();
    const double now = double(wallClockMs());
    const double anchorMs = clip->anchor();
    EXPECT_EQ(*clip->anchorSample(), written + 11025);
    EXPECT_GE(anchorMs, now + 250 - 1);
    EXPECT_EQ(clip->anchor(), anchorMs);  // fixed by the first call
    clip->add(std::vector<float>(4410, 0.25f));
    clip->add({});
    clip->end();
    ASSERT_TRUE(waitUntil([&] { return clip->drained().isDone(); }, 3s));
    EXPECT_FALSE(clip->active());
    // Drained once its last frame is made; the frames go out as they fall due.
    ASSERT_TRUE(client->waitForBytes(qsizetype(*clip->anchorSample() + 4410) * 8 + 1000));
    const Stereo stream = decode(client->body());
    const auto [first, length] = run(stream.right, 0.25f);
    EXPECT_EQ(first, *clip->anchorSample());
    EXPECT_EQ(length, 4410);
    EXPECT_EQ(run(stream.left, 0.0f).second, qsizetype(stream.left.size()));
    ASSERT_TRUE(clip->committedMs().has_value());
    EXPECT_NEAR(*clip->committedMs(), double(wallClockMs()), 300);
}

TEST(PcmFeedTest, LateClipSoundIsDroppedAndClipsReplaceEachOther) {
    PcmFeed feed;
    feed.start();
    auto client = connect(feed);
    ASSERT_TRUE(client->waitForBytes(1000));
    auto first = feed.startClip();
    first->anchor();
    spinFor(600ms);  // the anchor frame has gone out by now
    first->add(std::vector<float>(44100, 0.125f));
    spinFor(200ms);
    EXPECT_GT(first->consumed(), 11025);  // the part that came too late was skipped
    auto second = feed.startClip();
    EXPECT_TRUE(first->drained().isDone());
    EXPECT_TRUE(second->active());
    second->end();  // nothing added: drained at once
    EXPECT_TRUE(second->drained().isDone());
    auto third = feed.startClip();
    third->cancel();
    EXPECT_TRUE(third->drained().isDone());
    // What was still in time played after the skipped part, at its own place after the anchor.
    const Stereo stream = decode(client->body());
    const auto [start, length] = run(stream.right, 0.125f);
    ASSERT_GT(length, 0);
    EXPECT_GT(start, *first->anchorSample());
    EXPECT_LE(start - *first->anchorSample(), first->consumed());
}

// A clip that only the feed still holds may be cancelled through a plain pointer (the clip player's own
// clean-up does so): the cancel frees it as its very last step, after it has signalled the end.
TEST(PcmFeedTest, CancellingAClipOnlyTheFeedHoldsEndsItSafely) {
    PcmFeed feed;
    feed.start();
    auto client = connect(feed);
    ASSERT_TRUE(client->waitForBytes(1000));
    std::shared_ptr<PcmClip> clip = feed.startClip();
    const SharedResult<> drained = clip->drained();
    PcmClip* const held = clip.get();
    const std::weak_ptr<PcmClip> watch = clip;
    clip.reset();
    ASSERT_FALSE(watch.expired());
    held->cancel();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(drained.isDone());
    EXPECT_NO_THROW(feed.startClip());
}

TEST(PcmFeedTest, ANewConnectionSupersedesTheOldWithoutLosingItsState) {
    PcmFeed feed;
    feed.start();
    auto firstClient = connect(feed);
    ASSERT_TRUE(firstClient->waitForBytes(1000));
    auto secondClient = connect(feed);
    ASSERT_TRUE(secondClient->waitForBytes(1000));
    ASSERT_TRUE(firstClient->waitClosed());
    spinFor(100ms);
    EXPECT_TRUE(feed.connectedAtMicros().has_value()) << "the old connection's clean-up cleared the new one";
    EXPECT_NO_THROW(feed.startClip());
    const qsizetype before = secondClient->body().size();
    spinFor(200ms);
    EXPECT_GT(secondClient->body().size(), before);
}

TEST(PcmFeedTest, FfmpegRecordsToneLeftAndClipRight) {
    PcmFeed feed;
    feed.start();
    QTemporaryDir dir;
    const QString wav = dir.filePath("feed.wav");
    ChildProcess ffmpeg;
    runTask(ffmpeg.start(installedProgram("ffmpeg"),
                         {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "f32le", "-ar", "44100", "-ac", "2",
                          "-i", feed.uri().toString(), "-t", "3", "-c:a", "pcm_f32le", wav}));
    ASSERT_TRUE(waitUntil([&] { return feed.connectedAtMicros().has_value(); }));
    std::vector<float> tone(22050);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.5 * std::sin(2 * M_PI * 800.0 * double(i) / 44100.0));
    auto sending = [](PcmFeed* f, std::vector<float> samples) -> QCoro::Task<> { co_await f->send(samples); }(&feed,
                                                                                                              tone);
    auto clip = feed.startClip();
    clip->add(std::vector<float>(22050, -0.25f));
    clip->end();
    const auto exit = runTask(ffmpeg.waitForExit(15s));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exitCode, 0);
    QFile file(wav);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const qsizetype data = bytes.indexOf("data");
    ASSERT_GT(data, 0);
    const Stereo stream = decode(bytes.mid(data + 8));
    EXPECT_NEAR(double(stream.left.size()), 3 * 44100, 100);
    double leftEnergy = 0;
    for (float s : stream.left) leftEnergy += double(s) * s;
    EXPECT_NEAR(leftEnergy, 22050 * 0.125, 22050 * 0.01) << "the tone is on the left, whole";
    EXPECT_EQ(run(stream.right, -0.25f).second, 22050);
    EXPECT_EQ(run(stream.left, -0.25f).first, -1);
}
