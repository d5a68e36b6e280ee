// The fake board's loopback air, which the station's receive tests stand on: what real FFmpeg sends to the
// board's UDP input comes back as the receiver's stream, to several readers at once and only with the board's
// token, and the receiver reports lock exactly while data arrives.
#include "dvb/dvb_client.h"

#include "fake_board.h"
#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kToken(64, 'e');

QByteArray streamRequest(const fake::FakeBoard& board, const std::string& token) {
    QByteArray request = "GET /rx/stream.ts HTTP/1.1\r\nHost: " + board.host().toLatin1() + "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + QByteArray::fromStdString(token) + "\r\n";
    return request + "\r\n";
}

TEST(FakeBoardAir, ServesWhatReachesItsInputToEveryReaderWithTheTokenAndLocksWhileDataArrives) {
    fake::FakeBoard board;
    ASSERT_TRUE(board.listen(fake::loopbackForTest()));
    board.requireToken = true;
    board.tokens.insert(kToken);
    board.air.lockHold = 500ms;
    ASSERT_TRUE(board.startAir());
    DvbClient client;
    client.setToken(board.host().toStdString(), kToken);
    const DvbDevice device = runTask(client.connect(board.descriptionUrl()));
    EXPECT_FALSE(runTask(client.rxStatus(device)).locked());

    // Without the token the stream is refused like the rest of the receiver's interface.
    RawHttpClient stranger(board.port(), board.address());
    stranger.send(streamRequest(board, ""));
    ASSERT_TRUE(stranger.waitForHead());
    EXPECT_TRUE(stranger.head().startsWith("HTTP/1.1 401")) << stranger.head().toStdString();

    RawHttpClient player(board.port(), board.address());
    RawHttpClient data(board.port(), board.address());
    player.send(streamRequest(board, kToken));
    data.send(streamRequest(board, kToken));
    ASSERT_TRUE(waitUntil([&] { return board.airReaders() == 2; }));

    QProcess ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), ffmpegMpegTsToUdp(board.udpUrl(), 3));
    ASSERT_TRUE(ffmpeg.waitForStarted());
    ASSERT_TRUE(player.waitForBytes(100000, 20s));
    ASSERT_TRUE(data.waitForBytes(100000, 20s));
    EXPECT_TRUE(player.head().startsWith("HTTP/1.1 200")) << player.head().toStdString();
    EXPECT_TRUE(player.head().toLower().contains("transfer-encoding: chunked"));
    // Each reader gets the same transport stream: chunks of whole packets, sync byte first.
    const QByteArray body = player.body();
    const qsizetype size = body.indexOf("\r\n");
    ASSERT_GT(size, 0);
    EXPECT_EQ(body.left(size).toInt(nullptr, 16) % 188, 0);
    EXPECT_EQ(body.at(size + 2), char(0x47));
    EXPECT_TRUE(runTask(client.rxStatus(device)).locked());

    // The transmitter goes quiet: the lock goes with the data.
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    EXPECT_TRUE(waitUntil([&] { return !runTask(client.rxStatus(device)).locked(); }, 5s));
    EXPECT_EQ(board.air.readersServed, 2);
}

}  // namespace
