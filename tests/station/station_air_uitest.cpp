// Whole transmissions keyed from the station controller with real FFmpeg and the test camera: DVB over UDP into
// the fake board (whose received transport stream ffprobe reads back), and the repeater through nginx-rtmp
// recording all it gets, whose recording is decoded for the CW identification keyed at the stop. A repeater that
// never answers keeps the transmission connecting: its stop sends no identification. FFmpeg starting beside the
// board's start request, with the board accepting, refusing or answering after the release.
#include "transmit_rig.h"

#include "core/app_log.h"
#include "core/operator_texts.h"
#include "core/repeater_endpoints.h"
#include "dvb/dvb_client.h"
#include "dvb/dvb_tx_status.h"
#include "media/broadcast_media.h"
#include "media/desktop_publisher.h"
#include "station/media_viewport.h"
#include "station/station_layout.h"
#include "station/station_screen_model.h"
#include "support/ffmpeg_sources.h"
#include "support/nginx_rtmp.h"
#include "support/tone_analysis.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

std::pair<QByteArray, QString> run(const char* program, const QStringList& arguments) {
    QProcess process;
    process.start(installedProgram(program), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.readAllStandardOutput(), QString::fromUtf8(process.readAllStandardError())};
}

class OnAir : public ::testing::Test, public TransmitRig {
protected:
    void TearDown() override { end(station); }

    bool streaming() const { return station->record().ptt && station->record().ptt->state() == Connection::streaming; }
    bool failed() const { return station->record().ptt && station->record().ptt->state() == Connection::failed; }
    std::string pttMessage() const { return station->record().ptt->message().value_or(""); }

    // The repeater mode's settings against `nginx`, whose address the station takes while `repeater` lives.
    void writeRepeaterSettings(std::vector<PreferenceWrite> extra = {}) {
        std::vector<PreferenceWrite> writes{{"dvbtMode", QVariant(false)},
                                            {"dvbtHost", QVariant("")},
                                            {"dvbtUuid", QVariant("")},
                                            {"quality", QVariant("low")}};
        writes.insert(writes.end(), extra.begin(), extra.end());
        writeSettings(writes);
    }
    static ScopedRepeaterEndpoints repeaterOf(const NginxRtmp& nginx) {
        return ScopedRepeaterEndpoints(QStringLiteral("rtmp://127.0.0.1:%1/live").arg(nginx.port()).toStdString(),
                                       "http://127.0.0.1:9/index.m3u8");
    }

    // The station against the board, with a DVB transmission over UDP keyed by a tap (latched), streaming and on
    // the board's air.
    void startAndTapOnTheAir() {
        ASSERT_TRUE(startBoard());
        writeSettings();
        station = start();
        hold(*station, 100ms);
        ASSERT_TRUE(waitUntil([&] { return streaming() && record(*station).boardOnAir; }, 60s)) << pttMessage();
        ASSERT_TRUE(record(*station).pttLatched);
        ASSERT_TRUE(waitUntil([&] { return board.udpDatagrams() > 50; }, 30s));
    }

    // The transmission is over on the board's side and the control takes the next tap, with the camera's preview.
    void expectBoardStoppedAndControlBack(int stopsExpected) {
        EXPECT_TRUE(waitUntil([&] { return stops() == stopsExpected && !board.tx.onAir; }, 10s)) << stops();
        EXPECT_FALSE(record(*station).txHeartbeats.any());
        EXPECT_FALSE(record(*station).dvbTxActive);
        EXPECT_FALSE(record(*station).pttPressed);
        EXPECT_FALSE(record(*station).pttLatched);
        EXPECT_TRUE(waitUntil([&] { return !record(*station).publisher->running(); }, 30s));
        EXPECT_TRUE(waitUntil(
            [&] { return record(*station).cameraFeed->previewFrame().has_value() && station->dvbPttControlEnabled(); },
            30s));
    }

    std::unique_ptr<StationController> station;
};

struct EncoderFaultCase {
    const char* name;
    int signal;
    std::string message;  // how the controller's message begins
};

class EncoderFault : public OnAir, public ::testing::WithParamInterface<EncoderFaultCase> {};

// FFmpeg killed, or stopped so that it writes nothing more (its progress lines stop with it): the transmission fails,
// the board goes off the air, and the control with the camera's preview is back for the next tap.
TEST_P(EncoderFault, EndsALatchedDvbTransmissionStopsTheBoardAndGivesTheControlBackWithThePreview) {
    const EncoderFaultCase& c = GetParam();
    startAndTapOnTheAir();
    const qint64 encoder = record(*station).publisher->encoderProcessId();
    ASSERT_GT(encoder, 0);
    ASSERT_EQ(::kill(pid_t(encoder), c.signal), 0);
    ASSERT_TRUE(waitUntil([&] { return failed(); }, 30s));
    EXPECT_TRUE(pttMessage().starts_with(c.message)) << pttMessage();
    expectBoardStoppedAndControlBack(1);
    // The next tap keys up again.
    hold(*station, 100ms);
    ASSERT_TRUE(waitUntil([&] { return starts() == 2 && streaming(); }, 60s)) << pttMessage();
    station->pressDvbPtt();
    station->dvbPttUp();
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Signals, EncoderFault,
                         ::testing::Values(EncoderFaultCase{"Killed", SIGKILL, operator_text::encoderFailed},
                                           EncoderFaultCase{"Stopped", SIGSTOP, operator_text::encoderStalled}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BoardGoneCase {
    const char* name;
    std::function<void(fake::FakeBoard&)> leave;
    std::string message;
};

class BoardGone : public OnAir, public ::testing::WithParamInterface<BoardGoneCase> {};

// The board leaves the air by itself while FFmpeg still sends: the transmission ends, and the operator reads why.
TEST_P(BoardGone, EndsTheTransmissionWithTheBoardsReason) {
    const BoardGoneCase& c = GetParam();
    startAndTapOnTheAir();
    c.leave(board);
    ASSERT_TRUE(waitUntil([&] { return !streaming(); }, 30s));
    EXPECT_EQ(record(*station).message, c.message);
    expectBoardStoppedAndControlBack(1);
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 60s));
    EXPECT_EQ(record(*station).ptt->message(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BoardGone,
    ::testing::Values(BoardGoneCase{"RestartKeepingThePairing", [](fake::FakeBoard& b) { b.restartTransmitter(); },
                                    "Transmit stopped: the board left the air"},
                      BoardGoneCase{"DeadManTimer",
                                    [](fake::FakeBoard& b) {
                                        b.tx.deadmanSec = 1;
                                        b.tx.deadmanTimer = true;
                                        b.script("/api/tx/heartbeat", fake::Reply::json(503, {{"ok", false}}));
                                    },
                                    "Transmit stopped: link to the board was lost for more than 1 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over UDP the board unkeys when the stream pauses and keys again when it comes back: a board off the air without a
// reason for a poll or two while the station sends ends nothing, one that stays off ends the transmission (BoardGone).
TEST_F(OnAir, ABoardOffTheAirWithoutAReasonForTwoPollsOverUdpEndsNothing) {
    startAndTapOnTheAir();
    int offAir = 0;
    int after = 0;
    board.handle("/api/tx/status", [&](const fake::Request& request) {
        fake::Reply reply = board.boardReply(request);
        if (offAir < 2) {
            ++offAir;
            return fake::Reply::json(200, {{"on_air", false}, {"armed", true}, {"unkey_reason", ""}});
        }
        ++after;
        return reply;
    });
    ASSERT_TRUE(waitUntil([&] { return after >= 5; }, 30s));
    EXPECT_TRUE(streaming()) << pttMessage();
    EXPECT_EQ(stops(), 0);
    EXPECT_TRUE(record(*station).pttLatched);
    EXPECT_TRUE(record(*station).boardOnAir);
    EXPECT_EQ(record(*station).message, std::nullopt);
}

// The board gone mid-transmission (its power, its network): the station still sends, and the screen says that the
// board cannot be reached instead of ON AIR, over the receive side's line that would say the video goes on; once the
// board answers again the transmission reads ON AIR as before.
TEST_F(OnAir, ABoardThatNoLongerAnswersOnTheAirIsShownUnreachableWhileTheStationSends) {
    ASSERT_TRUE(startBoard());
    writeSettings();
    StationControllerOptions o = options();
    o.dvbClient.headLimit = 2s;
    std::unique_ptr<StationScreen> screen = startScreen(std::move(o));
    StationController& controller = screen->controller();
    const StationRecord& r = controller.record();
    const auto sending = [&] { return r.ptt && r.ptt->state() == Connection::streaming; };
    const auto slotShown = [&](const char* key) {
        const auto* slot = screen->findChild<StatusSlot*>(QString::fromLatin1(key));
        return slot && slot->spec().value ? slot->spec().value->text() : QString();
    };
    const auto toastShown = [&] {
        const auto* toast = screen->findChild<MessageToast*>(QStringLiteral("message-toast"));
        return toast && toast->shown() ? toast->shown()->text : QString();
    };
    hold(controller, 100ms);
    ASSERT_TRUE(waitUntil([&] { return sending() && r.boardOnAir; }, 60s));
    ASSERT_TRUE(waitUntil([&] { return board.udpDatagrams() > 50; }, 30s));
    controller.dataError("Broadcast data reception unavailable; video playback continues.");
    bool gone = true;
    for (const char* path : {"/api/tx/status", "/api/tx/heartbeat"}) {
        board.handle(path, [&](const fake::Request& request) {
            return gone ? fake::Reply::never() : board.boardReply(request);
        });
    }
    ASSERT_TRUE(waitUntil([&] { return slotShown("transmit-status") != QStringLiteral("ON AIR"); }, 60s));
    EXPECT_EQ(slotShown("transmit-status"), QStringLiteral("BOARD UNREACHABLE"));
    EXPECT_EQ(transmitState(r, pttView(r)).text, QStringLiteral("BOARD UNREACHABLE"));  // the connection row's
    EXPECT_EQ(slotShown("tx-tot"), QStringLiteral("No answer from the board"));
    EXPECT_TRUE(sending());
    EXPECT_FALSE(toastShown().contains(QStringLiteral("video playback continues"))) << toastShown().toStdString();
    EXPECT_TRUE(toastShown().contains(QStringLiteral("DVB board cannot be reached"))) << toastShown().toStdString();
    // The picture once the footer's connection row has taken the width of its longer label.
    const auto* row = screen->findChild<QWidget*>(QStringLiteral("connection-status"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(waitUntil([&] { return row->width() >= row->sizeHint().width(); }, 10s));
    screen->grab().save(artefactPath("station-board-unreachable-on-air.png"));
    gone = false;
    EXPECT_TRUE(waitUntil([&] { return slotShown("transmit-status") == QStringLiteral("ON AIR"); }, 30s));
    EXPECT_EQ(r.message, std::nullopt);
    EXPECT_EQ(stops(), 0);
    end(screen);
}

// DVB over RTMP: the board takes the start, and its RTMP input (nothing listens on it here) refuses the encoder's
// connection. The board is there, so the operator reads that it refused the stream, not that it is out of reach.
TEST_F(OnAir, ABoardWhoseRtmpInputRefusesTheStreamIsNamedAsRefusingIt) {
    ASSERT_TRUE(startBoard(false));
    writeSettings({{"dvbtUdp", QVariant(false)}});
    station = start();
    hold(*station, 100ms);
    ASSERT_TRUE(waitUntil([&] { return failed(); }, 60s)) << pttMessage();
    EXPECT_EQ(pttMessage(), operator_text::boardRefusedStream);
    EXPECT_EQ(starts(), 1);
    expectBoardStoppedAndControlBack(1);
}

// A broadcast card that cannot be made (a slide that does not decode) ends a latched DVB transmission: the board is
// stopped with the encoder, not left armed with its heartbeats, and the control is back for the next tap.
TEST_F(OnAir, ABroadcastCardThatCannotBeMadeEndsTheDvbTransmissionWithTheBoard) {
    startAndTapOnTheAir();
    try {
        runTask(record(*station).media->showSlides({QByteArray("not a picture")}));
    } catch (...) {}
    ASSERT_TRUE(waitUntil([&] { return !streaming(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return record(*station).message == operator_text::broadcastOverlayFailed; }, 10s));
    expectBoardStoppedAndControlBack(1);
}

// The camera's capture dies on the air: the encoder gets no more pictures, the transmission fails as a stalled one,
// and the operator could have stopped it all along.
TEST_F(OnAir, ACameraCaptureThatDiesOnTheRepeatersAirStarvesTheEncoderWhoseTransmissionFailsStoppable) {
    NginxRtmp nginx;
    writeRepeaterSettings();
    const ScopedRepeaterEndpoints repeater = repeaterOf(nginx);
    station = start();
    record(*station).settings.streamKey = "air";
    runTask(station->togglePtt(), 60s);
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 60s)) << pttMessage();
    const qint64 capture = record(*station).cameraFeed->captureProcessId();
    ASSERT_GT(capture, 0);
    ASSERT_EQ(::kill(pid_t(capture), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !record(*station).cameraFeed->previewFrame().has_value(); }, 30s));
    // No picture: a key-up would be refused, but the transmission on the air can still be stopped.
    EXPECT_TRUE(!streaming() || station->pttButtonEnabled());
    ASSERT_TRUE(waitUntil([&] { return failed(); }, 30s));
    EXPECT_EQ(pttMessage(), operator_text::encoderStalled);
    EXPECT_TRUE(waitUntil([&] { return !record(*station).publisher->running(); }, 30s));
    end(station);  // before the repeater's address goes back to the built-in one
}

// FFmpeg stopped on the repeater's air while the operator's stop keys the CW identification (longer than the stall
// limit): the stall ends the transmission, the identification with it, and the operator learns that the encoder
// stalled, not that the identification failed.
TEST_F(OnAir, AStoppedEncoderOnTheRepeatersAirFailsAsStalledAndItsStopBlamesNoIdentification) {
    NginxRtmp nginx;
    writeRepeaterSettings({{"cwEnabled", QVariant(true)}, {"wpm", QVariant(10)}});
    const ScopedRepeaterEndpoints repeater = repeaterOf(nginx);
    StationControllerOptions o = options();
    o.publisher.encoderStall = 1500ms;
    station = start(std::move(o));
    record(*station).settings.streamKey = "air";
    runTask(station->togglePtt(), 60s);
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 60s)) << pttMessage();
    const qint64 encoder = record(*station).publisher->encoderProcessId();
    ASSERT_GT(encoder, 0);
    ASSERT_EQ(::kill(pid_t(encoder), SIGSTOP), 0);
    EXPECT_TRUE(station->pttButtonEnabled());
    runTask(station->togglePtt(), 60s);  // the operator's stop, identification first
    ASSERT_TRUE(waitUntil([&] { return !record(*station).publisher->running(); }, 30s));
    EXPECT_EQ(pttMessage(), operator_text::encoderStalled);
    EXPECT_NE(record(*station).message, operator_text::cwIdentificationFailed);
    EXPECT_FALSE(record(*station).identifying);
    end(station);
}

TEST_F(OnAir, ADvbTransmissionOverUdpReachesTheBoardAsATransportStreamAndEndsCleanlyAtTheRelease) {
    ASSERT_TRUE(startBoard());
    writeSettings();
    station = start();
    station->pressDvbPtt();
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 60s)) << station->record().message.value_or("");
    ASSERT_TRUE(waitUntil([&] { return record(*station).boardOnAir; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return board.udpDatagrams() > 200; }, 30s));
    // The Latency slot shows the board's own reading of the transmission.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::optional<std::string>& line = record(*station).latencySummary;
            return line && line->starts_with("Backlog 0 ms \xE2\x80\xA2 Key-up ");
        },
        10s))
        << record(*station).latencySummary.value_or("none");
    const auto details = transmitDetails(record(*station), screenFlags(record(*station), false));
    ASSERT_FALSE(details.empty());
    ASSERT_TRUE(details[0].value);
    EXPECT_EQ(details[0].value->text().toStdString(), *record(*station).latencySummary);
    EXPECT_TRUE(record(*station).cameraRelayInUse);
    EXPECT_GE(board.tx.heartbeats, 1);

    clock->advance(2s);
    station->dvbPttUp();
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 60s));
    EXPECT_EQ(stops(), 1);
    // The board's report of the transmission keeps how long it lasted and its key-up.
    const DvbTxStatus after = runTask(record(*station).dvbClient->txStatus(*record(*station).dvbDevice));
    ASSERT_TRUE(after.session);
    EXPECT_GT(after.session->durationS, 0.0);
    EXPECT_GE(after.session->keyupMs, 0.0);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    EXPECT_FALSE(record(*station).cameraRelayInUse);
    EXPECT_TRUE(waitUntil([&] { return !record(*station).txStopCheck.has_value(); }, 10s));
    // The camera preview runs again after the teardown.
    EXPECT_TRUE(waitUntil([&] { return record(*station).cameraFeed->previewFrame().has_value(); }, 30s));

    QFile ts(dir_.filePath("received.ts"));
    ASSERT_TRUE(ts.open(QIODevice::WriteOnly));
    ts.write(board.udpStream());
    ts.close();
    const auto [probe, errors] = run(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "compact", ts.fileName()});
    EXPECT_TRUE(probe.contains("codec_type=video")) << probe.toStdString() << errors.toStdString();
    EXPECT_TRUE(probe.contains("codec_type=audio")) << probe.toStdString();
}

// FFmpeg starts beside the board's start request: whatever the board answers, and whenever the control is released,
// the board gets no stream and the station shows no ON AIR before the board has accepted the transmission, and a
// key-up that ends leaves no FFmpeg and no heartbeat behind.
struct BesideCase {
    const char* name;
    fake::Reply answer;
    bool releasedFirst;  // the control is released while both run, before the board answers
    std::optional<std::string> message;
    bool onAir;
};

class BesideTheBoard : public OnAir, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(BesideTheBoard, TheBoardGetsNoStreamBeforeItAcceptedAndAnEndedKeyUpLeavesNothingRunning) {
    const BesideCase& c = GetParam();
    QTemporaryDir logFolder;
    AppLogOptions logOptions;
    logOptions.folder = logFolder.path();
    logOptions.pendingLimit = 100000;
    AppLogFile log(logOptions);
    const ScopedAppLog scopedLog(log);
    ASSERT_TRUE(startBoard());
    writeSettings();
    StationControllerOptions o = options();
    o.dvbClient.headLimit = 60s;  // the held start outlasts FFmpeg's start on a loaded machine
    station = start(std::move(o));
    bool answered = false;
    fake::Reply held = c.answer;
    held.holdUntil = [&] { return answered; };
    board.scriptOnce("/api/tx/start", held);
    station->pressDvbPtt();
    // FFmpeg runs and codes video while the board has not answered yet; the station is not shown on the air.
    ASSERT_TRUE(
        waitUntil([&] { return record(*station).publisher && record(*station).publisher->streamingConfirmed(); }, 60s))
        << station->record().message.value_or("");
    ASSERT_EQ(starts(), 1);
    spinFor(300ms);
    EXPECT_EQ(board.udpDatagrams(), 0);
    EXPECT_TRUE(record(*station).preparingTx);
    EXPECT_EQ(record(*station).ptt->state(), Connection::connecting);
    if (c.releasedFirst) {
        clock->advance(1s);
        station->dvbPttUp();
        ASSERT_TRUE(waitUntil([&] { return stops() >= 1; }, 10s));
    }
    answered = true;
    ASSERT_TRUE(waitUntil([&] { return !record(*station).preparingTx; }, 60s));
    EXPECT_EQ(record(*station).message, c.message);
    // A refusal is in the log as on the screen; a release or an accepted key-up is no failure.
    std::vector<std::string> failures;
    for (const std::string& line : log.pendingLines())
        if (line.find("[ptt] key-up failed: ") != std::string::npos) failures.push_back(line);
    if (c.message) {
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find("[ptt] key-up failed: " + *c.message), std::string::npos) << failures[0];
    } else {
        EXPECT_TRUE(failures.empty());
    }
    if (c.onAir) {
        EXPECT_TRUE(waitUntil([&] { return streaming(); }, 30s));
        EXPECT_TRUE(waitUntil([&] { return board.udpDatagrams() > 50; }, 30s));
        EXPECT_TRUE(record(*station).txHeartbeats.any());
        EXPECT_EQ(stops(), 0);
        clock->advance(2s);
        station->dvbPttUp();
    }
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 60s));
    EXPECT_FALSE(record(*station).dvbTxActive);
    EXPECT_FALSE(record(*station).txHeartbeats.any());
    // A refused key-up leaves the control neither held nor latched.
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_FALSE(record(*station).pttLatched);
    if (!c.onAir) {
        EXPECT_EQ(board.udpDatagrams(), 0);
        EXPECT_EQ(board.tx.heartbeats, 0);
        EXPECT_EQ(record(*station).ptt->state(), Connection::idle);
        // A board that accepted after the release is stopped once more: the release's stop may have come first.
        EXPECT_TRUE(waitUntil([&] { return stops() == (c.releasedFirst ? 2 : 1); }, 10s));
    } else {
        EXPECT_TRUE(waitUntil([&] { return stops() == 1; }, 10s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BesideTheBoard,
    ::testing::Values(BesideCase{"Accepted", fake::Reply::json(200, {{"ok", true}}), false, std::nullopt, true},
                      BesideCase{"Refused", fake::Reply::json(409, {{"ok", false}, {"error", "Transmitter busy"}}),
                                 false, "DVB board: Transmitter busy", false},
                      BesideCase{"ReleasedWhileBothRun", fake::Reply::json(200, {{"ok", true}}), true, std::nullopt,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnAir, ARepeaterTransmissionEndsWithTheCallsignInMorseOnTheAir) {
    NginxRtmp nginx(true);
    writeSettings({{"dvbtMode", QVariant(false)},
                   {"dvbtHost", QVariant("")},
                   {"dvbtUuid", QVariant("")},
                   {"cwEnabled", QVariant(true)},
                   {"wpm", QVariant(40)},
                   {"quality", QVariant("low")}});
    StationControllerOptions o = options();
    const ScopedRepeaterEndpoints repeater(QStringLiteral("rtmp://127.0.0.1:%1/live").arg(nginx.port()).toStdString(),
                                           "http://127.0.0.1:9/index.m3u8");
    station = start(std::move(o));
    record(*station).settings.streamKey = "air";
    runTask(station->togglePtt(), 60s);
    ASSERT_TRUE(waitUntil([&] { return streaming(); }, 60s)) << station->record().message.value_or("");
    spinFor(1500ms);
    bool keyed = false;
    auto watch = QObject::connect(station.get(), &StationController::changed,
                                  [&] { keyed = keyed || !station->record().cwSent.empty(); });
    runTask(station->togglePtt(), 60s);
    QObject::disconnect(watch);
    EXPECT_TRUE(keyed);
    EXPECT_FALSE(station->record().identifying);
    ASSERT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 60s));
    // nginx closes the recording once the publisher has left.
    ASSERT_TRUE(waitUntil([&] { return nginx.recordingClosed("air"); }, 30s)) << nginx.errorLog().toStdString();
    const QString recording = nginx.recording("air");
    ASSERT_TRUE(QFile::exists(recording)) << nginx.errorLog().toStdString();
    const std::vector<bool> cw = heardTone(decodedSound(recording), 700);
    const auto keyedWindows = std::count(cw.begin(), cw.end(), true);
    EXPECT_GT(keyedWindows, 5) << "no Morse heard";
    end(station);  // before the repeater's address goes back to the built-in one
}

TEST_F(OnAir, ARepeaterThatNeverAnswersKeepsTheTransmissionConnectingAndItsStopSendsNoIdentification) {
    QTcpServer silent;  // takes the connection and never speaks RTMP
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { held.push_back(silent.nextPendingConnection()); });
    writeSettings({{"dvbtMode", QVariant(false)},
                   {"dvbtHost", QVariant("")},
                   {"dvbtUuid", QVariant("")},
                   {"cwEnabled", QVariant(true)}});
    StationControllerOptions o = options();
    const ScopedRepeaterEndpoints repeater(
        QStringLiteral("rtmp://127.0.0.1:%1/live").arg(silent.serverPort()).toStdString(),
        "http://127.0.0.1:9/index.m3u8");
    station = start(std::move(o));
    record(*station).settings.streamKey = "air";
    bool identified = false;
    QObject::connect(station.get(), &StationController::changed,
                     [&] { identified = identified || station->record().identifying; });
    runTask(station->togglePtt(), 60s);
    ASSERT_EQ(station->record().ptt->state(), Connection::connecting);
    ASSERT_TRUE(waitUntil([&] { return !held.empty(); }, 30s));
    runTask(station->togglePtt(), 60s);
    EXPECT_FALSE(identified);
    EXPECT_TRUE(waitUntil([&] { return idleAndDrained(*station); }, 60s));
    end(station);
}

}  // namespace
