// The camera relay over real sockets: real FFmpeg and ffprobe read it as three-track Matroska and as MJPEG;
// card uploads, end requests with their hold, relay events and clip splicing, on a test camera.
#include "core/environment.h"
#include "media/camera_feed.h"

#include "core/child_process.h"
#include "core/clock.h"
#include "core/loopback_http_server.h"
#include "support/ffmpeg_sources.h"
#include "support/other_account.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

RunOptions probeOptions() {
    RunOptions options;
    options.limit = 20s;
    return options;
}

QByteArray cardPng() {
    QImage card(1280, 720, QImage::Format_ARGB32);
    card.fill(QColor(0, 0, 0, 0));
    for (int x = 100; x < 400; ++x) card.setPixelColor(x, 600, Qt::white);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    card.save(&buffer, "PNG");
    return png;
}

struct Block {
    int track;
    std::int64_t timeMs;
    qsizetype bytes;
};

// Reads the size field of an EBML element at `p`; -1 when incomplete.
qint64 readSize(const QByteArray& data, qsizetype& p) {
    if (p >= data.size()) return -1;
    const auto first = uchar(data[p]);
    int length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    if (p + length > data.size()) return -1;
    qint64 value = first & (0xFF >> length);
    for (int i = 1; i < length; ++i) value = (value << 8) | uchar(data[p + i]);
    p += length;
    return value;
}

// The relay's clusters after the 232-byte header, as (track, time) in stream order.
std::vector<Block> clusters(const QByteArray& body) {
    std::vector<Block> blocks;
    qsizetype p = 232;
    while (p + 4 <= body.size() && body.mid(p, 4) == QByteArray("\x1F\x43\xB6\x75", 4)) {
        qsizetype q = p + 4;
        const qint64 size = readSize(body, q);
        if (size < 0 || q + size > body.size()) break;
        qsizetype r = q + 1;  // E7
        const qint64 timeLength = readSize(body, r);
        std::int64_t time = 0;
        for (int i = 0; i < timeLength; ++i) time = (time << 8) | uchar(body[r + i]);
        r += timeLength + 1;  // A3
        const qint64 blockSize = readSize(body, r);
        blocks.push_back({uchar(body[r]) & 0x7F, time, qsizetype(blockSize - 4)});
        p = q + size;
    }
    return blocks;
}

class CameraRelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        feed = std::make_unique<CameraFeed>();
        runTask(feed->start("telvor-test:320x240"));
        ASSERT_EQ(feed->error(), std::nullopt);
        relay = *feed->relayUri();
        QObject::connect(&cameraRelayEvents(), &CameraRelayEvents::event,
                         [this](CameraRelayEvent e) { events.push_back(e); });
    }
    void TearDown() override {
        QObject::disconnect(&cameraRelayEvents(), nullptr, nullptr, nullptr);
        runTask(feed->close());
        feed.reset();
    }
    const ScopedEnvironment capture_{testCaptureVariable, "1"};
    std::unique_ptr<RawHttpClient> request(const QByteArray& method, const QString& pathAndQuery,
                                           const QByteArray& body = {}) {
        auto client = std::make_unique<RawHttpClient>(quint16(relay.port()));
        QByteArray head = method + " " + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: x\r\n";
        if (!body.isEmpty()) head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        client->send(head + "\r\n" + body);
        return client;
    }
    QString path() const { return relay.path(); }
    // The server's per-listen segment in front of the token; a request without it is cut unanswered.
    QString secret() const { return relay.path().left(relay.path().lastIndexOf('/')); }
    std::unique_ptr<CameraFeed> feed;
    QUrl relay;
    std::vector<CameraRelayEvent> events;
};

}  // namespace

TEST_F(CameraRelayFixture, FfprobeReadsThreeVideoTracksFromTheMatroskaStream) {
    auto put = request("PUT", path() + "/card", cardPng());
    ASSERT_TRUE(put->waitClosed());
    ASSERT_EQ(put->status(), 204);
    const ProcessOutput probe =
        runTask(runProcess(installedProgram("ffprobe"),
                           {"-v", "error", "-show_entries", "stream=index,codec_name,codec_type,width,height", "-of",
                            "csv=p=0", relay.toString() + "?mkv=1"},
                           probeOptions()));
    std::vector<std::string> lines;
    for (const auto& line : probe.stdoutLines) lines.push_back(line.toStdString());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"0,mjpeg,video,1280,720", "1,png,video,1280,720", "2,mjpeg,video,1280,720"}));
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[0], CameraRelayEvent::connected);
    EXPECT_EQ(events[1], CameraRelayEvent::firstVideo);
    EXPECT_EQ(cameraRelayEventText(events[1]), "CameraRelayEvent.firstVideo");
}

TEST_F(CameraRelayFixture, FfmpegReadsTheMjpegStream) {
    const ProcessOutput run =
        runTask(runProcess(installedProgram("ffprobe"),
                           {"-v", "error", "-f", "mpjpeg", "-count_frames", "-read_intervals", "%+#5", "-show_entries",
                            "stream=codec_name,width,height", "-of", "csv=p=0", relay.toString()},
                           probeOptions()));
    ASSERT_FALSE(run.stdoutLines.empty());
    EXPECT_EQ(run.stdoutLines.front(), "mjpeg,1280,720");
    spinFor(100ms);
    EXPECT_TRUE(events.empty()) << "an MJPEG reader publishes no relay events";
}

TEST_F(CameraRelayFixture, RequestsOtherThanTheStreamCardAndEnd) {
    std::vector<std::pair<qint64, qint64>> ends;
    QObject::connect(feed.get(), &CameraFeed::endRequested,
                     [&ends](qint64 at, qint64 hold) { ends.emplace_back(at, hold); });
    struct Case {
        QByteArray method;
        QString target;
        int status;
    };
    const std::vector<Case> cases{
        {"POST", path() + "/end?at=1765843200123&hold=6000", 204},
        {"POST", path() + "/end?at=5&hold=45000", 204},
        {"POST", path() + "/end?at=6&hold=-5", 204},
        {"POST", path() + "/end?at=7", 204},
        {"POST", path() + "/end?at=8&hold=x", 204},
        {"POST", path() + "/end?hold=10", 400},
        {"POST", path() + "/end?at=1.5", 400},
        {"GET", path() + "/card", 404},
        {"POST", path() + "/card", 404},
        {"GET", path() + "/end?at=1", 404},
        {"GET", secret() + "/" + QString(48, 'a'), 404},
        {"GET", secret() + "/", 404},
        {"GET", "/" + QString(48, 'a'), 0},
        {"GET", relay.path().mid(secret().size()), 0},
    };
    for (const Case& c : cases) {
        auto client = request(c.method, c.target);
        ASSERT_TRUE(client->waitClosed()) << c.target.toStdString();
        EXPECT_EQ(client->status(), c.status) << c.method.constData() << " " << c.target.toStdString();
    }
    EXPECT_EQ(ends,
              (std::vector<std::pair<qint64, qint64>>{{1765843200123, 6000}, {5, 30000}, {6, 0}, {7, 0}, {8, 0}}));
}

// Another local account with the relay's whole address (it is on the encoder's command line) can neither put a
// card of its own on the air, nor end the picture, nor read the camera; the station's own requests still work.
TEST_F(CameraRelayFixture, AnotherAccountWithTheAddressGetsNothingFromTheRelay) {
    if (const auto missing = otherAccountMissing()) GTEST_SKIP() << *missing;
    std::vector<qint64> ends;
    QObject::connect(feed.get(), &CameraFeed::endRequested, [&ends](qint64 at, qint64) { ends.push_back(at); });
    auto own = request("PUT", path() + "/card", cardPng());
    ASSERT_TRUE(own->waitClosed());
    EXPECT_EQ(own->status(), 204);

    QUrl card = relay;
    card.setPath(path() + "/card");
    QUrl end = relay;
    end.setPath(path() + "/end");
    end.setQuery("at=1&hold=0");
    EXPECT_EQ(otherAccountHttpStatus("PUT", card, "injected picture"), "000");
    EXPECT_EQ(otherAccountHttpStatus("POST", end), "000");
    EXPECT_EQ(otherAccountHttpStatus("GET", relay), "000");
    EXPECT_EQ(feed->cardPng(), cardPng());
    EXPECT_TRUE(ends.empty());

    auto stream = request("GET", path());
    ASSERT_TRUE(stream->waitForHead());
    EXPECT_EQ(stream->status(), 200);
}

TEST_F(CameraRelayFixture, CardsAreCappedAtEightMebibytes) {
    // An empty card, as the publisher sends it (with its length of 0), is taken like any other.
    auto empty = std::make_unique<RawHttpClient>(quint16(relay.port()));
    empty->send("PUT " + path().toUtf8() + "/card HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(empty->waitClosed());
    EXPECT_EQ(empty->status(), 204);
    EXPECT_EQ(feed->cardPng(), QByteArray());
    auto small = request("PUT", path() + "/card", "not a picture");
    ASSERT_TRUE(small->waitClosed());
    EXPECT_EQ(small->status(), 204);
    EXPECT_EQ(feed->cardPng(), QByteArray("not a picture"));  // the encoder judges it
    // Refused from its head: the body is never read.
    auto large = std::make_unique<RawHttpClient>(quint16(relay.port()));
    large->send("PUT " + path().toUtf8() + "/card HTTP/1.1\r\nContent-Length: " + QByteArray::number(maxCardBytes + 1) +
                "\r\n\r\nxyz");
    ASSERT_TRUE(large->waitClosed());
    EXPECT_EQ(large->status(), 413);
    EXPECT_EQ(feed->cardPng(), QByteArray("not a picture"));
    auto full = request("PUT", path() + "/card", QByteArray(maxCardBytes, 'y'));
    ASSERT_TRUE(full->waitClosed(20s));
    EXPECT_EQ(full->status(), 204);
    EXPECT_EQ(feed->cardPng()->size(), maxCardBytes);
}

TEST_F(CameraRelayFixture, MatroskaCardBlocksComeOnlyAfterACardAndAreDatedAroundTheClock) {
    auto reader = request("GET", path() + "?mkv=1");
    ASSERT_TRUE(waitUntil([&] { return clusters(reader->body()).size() >= 10; }));
    EXPECT_TRUE(reader->head().contains("video/x-matroska"));
    for (const Block& b : clusters(reader->body())) EXPECT_NE(b.track, 2);
    const QByteArray png = cardPng();
    const std::int64_t before = wallClockMs();
    auto put = request("PUT", path() + "/card", png);
    ASSERT_TRUE(put->waitClosed());
    std::vector<Block> cards;
    ASSERT_TRUE(waitUntil([&] {
        cards.clear();
        for (const Block& b : clusters(reader->body())) {
            if (b.track == 2) cards.push_back(b);
        }
        return cards.size() >= 3;
    }));
    EXPECT_LE(std::abs(cards[0].timeMs - (before - 1000)), 400);
    EXPECT_GE(cards[1].timeMs, before + 500);
    EXPECT_GT(cards[2].timeMs, cards[1].timeMs);
    bool sawCamera = false;
    for (const Block& b : clusters(reader->body())) sawCamera |= b.track == 3;
    EXPECT_TRUE(sawCamera);
}

// The encoder lays a picture under a card only once the card after it has come: the first card is followed at
// once, before any picture, by one dated ahead of the clock, whether the card was there before the reader came
// or came while it read.
TEST_F(CameraRelayFixture, MatroskaFirstCardIsFollowedAtOnceByTheCardAhead) {
    for (const bool cardFirst : {true, false}) {
        SCOPED_TRACE(cardFirst ? "card before the reader" : "card while reading");
        runTask(feed->close());
        feed = std::make_unique<CameraFeed>();
        runTask(feed->start("telvor-test:320x240"));
        relay = *feed->relayUri();
        std::unique_ptr<RawHttpClient> reader;
        if (!cardFirst) {
            reader = request("GET", path() + "?mkv=1");
            ASSERT_TRUE(waitUntil([&] { return clusters(reader->body()).size() >= 5; }));
        }
        const std::int64_t before = wallClockMs();
        auto put = request("PUT", path() + "/card", cardPng());
        ASSERT_TRUE(put->waitClosed());
        if (cardFirst) reader = request("GET", path() + "?mkv=1");
        std::vector<std::size_t> cards;
        std::vector<Block> blocks;
        ASSERT_TRUE(waitUntil([&] {
            blocks = clusters(reader->body());
            cards.clear();
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                if (blocks[i].track == 2) cards.push_back(i);
            }
            return cards.size() >= 2;
        }));
        EXPECT_EQ(cards[1], cards[0] + 1);
        EXPECT_GE(blocks[cards[1]].timeMs, before + 500);
    }
}

TEST_F(CameraRelayFixture, AnEndRequestHoldsTheLastPictureThenEndsTheStream) {
    auto reader = request("GET", path() + "?mkv=1");
    ASSERT_TRUE(waitUntil([&] { return clusters(reader->body()).size() >= 5; }));
    const std::int64_t at = wallClockMs() - CameraFeed::videoLatencyMs();
    auto end = request("POST", path() + QStringLiteral("/end?at=%1&hold=600").arg(at));
    ASSERT_TRUE(end->waitClosed());
    EXPECT_EQ(end->status(), 204);
    ASSERT_TRUE(reader->waitClosed(5s));
    std::vector<std::int64_t> program;
    for (const Block& b : clusters(reader->body())) {
        if (b.track == 1) program.push_back(b.timeMs);
    }
    ASSERT_GE(program.size(), 10u);
    EXPECT_LE(program.back(), at + 600);
    EXPECT_GT(program.back(), at + 600 - 33);
    // The held picture repeats at 33 ms steps of stream time.
    EXPECT_EQ(program[program.size() - 1] - program[program.size() - 2], 33);
}

TEST_F(CameraRelayFixture, WithHoldZeroTheStreamEndsAtTheFirstLaterPicture) {
    auto reader = request("GET", path() + "?mkv=1");
    ASSERT_TRUE(waitUntil([&] { return clusters(reader->body()).size() >= 3; }));
    auto end = request("POST", path() + QStringLiteral("/end?at=%1").arg(wallClockMs() - CameraFeed::videoLatencyMs()));
    ASSERT_TRUE(reader->waitClosed(3s));
}

// The encoder reads its inputs in turn, and on a loaded computer it may leave the relay unread for longer than
// a loopback server waits for a paused player: its stream goes on, without the pictures it missed, however
// large they were.
TEST_F(CameraRelayFixture, AnEncoderThatPausesReadingKeepsItsMatroskaStream) {
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    setRelayWriteProbe([&](int, std::int64_t) { sinceWrite.restart(); });
    struct ResetProbe {
        ~ResetProbe() { setRelayWriteProbe({}); }
    } resetProbe;
    auto reader = request("GET", path() + "?mkv=1");
    ASSERT_TRUE(waitUntil([&] { return clusters(reader->body()).size() >= 5; }));
    reader->stopReading();
    // Once the socket buffers are full the relay's writes wait for the reader, here past the pause after which
    // a loopback server drops a player.
    const std::chrono::milliseconds paused = HttpServerLimits{}.stallTimeout.value() + 2s;
    ASSERT_TRUE(waitUntil([&] { return sinceWrite.elapsed() > paused.count(); }, 120s));
    EXPECT_FALSE(reader->closed());
    // Meanwhile pictures far larger than a camera's pile up behind the waiting write, more than the socket
    // buffers (up to 36 MiB here) and the server's backlog cap together hold.
    const std::int64_t now = wallClockMs();
    for (int i = 1; i <= 48; ++i) Q_EMIT feed->programFrame(QByteArray(2 * 1024 * 1024, char('a' + i % 26)), now + i);
    reader->resumeReading();
    // The stream goes on past them: camera pictures taken a second after them arrive.
    ASSERT_TRUE(waitUntil(
        [&] {
            if (reader->closed()) return true;
            const std::vector<Block> blocks = clusters(reader->body());
            return std::any_of(blocks.begin(), blocks.end(),
                               [&](const Block& b) { return b.track == 3 && b.timeMs > now + 1000; });
        },
        60s));
    EXPECT_FALSE(reader->closed()) << "the relay dropped the paused encoder";
}

TEST_F(CameraRelayFixture, ATokenOfAnEarlierCaptureIsRefused) {
    const QString oldPath = path();
    runTask(feed->start("telvor-test:320x240"));
    relay = *feed->relayUri();
    ASSERT_NE(path(), oldPath);
    // The earlier token under the new server's segment: not found. The earlier address as a whole: cut.
    auto client = request("GET", secret() + oldPath.mid(oldPath.lastIndexOf('/')));
    ASSERT_TRUE(client->waitClosed());
    EXPECT_EQ(client->status(), 404);
    auto earlier = request("GET", oldPath);
    ASSERT_TRUE(earlier->waitClosed());
    EXPECT_EQ(earlier->status(), 0);
}

TEST_F(CameraRelayFixture, ClipFramesReplaceTheCameraOnTheProgramUntilTheHoldOff) {
    std::vector<std::pair<QByteArray, qint64>> program;
    QObject::connect(feed.get(), &CameraFeed::programFrame,
                     [&program](const QByteArray& image, qint64 t) { program.emplace_back(image, t); });
    ASSERT_TRUE(waitUntil([&] { return !program.empty(); }));
    const qint64 lastCamera = program.back().second;
    feed->beginClip();
    feed->clipFrame("old", lastCamera);  // not newer than the program: dropped
    const std::int64_t now = wallClockMs();
    feed->clipFrame("clip1", now - 5);  // in the past but newer: shown at once
    feed->clipFrame("clip2", now + 300);
    spinFor(150ms);
    program.clear();
    spinFor(400ms);
    ASSERT_FALSE(program.empty());
    for (const auto& [image, t] : program)
        EXPECT_TRUE(image.startsWith("clip")) << "a camera frame reached the program";
    EXPECT_EQ(program.back().first, "clip2");
    EXPECT_EQ(feed->previewFrame(), QByteArray("clip2"));
    // After the end, camera frames stay off the program until the hold-off time.
    const std::int64_t holdOff = wallClockMs() + 700;
    feed->clipFrame("clip3", holdOff - 200);
    feed->endClip(holdOff);
    program.clear();
    ASSERT_TRUE(waitUntil([&] { return !program.empty() && !program.back().first.startsWith("clip"); }, 3s));
    for (const auto& [image, t] : program) {
        if (!image.startsWith("clip")) {
            EXPECT_GT(t, holdOff - CameraFeed::videoLatencyMs() - 1);
        }
    }
    EXPECT_EQ(program.front().first, "clip3");
}
