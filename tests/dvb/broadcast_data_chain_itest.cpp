// The whole broadcast-data path with real peers: FFmpeg's transport stream passes the sending relay, which adds
// the message, into the loopback transport-stream relay (standing for the board's transmit-to-receive path), and
// the receiver reads the message back from its HTTP stream.
#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include "dvb/broadcast_data_relay.h"
#include "dvb/broadcast_picture.h"
#include "dvb/ts_relay.h"
#include "support/broadcast_data_fixtures.h"
#include "support/ffmpeg_sources.h"
#include "support/picture_bytes.h"
#include "support/qt_test_helpers.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::BroadcastReception;
using telvor::testing::encodeImage;
using telvor::testing::ffmpegMpegTsToUdp;
using telvor::testing::gradientImage;
using telvor::testing::installedProgram;
using telvor::testing::RelayFailures;
using telvor::testing::runTask;
using telvor::testing::waitUntil;

TEST(BroadcastDataChain, AMessageSetOnTheSendingRelayArrivesWholeAtTheReceiver) {
    std::unique_ptr<TsRelay> received = runTask(TsRelay::bind());
    // The sending relay, in this process, stands for the board's receiver.
    received->feederStarted(QCoreApplication::applicationPid());
    BroadcastReception reception({.connectTimeout = 10s, .responseTimeout = 10s, .retryDelay = 100ms});
    runTask(reception.receiver.start(received->streamUri()));
    // The relay keeps nothing for late clients: the receiver must be reading before FFmpeg sends.
    ASSERT_TRUE(waitUntil([&] { return reception.receiver.isStreaming(); }, 30s));

    const QByteArray picture = encodeImage(gradientImage(160, 120), "jpg", 80);
    ASSERT_TRUE(validBroadcastPicture(picture));
    const BroadcastMessage message("CQ de TLV 73 \u2013 Gr\u00fc\u00dfe aus dem Shack", picture);
    ASSERT_GT(message.sectionCount(), 7);  // more than one catch-up burst of data packets
    RelayFailures failures;
    BroadcastDataRelay sending(failures.callback(), true);
    sending.mux().setMessage(message);
    const QUrl loopback = runTask(sending.start(QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(received->udpPort()))));

    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(installedProgram("ffmpeg"), ffmpegMpegTsToUdp(sending.encoderOutput(), 30));
    ASSERT_TRUE(ffmpeg.waitForStarted());
    sending.encoderStarted(ffmpeg.processId());
    // The first pass follows FFmpeg's first PMT; one lost under load comes round again after the 2 s pause.
    waitUntil([&] { return !reception.messages.empty() || ffmpeg.state() == QProcess::NotRunning; }, 60s);
    ffmpeg.kill();
    ASSERT_TRUE(waitUntil([&] { return ffmpeg.state() == QProcess::NotRunning; }, 30s));

    ASSERT_EQ(reception.messages.size(), 1u) << "FFmpeg exit code " << ffmpeg.exitCode();
    const BroadcastMessage& got = reception.messages[0];
    EXPECT_EQ(got.id(), message.id());
    EXPECT_EQ(got.text(), message.text());
    ASSERT_TRUE(got.picture().has_value());
    EXPECT_TRUE(*got.picture() == picture);
    EXPECT_EQ(reception.invalidData, 0);
    EXPECT_TRUE(failures.seen.empty());
    EXPECT_TRUE(reception.errors.empty());

    runTask(reception.receiver.close());
    sending.close();
    runTask(received->close());
    EXPECT_EQ(sending.droppedDatagrams(), 0);
}

}  // namespace
}  // namespace telvor
