// The rules of reception that need no live stream: what the player's events log, the latency log's pace, the
// queue of received messages and where their pictures are saved, the record of invalid data, and the board's
// receive-port switch against the fake board.
#include "receive_fixtures.h"

#include "core/operator_texts.h"
#include "dvb/broadcast_message.h"
#include "station/station_screen_model.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

class ReceiveRules : public ReceiveFixture {
protected:
    StationControllerOptions manualOptions() {
        auto o = options();
        o.clock = clock_;
        o.tickPeriod = o.rxPollPeriod = o.latencyScanPeriod = o.timelinePeriod = 1h;
        o.wallClock = [this] { return wall_; };
        return o;
    }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(1'765'000'000s);
};

TEST_F(ReceiveRules, PlayerErrorsAreLoggedTwentyTimesThenEveryHundredthAndBufferingFromOneSecond) {
    auto station = startStation(manualOptions());
    for (int i = 0; i < 250; ++i) station->onPlayerError("Playback failed: stream ended.");
    EXPECT_EQ(logged("[rx] player error #"), 22);
    EXPECT_EQ(logged("[rx] player error #20: Playback failed: stream ended."), 1);
    EXPECT_EQ(logged("[rx] player error #21:"), 0);
    EXPECT_EQ(logged("[rx] player error #100:"), 1);
    EXPECT_EQ(logged("[rx] player error #200:"), 1);
    // Repeater mode: a player error is a failed reception; the fixture's repeater does not answer, so it is
    // reported once the station has asked it.
    EXPECT_TRUE(station->record().receiveFailed);
    EXPECT_TRUE(waitUntil([&] { return station->record().message == operator_text::hlsPlaybackFailed; }));

    struct Pause {
        Micros length;
        bool logged;
    };
    for (const Pause pause : {Pause{990ms, false}, Pause{1000ms, true}, Pause{2500ms, true}}) {
        const int before = logged("[rx] player buffered ");
        station->onPlayerBuffering(true);
        clock_->advance(pause.length / 2);
        station->onPlayerBuffering(true);  // still the same pause
        clock_->advance(pause.length - pause.length / 2);
        station->onPlayerBuffering(false);
        EXPECT_EQ(logged("[rx] player buffered ") - before, pause.logged ? 1 : 0) << pause.length.count();
    }
    EXPECT_EQ(logged("[rx] player buffered 1000 ms (dvb=false on_air=false)"), 1);
    endStation(station);
}

// The player fails again every time it asks a repeater that does not answer: the operator is told once, and
// a line that matters more is never replaced by it.
TEST_F(ReceiveRules, ARepeaterThatKeepsFailingIsReportedOnceAndHidesNoOtherLine) {
    auto station = startStation(manualOptions());
    StationRecord& r = StationControllerProbe::record(*station);
    const std::string failure = operator_text::hlsPlaybackFailed;
    const auto failAgain = [&] {
        station->onPlayerError("Playback failed: connection refused.");
        return waitUntil([&] { return !r.checkingRepeaterStream; }, 20s);
    };
    ASSERT_TRUE(failAgain());
    EXPECT_EQ(r.message, failure);
    station->dismissMessage();
    ASSERT_TRUE(failAgain());
    EXPECT_FALSE(r.message) << *r.message;
    r.message = "Could not stop DVB transmission: board busy";
    ASSERT_TRUE(failAgain());
    EXPECT_EQ(r.message, "Could not stop DVB transmission: board busy");
    endStation(station);
}

// A repeater open that raises at once (here libmpv refuses the player's every request) fails again at every
// reopen of the stall watchdog: logged and shown once, and a line that matters more is never replaced by it.
TEST_F(ReceiveRules, AnOpenThatRaisesAtEveryReopenIsReportedOnceAndHidesNoOtherLine) {
    auto o = manualOptions();
    o.makePlayer = [](const MediaPlayerOptions& options) {
        MediaPlayerOptions refused = options;
        refused.mpvOptions.push_back({"volume", "loud"});
        return quietPlayer(refused);
    };
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    const std::string failure = operator_text::hlsPlaybackFailed;
    ASSERT_TRUE(waitUntil([&] { return !r.pendingReceiveOpen; }, 20s));
    EXPECT_TRUE(r.receiveFailed);
    EXPECT_EQ(r.message, failure);
    // The watchdog's next reopen, on the station's clock.
    const auto reopen = [&] {
        const int before = r.reconnectAttempts;
        for (int second = 0; second < 60 && r.reconnectAttempts == before; ++second) {
            clock_->advance(1s);
            runTask(station->tick());
        }
        return r.reconnectAttempts == before + 1 && !r.reconnecting && !r.pendingReceiveOpen;
    };
    ASSERT_TRUE(reopen());
    EXPECT_EQ(r.message, failure);
    station->dismissMessage();
    ASSERT_TRUE(reopen());
    EXPECT_FALSE(r.message) << *r.message;
    r.message = "Could not stop DVB transmission: board busy";
    ASSERT_TRUE(reopen());
    EXPECT_EQ(r.message, "Could not stop DVB transmission: board busy");
    EXPECT_TRUE(r.receiveFailed);
    EXPECT_EQ(logged("[rx] receive open failed: "), 1);
    endStation(station);
}

TEST_F(ReceiveRules, TwoLatencyLinesAreNeverLessThanFiveSecondsApart) {
    auto station = startStation(manualOptions());
    for (int tenth = 0; tenth <= 120; ++tenth) {
        clock_->set(std::chrono::milliseconds(tenth * 100));
        station->logLatency(420 + tenth, tenth % 2 ? std::optional<int>(150) : std::nullopt);
    }
    station->logLatency(std::nullopt, 100);  // no median: no line
    const auto lines = logLines();
    std::vector<std::string> latency;
    for (const auto& line : lines) {
        const auto at = line.find("[latency] ");
        if (at == std::string::npos) continue;
        std::string entry = line.substr(at);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
        latency.push_back(entry);
    }
    ASSERT_EQ(latency.size(), 3u);
    EXPECT_EQ(latency[0],
              "[latency] path=repeater-hls platform=linux profile=repeater-low-latency delta_ms=420 "
              "buf_ms=n/a chain_ms=n/a");
    EXPECT_EQ(latency[1],
              "[latency] path=repeater-hls platform=linux profile=repeater-low-latency delta_ms=470 "
              "buf_ms=n/a chain_ms=n/a");
    EXPECT_EQ(latency[2],
              "[latency] path=repeater-hls platform=linux profile=repeater-low-latency delta_ms=520 "
              "buf_ms=n/a chain_ms=n/a");
    endStation(station);
}

TEST(VideoLatencyRefresh, ChangesRedrawAtMostEveryTwoSecondsAndAppearingOrGoingAtOnce) {
    struct Row {
        const char* what;
        const char* text;
        const char* drawn;
        bool onAir;
        std::optional<Micros> last;
        bool due;
    };
    const Micros now = 10s;
    const Row rows[] = {
        {"unchanged", "RX latency 0.4s", "RX latency 0.4s", true, std::nullopt, false},
        {"off the air", "RX latency 0.4s", "", false, std::nullopt, false},
        {"a first reading", "RX latency 0.4s", "", true, 9s, true},
        {"the reading goes", "", "RX latency 0.4s", true, 9s, true},
        {"changed within 2 s", "RX latency 0.5s", "RX latency 0.4s", true, 8001ms, false},
        {"changed after 2 s", "RX latency 0.5s", "RX latency 0.4s", true, 8s, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(videoLatencyRefreshDue(row.text, row.drawn, row.onAir, row.last, now), row.due) << row.what;
    }
}

TEST_F(ReceiveRules, AFifthWaitingMessageIsDiscardedWithANotice) {
    auto o = manualOptions();
    SharedPromise<> closed;  // the dialog on show stays until the test closes it
    std::vector<std::string> shown;
    o.showBroadcastMessage = [&](StationController&, BroadcastMessage message) -> QCoro::Task<> {
        shown.push_back(message.text());
        const SharedResult<> until = closed.result();
        co_await until;
    };
    auto station = startStation(std::move(o));
    for (int i = 1; i <= 6; ++i) station->receivedBroadcastMessage(BroadcastMessage("message " + std::to_string(i)));
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 1; }));
    // One on show, four waiting behind it, the sixth discarded.
    EXPECT_EQ(station->record().receivedMessages.size(), 4u);
    EXPECT_EQ(station->record().message, "Too many broadcast messages; newest message discarded.");
    closed.resolve();
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 5; }));
    EXPECT_EQ(shown.back(), "message 5");
    EXPECT_TRUE(waitUntil([&] { return !station->record().showingMessages; }));
    endStation(station);
}

TEST_F(ReceiveRules, InvalidDataIsRecordedOncePerThirtySeconds) {
    auto station = startStation(manualOptions());
    auto records = [] {
        int count = 0;
        for (const auto& entry : AppErrorLog::entries())
            count += entry.ends_with(" Invalid broadcast data was discarded.");
        return count;
    };
    const int before = records();
    station->logInvalidBroadcastData();
    wall_ += 10s;
    station->logInvalidBroadcastData();
    EXPECT_EQ(records() - before, 1);
    wall_ += 20s;  // 30 s after the first
    station->logInvalidBroadcastData();
    EXPECT_EQ(records() - before, 2);
    endStation(station);
}

TEST_F(ReceiveRules, APictureIsSavedWhereTheOperatorChoseAndAnAppendedExtensionNeverReplacesAFile) {
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(64, 'p');
    const QByteArray jpeg = QByteArray::fromHex("ffd8ffe0") + QByteArray(64, 'j');
    struct Row {
        const char* what;
        QByteArray picture;
        QString typed;
        QString written;  // empty: nothing written
        bool existing;    // a file is already at `written`
        const char* message;
    };
    const QString d = dir_.path() + "/";
    const Row rows[] = {
        {"png without extension", png, d + "qsl", d + "qsl.png", false, nullptr},
        {"extension in upper case as typed", png, d + "QSL.PNG", d + "QSL.PNG", false, nullptr},
        {"a jpeg", jpeg, d + "card", d + "card.jpg", false, nullptr},
        {"a confirmed file is replaced", jpeg, d + "old.jpg", d + "old.jpg", true, nullptr},
        {"appended onto an existing file", png, d + "taken", d + "taken.png", true,
         "Could not save the received picture."},
    };
    QString suggested;
    QString offered;
    QString typed;
    auto o = manualOptions();
    o.saveFileName = [&](QWidget*, QString name, QString extension) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        offered = extension;
        const QString chosen = typed;  // a copy: co_return may move from what it is given
        co_return chosen;
    };
    auto station = startStation(std::move(o));
    for (const Row& row : rows) {
        if (row.existing) {
            QFile file(row.written);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("keep");
        }
        typed = row.typed;
        runTask(station->saveReceivedPicture(row.picture));
        QFile file(row.written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << row.what;
        if (row.message) {
            EXPECT_EQ(station->record().message, row.message) << row.what;
            EXPECT_EQ(file.readAll(), "keep") << row.what;
            EXPECT_NE(AppErrorLog::entries().back().find("Saving received picture failed: "), std::string::npos);
        } else {
            EXPECT_EQ(station->record().message, "Picture saved to " + row.written.toStdString() + ".") << row.what;
            EXPECT_EQ(file.readAll(), row.picture) << row.what;
        }
    }
    // Named after the wall clock's time in local time, to the second.
    const QString local = QDateTime::fromSecsSinceEpoch(1'765'000'000).toString("yyyy-MM-dd hh-mm-ss");
    EXPECT_EQ(suggested, "telvor-received " + local + ".png");
    EXPECT_EQ(offered, "png");
    endStation(station);
}

TEST_F(ReceiveRules, TheReceivePortSwitchFollowsTheBoardAndSwitchesOnlyWhereTheFirmwareCan) {
    ASSERT_TRUE(startBoard());
    board_.rxStatus["rf_port"] = 1;
    board_.rxStatus["rf_port_select"] = false;
    useBoard();
    auto o = options();
    o.rxPollPeriod = 1h;
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(r.dvbReceiver && r.dvbReceiver->status());
    // The two options as the switch shows them: the current one highlighted, the others enabled or not.
    struct Shown {
        int current;
        bool rx1Enabled;
        bool rx2Enabled;
        QString rx2Tooltip;
    };
    auto shown = [&]() -> std::optional<Shown> {
        const auto options = rxPortSwitch(r);
        if (!options) return std::nullopt;
        EXPECT_EQ(options->size(), 2u);
        EXPECT_EQ((*options)[0].tooltip, "Receive on RX1");
        const int current = (*options)[0].current ? 1 : (*options)[1].current ? 2 : 0;
        return Shown{current, (*options)[0].enabled, (*options)[1].enabled, (*options)[1].tooltip};
    };
    std::optional<Shown> s = shown();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->current, 1);
    EXPECT_FALSE(s->rx1Enabled);
    EXPECT_FALSE(s->rx2Enabled);
    EXPECT_EQ(s->rx2Tooltip, "This board firmware cannot receive on RX2");

    board_.rxStatus["rf_port_select"] = true;
    runTask(station->pollRxStatus());
    s = shown();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->rx2Enabled);
    EXPECT_EQ(s->rx2Tooltip, "Receive on RX2");
    const DvbDevice board = *r.dvbDevice;
    bool done = false;
    startTask(station->setRxPort(board, 2), done);
    s = shown();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->current, 2) << "the port being switched to";
    EXPECT_FALSE(s->rx1Enabled) << "no choice while a switch runs";
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(r.pendingRxPort);
    ASSERT_FALSE(board_.rxConfigs.empty());
    EXPECT_EQ(board_.rxConfigs.back().value("rf_port", 0), 2);
    EXPECT_EQ(r.settings.dvbtRx.rfPort(), 2);
    s = shown();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->current, 2);
    EXPECT_FALSE(s->rx2Enabled);
    EXPECT_TRUE(s->rx1Enabled);

    // A board that refuses: the line says why and the switch is free again.
    board_.scriptOnce("/rx/api/config", fake::Reply::json(500, fake::Json{{"ok", false}, {"error", "RF busy"}}));
    runTask(station->setRxPort(board, 1));
    EXPECT_EQ(r.message, "Could not switch to RX1: RF busy");
    EXPECT_FALSE(r.pendingRxPort);
    endStation(station);
}

// The repeater's failure, shown before the operator chose the board, goes when the board's reception opens.
TEST_F(ReceiveRules, AFailureOfTheOtherModesReceptionGoesWhenThisModeOpens) {
    ASSERT_TRUE(startBoard());
    useBoard();
    auto station = startStation(options());
    StationRecord& r = StationControllerProbe::record(*station);
    r.message = operator_text::hlsPlaybackFailed;
    const SharedResult<> open = station->openReceive();
    ASSERT_TRUE(waitUntil([&] { return open.isDone(); }));
    EXPECT_FALSE(r.message) << *r.message;
    // A message of its own stays.
    r.message = "Could not switch to RX2: RF busy";
    const SharedResult<> again = station->openReceive();
    ASSERT_TRUE(waitUntil([&] { return again.isDone(); }));
    EXPECT_EQ(r.message, "Could not switch to RX2: RF busy");
    endStation(station);
}

// Messages go when what they report is mended: the board's receiver tunes once the station is paired
// again, and the board answers after it could not be reached. Those that only inform go by themselves.
TEST_F(ReceiveRules, AMessageGoesWhenItsCauseIsMendedOrAfterAWhileWhenItOnlyInforms) {
    ASSERT_TRUE(startBoard());
    useBoard();
    runTask(StationSettings::clearBoardPairing(board_.identity.uuid));
    auto o = options();
    o.showSettingsDialog = [](StationController&) -> QCoro::Task<> { co_return; };  // opened and cancelled
    o.flashDuration = 200ms;
    SharedPromise<> closed;  // the received message on show stays until the test ends
    o.showBroadcastMessage = [&](StationController&, BroadcastMessage) -> QCoro::Task<> {
        const SharedResult<> until = closed.result();
        co_await until;
    };
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(waitUntil([&] { return !r.pendingReceiveOpen; }, 20s));
    const std::string tuneFailed =
        "Could not tune the board receiver to 1255.0 MHz: Pair this app with the DVB board in Settings.";
    EXPECT_EQ(r.message, tuneFailed);
    // Paired again, the settings round's reopen tunes the receiver: its failure is over.
    pairBoard();
    runTask(station->editSettings());
    EXPECT_FALSE(r.message) << *r.message;
    EXPECT_EQ(logged("[dvb] board receiver tuning failed: "), 1);

    // The board cannot be reached, then answers again at the next round.
    bool down = true;
    board_.handle("/device.json", [&](const fake::Request& request) {
        return down ? fake::Reply::text(503, "down") : board_.boardReply(request);
    });
    runTask(station->editSettings());
    EXPECT_TRUE(r.message.has_value());  // the board, and so its receiver, could not be reached
    down = false;
    runTask(station->editSettings());
    EXPECT_FALSE(r.message) << *r.message;

    // A message that only informs goes after a while; one with a cause to mend stays.
    station->receivedBroadcastMessage(BroadcastMessage("one"));
    r.message.reset();
    for (int i = 0; i < 6; ++i) station->receivedBroadcastMessage(BroadcastMessage("more " + std::to_string(i)));
    EXPECT_EQ(r.message, "Too many broadcast messages; newest message discarded.");
    EXPECT_TRUE(waitUntil([&] { return !r.message.has_value(); }, 20s));
    closed.resolve();
    endStation(station);
}

TEST_F(ReceiveRules, WithReceptionTurnedOffNothingOpensAndTheReturnFromBackgroundDoesNothing) {
    auto o = options();
    o.noReceive = true;
    auto station = startStation(std::move(o));
    const SharedResult<> open = station->openReceive();
    ASSERT_TRUE(waitUntil([&] { return open.isDone(); }));
    runTask(station->resumeReceive());
    EXPECT_FALSE(station->record().receiveUri);
    EXPECT_FALSE(station->record().receivePlayer->url().isValid());
    endStation(station);
}

}  // namespace
