// The receive supervisor reading a fake board's receiver through the real board control client, over
// real sockets on loopback.
#include "dvb/dvb_client.h"
#include "dvb/dvb_receiver.h"

#include "core/clock.h"
#include "fake_board.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace telvor;
using namespace std::chrono_literals;
using telvor::testing::runTask;

// Follows one receiver from no lock through locking, playing, a failed read and a lasting loss.
// The status travels over real sockets, while the receiver's time comes from the instants given to
// each poll, so the 5 s limit is tested without waiting.
TEST(DvbReceiverWithBoard, OpensHoldsAndReportsAFakeBoardsReceiver) {
    fake::FakeBoard board;
    ASSERT_TRUE(board.listen(fake::loopbackForTest()));
    DvbClient client;
    const DvbDevice device = runTask(client.connect(board.descriptionUrl()));
    EXPECT_TRUE(runTask(client.tuneRx(device, 1, 6.0, 1255.0)));
    EXPECT_FALSE(runTask(client.tuneRx(device, 1, 6.0, 1255.0)));  // already tuned

    ManualClock clock;
    int opens = 0;
    int stops = 0;
    std::vector<std::string> logs;
    // The status callback holds the client by reference and the device by value. The client and
    // the counters are declared before the receiver, so they are destroyed after it and outlast
    // its callbacks.
    DvbReceiver receiver(DvbReceiver::Callbacks{
        .readStatus = [&client, device]() { return client.rxStatus(device); },
        .openStream = [&opens]() -> QCoro::Task<> {
            ++opens;
            co_return;
        },
        .stopStream = [&stops]() -> QCoro::Task<> {
            ++stops;
            co_return;
        },
        .isTransmitting = [] { return false; },
        .log = [&logs](const std::string&, const std::string& line) { logs.push_back(line); },
    });
    auto pollAt = [&](Micros t) {
        clock.set(t);
        runTask(receiver.poll(clock.now()));
    };

    // Signal seen but not locked: the FPGA block holds the lock back.
    board.rxStatus["ts_locked"] = true;
    board.rxStatus["fpga"] = {{"present", true}, {"gi_locked", true}, {"eq_locked", false}, {"mer", true}};
    board.rxStatus["locks"] = {{"stage", "EQ"}};
    pollAt(0s);
    EXPECT_FALSE(receiver.streamOpen());
    EXPECT_EQ(receiver.message(), "DVB signal found - locking (equalizer)");
    EXPECT_EQ(receiver.merMonitor().label(), "No signal");

    // Locked: the stream opens at once and plays.
    board.rxStatus["fpga"]["eq_locked"] = true;
    board.rxStatus["locks"] = {{"stage", "ts"}};
    board.rxStatus["snr_est_db"] = 18.04;
    board.rxStatus["pre_vit_ber"] = 0.0021;
    board.rxStatus["mer_db"] = 12.5;
    pollAt(1500ms);
    EXPECT_TRUE(receiver.streamOpen());
    EXPECT_EQ(opens, 1);
    // An open stream alone is not reception; the state changes once the player reports a position
    // beyond zero.
    receiver.playbackProgress(PlayerPosition(0.5), 1600ms);
    EXPECT_EQ(receiver.state(), DvbReceiveState::receiving);
    // Readings are rounded for display: 18.04 becomes 18.0 dB and 0.0021 becomes 2.1 times ten to
    // the minus three.
    EXPECT_EQ(receiver.message(),
              "Receiving DVB stream \u2022 SNR 18.0 dB \u2022 Pre-Viterbi BER 2.1\u00D710\u207B\u00B3");
    EXPECT_EQ(receiver.berGrade(), DvbBerGrade::marginal);
    EXPECT_EQ(receiver.merMonitor().grade(), DvbMerGrade::good);  // 5.5 dB over the 7 dB of 2/3

    // The board answers with an error, then not at all: the stream stays, the line says why.
    board.scriptOnce("/rx/api/status", fake::Reply::json(200, fake::Json{{"ok", false}, {"ts_locked", true}}));
    // The reply has HTTP status 200 and even claims a lock, but its false "ok" makes the read a
    // failure. It is scripted for one request, so the next poll sees rxStatus again.
    pollAt(3s);
    EXPECT_EQ(receiver.state(), DvbReceiveState::failed);
    EXPECT_EQ(receiver.message(), "Could not read DVB receiver status. Check the board and network.");
    EXPECT_TRUE(receiver.streamOpen());
    receiver.playbackProgress(PlayerPosition(1.0), 3100ms);

    // Lock lost for good: closed after 5 s.
    board.rxStatus["ts_locked"] = false;
    // The loss counts from this poll at 4 s, the first to read an unlocked sample, so the poll at
    // 9 s is exactly 5 s later and closes the stream.
    pollAt(4s);
    EXPECT_EQ(receiver.message(), "DVB signal found - locking (transport stream)");
    EXPECT_TRUE(receiver.streamOpen());
    pollAt(9s);
    EXPECT_FALSE(receiver.streamOpen());
    EXPECT_EQ(stops, 1);
    // The first line says "regained" because the poll at 0 s had read an unlocked sample. The
    // failed read at 3 s leaves no line and does not count as a loss.
    EXPECT_EQ(logs, (std::vector<std::string>{"rx lock regained", "rx stream opened", "rx lock lost",
                                              "rx stream closed: unlocked for 5 s"}));

    runTask(receiver.close());
    // Five polls ran, so the count asks for at least one status request beyond one for each poll.
    EXPECT_GE(board.requestCount("/rx/api/status"), 6);
}

TEST(DvbReceiverWithBoard, UnreachableBoardFailsEveryPollAndNeverOpens) {
    auto board = std::make_unique<fake::FakeBoard>();
    ASSERT_TRUE(board->listen(fake::loopbackForTest()));
    DvbClient client;
    // Connecting needs a live board, so the device is obtained first and the board destroyed
    // afterwards. The device still describes the old address, where requests now fail.
    const DvbDevice device = runTask(client.connect(board->descriptionUrl()));
    board.reset();  // nothing listens any more

    int opens = 0;
    DvbReceiver receiver(DvbReceiver::Callbacks{
        .readStatus = [&client, device]() { return client.rxStatus(device); },
        .openStream = [&opens]() -> QCoro::Task<> {
            ++opens;
            co_return;
        },
        .stopStream = []() -> QCoro::Task<> { co_return; },
        .isTransmitting = [] { return false; },
        .log = [](const std::string&, const std::string&) {},
    });
    // Polls at 0, 1.5 and 3 s. The failure has to show after each of them, and a receiver that has
    // never read a sample must not open a stream.
    for (int i = 0; i < 3; ++i) {
        runTask(receiver.poll(Micros(i * 1'500'000)));
        EXPECT_EQ(receiver.state(), DvbReceiveState::failed);
        EXPECT_EQ(receiver.message(), "Could not read DVB receiver status. Check the board and network.");
    }
    EXPECT_EQ(opens, 0);
    // Closing must also finish cleanly when no stream was ever opened.
    runTask(receiver.close());
}
