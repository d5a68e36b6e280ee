// Reception against real peers on loopback: the fake board's own receiver hearing a live transmission of real
// FFmpeg (with the latency stamp and a broadcast message in it), the IQ path through the fake onair-cli and the
// transport-stream relay, and the repeater through nginx with HLS; recording read back with ffprobe.
#include "receive_fixtures.h"

#include "core/operator_texts.h"
#include "dvb/broadcast_data_relay.h"
#include "dvb/broadcast_message.h"
#include "dvb/dvb_receiver.h"
#include "dvb/onair_dvb_receiver.h"
#include "media/stream_recorder.h"
#include "station/station_screen_model.h"
#include "support/fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/small_disk.h"
#include "core/environment.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

QString ffprobeStreams(const QString& file) {
    QProcess probe;
    probe.start(installedProgram("ffprobe"),
                {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file});
    probe.waitForFinished(30000);
    return QString::fromUtf8(probe.readAllStandardOutput());
}

class BoardReception : public ReceiveFixture {};

TEST_F(BoardReception, PlaysItsOwnTransmissionReadsTheStampAndTheMessageRecordsAndCaptures) {
    ASSERT_TRUE(startBoard());
    useBoard({{"latencyTools", QVariant(true)}, {"dvbtLowLatency", QVariant(true)}});
    auto station = startStation(options());
    const StationRecord& r = station->record();
    EXPECT_EQ(logged("[dvb] board receiver tuned to 1255.0 MHz, 6.0 MHz BW"), 1);
    ASSERT_TRUE(r.dvbReceiver);
    EXPECT_FALSE(r.receiveUri) << "opened before the receiver locked";

    // A transmission with a message in it, through the sending relay, to the board's input.
    BroadcastDataRelay relay([](const DvbUdpRelayException&) {}, true);
    relay.mux().setMessage(BroadcastMessage("CQ from the test bench https://example.org/qsl.", std::nullopt));
    runTask(relay.start(board_.udpUrl()));
    Program ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), stampedTsToUdp(relay.encoderOutput(), 120));
    relay.encoderStarted(ffmpeg.process.processId());

    // The supervisor opens the stream once the board locks; the player and the data reader both read it.
    ASSERT_TRUE(waitUntil([&] { return r.receiveUri.has_value(); }, 30s));
    EXPECT_EQ(*r.receiveUri, board_.url("/rx/stream.ts"));
    ASSERT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 1.0; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return board_.airReaders() == 2; }, 20s));
    for (const auto& request : board_.requests("/rx/stream.ts")) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + QByteArray::fromStdString(kBoardToken));
    }
    ASSERT_TRUE(waitUntil([&] { return !shownMessages_.empty(); }, 30s));
    EXPECT_EQ(shownMessages_.front().text(), "CQ from the test bench https://example.org/qsl.");
    EXPECT_TRUE(waitUntil([&] { return r.rxLatencyMs.has_value(); }, 20s));
    EXPECT_GT(*r.rxLatencyMs, 0);
    EXPECT_LT(*r.rxLatencyMs, 10000);
    EXPECT_TRUE(waitUntil([&] { return logged("[latency] path=dvbt platform=linux profile=dvbt-low-latency") > 0; }));

    // The signal capture is the received picture.
    station->captureSignal();
    ASSERT_TRUE(waitUntil([&] { return r.message && r.message->starts_with("Screen capture saved to "); }, 20s))
        << r.message.value_or("");
    const QStringList captures = QDir(pictures()).entryList({"TELVOR *.png"});
    ASSERT_EQ(captures.size(), 1);
    const QImage capture(QDir(pictures()).filePath(captures.front()));
    EXPECT_EQ(capture.size(), QSize(640, 360));

    // Recording the board stream, read back with ffprobe.
    station->toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return r.recordingTimer != nullptr; }, 20s)) << r.message.value_or("");
    EXPECT_TRUE(r.recorder->recording());
    ASSERT_FALSE(r.recorder->partFiles().empty());
    const QString part = r.recorder->partFiles().front();
    EXPECT_TRUE(waitUntil([&] { return QFileInfo(part).size() > 50000; }, 40s)) << QFileInfo(part).size();
    station->toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return r.message && r.message->starts_with("Recording saved to "); }, 20s))
        << r.message.value_or("");
    EXPECT_FALSE(r.recorder->recording());
    EXPECT_EQ(r.recordingTimer, nullptr);
    const QStringList recordings = QDir(videos()).entryList({"TELVOR *.mkv"});
    ASSERT_EQ(recordings.size(), 1);
    const QString streams = ffprobeStreams(QDir(videos()).filePath(recordings.front()));
    EXPECT_TRUE(streams.contains("h264,640,360")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("aac")) << streams.toStdString();
    // It only informs: it goes by itself.
    EXPECT_TRUE(waitUntil([&] { return !r.message.has_value(); }, 30s)) << r.message.value_or("");

    // The transmission ends: the lock goes, and after 5 s unlocked the stream is closed.
    ffmpeg.process.kill();
    ffmpeg.process.waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return !r.receiveUri.has_value(); }, 30s));
    EXPECT_GT(logged("[dvb] rx stream closed: unlocked for "), 0);
    EXPECT_FALSE(r.dataReceiver);
    // The token was never logged.
    for (const std::string& line : logLines()) EXPECT_EQ(line.find(kBoardToken), std::string::npos) << line;
    endStation(station);
}

TEST_F(BoardReception, ABoardWithoutReceiverIsReportedAndNothingOpens) {
    ASSERT_TRUE(startBoard());
    board_.identity.rxPresent = false;
    board_.identity.model = "DVB-T transmitter";  // not a board whose IQ stream the station would use instead
    useBoard();
    auto station = startStation(options());
    EXPECT_EQ(station->record().message, "DVB board receiver is unavailable. Check board settings.");
    EXPECT_FALSE(station->record().receiveFailed);
    EXPECT_FALSE(station->record().dvbReceiver);
    endStation(station);
}

// The data reader's request times out on every try while the picture plays: one log line and one message
// for the whole spell, a line that matters more is left alone, and the message goes once the data flows.
TEST_F(BoardReception, AFailingDataReaderIsReportedOnceAndItsMessageGoesWhenTheDataFlows) {
    ASSERT_TRUE(startBoard());
    // Every stream request is answered late: too late for the data reader, in time for the player's reader.
    bool late = true;
    board_.handle("/rx/stream.ts", [&](const fake::Request& request) {
        fake::Reply reply = board_.boardReply(request);
        if (late) reply.delay = 1500ms;
        return reply;
    });
    useBoard();
    auto o = options();
    o.dataReceiver.responseTimeout = 300ms;
    o.dataReceiver.retryDelay = 50ms;
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    Program ffmpeg;
    ffmpeg.start(installedProgram("ffmpeg"), stampedTsToUdp(board_.udpUrl(), 120));
    ASSERT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 1.0; }, 40s))
        << r.message.value_or("");
    const std::string unavailable = "Broadcast data reception unavailable; video playback continues.";
    const auto requestsAfter = [&](int more) {
        const int until = board_.requestCount("/rx/stream.ts") + more;
        return waitUntil([&] { return board_.requestCount("/rx/stream.ts") >= until; }, 30s);
    };
    ASSERT_TRUE(requestsAfter(8));
    EXPECT_EQ(logged("[rx] broadcast data: "), 1);
    EXPECT_EQ(r.message, unavailable);

    // A failed stop is shown meanwhile: the reader's next failures leave it in place.
    r.message = "Could not stop DVB transmission: board busy";
    ASSERT_TRUE(requestsAfter(6));
    EXPECT_EQ(r.message, "Could not stop DVB transmission: board busy");
    // Dismissed, the same failure does not come back.
    station->dismissMessage();
    ASSERT_TRUE(requestsAfter(6));
    EXPECT_FALSE(r.message) << *r.message;
    EXPECT_EQ(logged("[rx] broadcast data: "), 1);

    // The data flows again: logged once, and the message of the failure goes with it.
    r.message = unavailable;
    late = false;
    ASSERT_TRUE(waitUntil([&] { return logged("[rx] broadcast data flows again") == 1; }, 30s));
    EXPECT_FALSE(r.message) << *r.message;
    EXPECT_EQ(logged("[rx] broadcast data: "), 1);
    endStation(station);
}

// ---- recording and capture failures

struct RecordingFailure {
    const char* name;
    bool dvbMode;
    bool board;
    bool missingFfmpeg;
    const char* message;
};

class RecordingFailures : public ReceiveFixture, public ::testing::WithParamInterface<RecordingFailure> {};

TEST_P(RecordingFailures, EndInTheirMessageLine) {
    const RecordingFailure& c = GetParam();
    if (c.board) {
        ASSERT_TRUE(startBoard());
        useBoard();
    } else {
        writePreferences({{"dvbtMode", QVariant(c.dvbMode)}});
    }
    auto o = options();
    if (c.missingFfmpeg) o.recorder.program = dir_.filePath("no-ffmpeg-here");
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    station->toggleRecording();
    if (c.board && !c.missingFfmpeg) {
        // Recording, but nothing arrives on the board's air: stop after a while.
        ASSERT_TRUE(waitUntil([&] { return r.recordingTimer != nullptr; }, 20s)) << r.message.value_or("");
        spinFor(2s);
        station->toggleRecording();
    }
    ASSERT_TRUE(waitUntil([&] { return r.message == c.message; }, 20s)) << r.message.value_or("(none)");
    EXPECT_FALSE(r.recorder->recording());
    EXPECT_EQ(r.recordingTimer, nullptr);
    EXPECT_TRUE(QDir(videos()).entryList({"*.mkv"}).isEmpty());
    endStation(station);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingFailures,
                         ::testing::Values(RecordingFailure{"DvbModeWithoutBoard", true, false, false,
                                                            "There is no received stream to record."},
                                           RecordingFailure{"FfmpegMissing", true, true, true,
                                                            "Could not start recording. Check FFmpeg."},
                                           RecordingFailure{"NothingArrived", true, true, false,
                                                            "Nothing was recorded. Check the received stream."}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording that ends by itself (its next part cannot start) takes its refresh timer with it.
TEST_F(ReceiveFixture, ARecordingThatEndsByItselfStopsItsTimer) {
    // An FFmpeg there for the first part only: it removes itself and fails.
    const QString once = dir_.filePath("ffmpeg-once");
    QFile script(once);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nrm -f \"$0\"\nexit 1\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto o = options();
    o.recorder.program = once;
    o.recorder.respawnDelay = 10ms;
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    station->toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return r.recordingTimer != nullptr; }, 20s)) << r.message.value_or("");
    ASSERT_TRUE(waitUntil([&] { return !r.recorder->recording(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return r.recordingTimer == nullptr; }, 5s));
    endStation(station);
}

// A Videos folder on a disk that fills while recording: the recording ends at once with its reason in the
// message line and the record button off, and what was written until then is named, not started again.
TEST_F(ReceiveFixture, AFullDiskEndsTheRecordingWithItsReason) {
    RUN_WITH_SMALL_DISKS();
    const SmallDisk small(videos(), 64 * 1024);
    ASSERT_TRUE(small.mounted()) << std::strerror(errno);
    // The received stream: ten seconds of picture and tone that FFmpeg reads as fast as it can.
    const QString ts = dir_.filePath("air.ts");
    makeMediaFile(ts, stampedVideo(320, 240) + QStringList{"-t", "10", "-f", "mpegts"});
    auto o = options();
    o.recorder.respawnDelay = 10ms;
    // No room kept: FFmpeg's own write fails.
    o.recorder.freeSpaceReserve = 0;
    auto station = startStation(std::move(o));
    StationControllerProbe::record(*station).receiveUri = QUrl::fromLocalFile(ts);
    const StationRecord& r = station->record();
    station->toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return r.message && r.message->starts_with("Recording stopped: "); }, 30s))
        << r.message.value_or("(none)") << "; recording: " << r.recorder->recording();
    const QStringList kept = QDir(videos()).entryList({"TELVOR *.mkv"});
    ASSERT_EQ(kept.size(), 1) << r.message->c_str();
    const QString part = QDir(videos()).filePath(kept.front());
    EXPECT_EQ(*r.message, "Recording stopped: could not write to " + videos().toStdString() +
                              " (No space left on device). What was recorded until then is in " + part.toStdString() +
                              ".");
    EXPECT_TRUE(ffprobeStreams(part).contains("h264")) << ffprobeStreams(part).toStdString();
    EXPECT_FALSE(r.recorder->recording());
    EXPECT_EQ(r.recordingTimer, nullptr);
    const auto buttons = mediaButtons(r, screenFlags(r, false), QDateTime::currentDateTime());
    const auto record = std::find_if(buttons.begin(), buttons.end(),
                                     [](const MediaButtonSpec& b) { return b.key == QStringLiteral("record-button"); });
    ASSERT_NE(record, buttons.end());
    EXPECT_FALSE(record->checked);
    EXPECT_EQ(record->tooltip, QStringLiteral("Record the received stream to Videos"));
    endStation(station);
}

// The Videos folder removed while a board's stream is recorded: the message line says so (at once, or at the stop
// when that comes first), and never blames the stream, which was fine.
TEST_F(ReceiveFixture, ARecordingWhoseFolderIsRemovedSaysSoAndBlamesNotTheStream) {
    ASSERT_TRUE(board_.listen(fake::loopbackForTest()));
    // Thirty seconds of picture and tone, served at about its own pace, each request from the start.
    const QString ts = dir_.filePath("air.ts");
    makeMediaFile(ts, stampedVideo(320, 240, "300k") + QStringList{"-t", "30", "-f", "mpegts"});
    QFile file(ts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    board_.handle("/rx/recorded.ts", [bytes](const fake::Request&) {
        fake::Reply reply;
        reply.chunked = true;
        reply.headers.append(fake::Header{"Content-Type", "video/mp2t"});
        auto offset = std::make_shared<qsizetype>(0);
        reply.source = [bytes, offset]() -> std::optional<fake::StreamPiece> {
            if (*offset >= bytes.size()) return std::nullopt;
            const qsizetype piece = 188 * 20;
            fake::StreamPiece next{bytes.mid(*offset, piece), 40ms};
            *offset += piece;
            return next;
        };
        return reply;
    });
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped before the recorder looked" : "found by the recorder");
        ASSERT_TRUE(QDir().mkpath(videos()));
        auto o = options();
        if (stopFirst) o.recorder.watchPeriod = std::chrono::hours(1);
        auto station = startStation(std::move(o));
        StationControllerProbe::record(*station).receiveUri = board_.url("/rx/recorded.ts");
        const StationRecord& r = station->record();
        station->toggleRecording();
        ASSERT_TRUE(waitUntil([&] { return r.recordingTimer != nullptr; }, 20s)) << r.message.value_or("");
        const QString part = r.recorder->partFiles().front();
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(part).size() > 20000; }, 30s)) << QFileInfo(part).size();
        ASSERT_TRUE(QDir(videos()).removeRecursively());
        if (stopFirst) station->toggleRecording();
        const std::string expected =
            "Recording stopped: the folder " + videos().toStdString() + " is gone. Nothing was kept.";
        EXPECT_TRUE(waitUntil([&] { return r.message == expected; }, 20s)) << r.message.value_or("(none)");
        EXPECT_FALSE(r.recorder->recording());
        EXPECT_EQ(r.recordingTimer, nullptr);
        endStation(station);
    }
}

TEST_F(ReceiveFixture, ACaptureWithoutPictureIsReportedAndKeptInTheErrorList) {
    auto station = startStation(options());
    station->captureSignal();
    const char* expected = "Could not save screen capture: There is no received video frame to capture.";
    ASSERT_TRUE(waitUntil([&] { return station->record().message == expected; }, 10s))
        << station->record().message.value_or("");
    EXPECT_FALSE(station->record().capturingSignal);
    const auto entries = AppErrorLog::entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().find("Signal capture failed: There is no received video frame to capture."),
              std::string::npos);
    EXPECT_TRUE(QDir(pictures()).entryList({"*.png"}).isEmpty());
    endStation(station);
}

// ---- IQ reception through onair-cli

class IqReception : public ReceiveFixture {
protected:
    IqReception() : cli_("TELVOR_ONAIR_CLI", fixtureProgram("fake_onair_cli", "onair-cli").toStdString()) {}
    ScopedEnvironment cli_;
};

TEST_F(IqReception, PlaysTheRelayOfOnAirCliAndTheBoardsIqStreamWaitsWhileItTransmits) {
    const QString ts = dir_.filePath("air.ts");
    makeMediaFile(ts, stampedVideo(320, 240) + QStringList{"-t", "4", "-f", "mpegts"});
    ScopedEnvironment stream("FAKE_ONAIR_TS", ts.toStdString());
    ScopedEnvironment log("FAKE_ONAIR_LOG", dir_.filePath("onair.log").toStdString());
    writePreferences(
        {{"dvbtMode", QVariant(true)},
         {"dvbtRx", QVariant(QString::fromStdString(DvbIqReceive(DvbRxSource::rtlTcp, 1255.0, 2.0, std::nullopt, "",
                                                                 "127.0.0.1:1234", false, std::nullopt)
                                                        .toJson()
                                                        .dump()))}});
    auto station = startStation(options());
    const StationRecord& r = station->record();
    ASSERT_TRUE(r.iqReceiver) << r.message.value_or("");
    // The supervisor polls the relay's lock; the stream opens once datagrams arrive.
    ASSERT_TRUE(waitUntil(
        [&] {
            runTask(station->pollRxStatus());
            return r.receiveUri.has_value();
        },
        30s));
    EXPECT_EQ(r.receiveUri->host(), "127.0.0.1");
    EXPECT_TRUE(r.receiveUri->path().endsWith("/stream.ts"));
    EXPECT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 0.5; }, 30s));
    EXPECT_FALSE(rxPortSwitch(r).has_value());
    endStation(station);

    // The board's own IQ stream: while the board transmits the receiver is set up suspended.
    ASSERT_TRUE(startBoard());
    board_.identity.rxPresent = false;
    useBoard({{"dvbtRx", QVariant(QString::fromStdString(
                             DvbIqReceive(DvbRxSource::boardIq, 1255.0, 2.0, std::nullopt, "", "", false, std::nullopt)
                                 .toJson()
                                 .dump()))}});
    auto o = options();
    auto board = startStation(std::move(o));
    StationRecord& b = StationControllerProbe::record(*board);
    ASSERT_TRUE(b.iqReceiver);
    // The load's own open may still be under way (on a loaded machine it starts onair-cli after the load):
    // let it end before the board goes on the air, so only the reopen's starts are counted.
    ASSERT_TRUE(waitUntil([&] { return !b.pendingReceiveOpen.has_value(); }, 20s));
    QFile::remove(dir_.filePath("onair.log"));
    b.dvbTxActive = true;
    const SharedResult<> reopen = board->openReceive();
    ASSERT_TRUE(waitUntil([&] { return reopen.isDone(); }, 20s));
    ASSERT_TRUE(b.iqReceiver);
    EXPECT_TRUE(b.iqReceiver->isSuspended());
    spinFor(1s);
    QFile startLog(dir_.filePath("onair.log"));
    const QByteArray before = startLog.open(QIODevice::ReadOnly) ? startLog.readAll() : QByteArray();
    EXPECT_FALSE(before.contains("start ")) << before.toStdString();
    endStation(board);
}

// ---- the repeater's HLS

TEST_F(ReceiveFixture, TheRepeaterStreamPlaysIsMeasuredChasedAndReopenedWhenItFreezes) {
    NginxRtmp repeater;
    Program publisher;
    publisher.start(installedProgram("ffmpeg"), stampedToRtmp(repeater.url("telvor"), 180));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(repeater.playlist("telvor")); }, 30s));

    const ScopedRepeaterEndpoints endpoints(repeater.rtmpServer().toStdString(),
                                            repeater.playlistUrl("telvor").toStdString());
    writePreferences({{"latencyTools", QVariant(true)}});
    auto station = startStation(options());
    const StationRecord& r = station->record();
    ASSERT_TRUE(r.receiveUri) << r.message.value_or("");
    EXPECT_EQ(r.liveStartIndex, -1);
    MediaPlayer& player = *r.receivePlayer;
    ASSERT_TRUE(waitUntil([&] { return player.position().value_or(0) > 1.0; }, 30s)) << r.message.value_or("");
    EXPECT_TRUE(waitUntil([&] { return r.rxLatencyMs.has_value(); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return logged("[latency] path=repeater-hls") > 0; }));

    // Paused, the cache grows past 5 s; once playing again the chase skips towards the live edge.
    runTask(player.pause());
    spinFor(9s);
    // The picture stands still: no reading of its stamp, which would grow by the second.
    EXPECT_FALSE(r.rxLatencyMs) << *r.rxLatencyMs;
    const double paused = player.position().value_or(0);
    runTask(player.play());
    EXPECT_TRUE(waitUntil([&] { return player.position().value_or(0) > paused + 3.0; }, 6s))
        << paused << " -> " << player.position().value_or(0);

    // The repeater stops getting the stream: the stall watchdog reopens after more than 10 s.
    publisher.process.kill();
    publisher.process.waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return r.reconnectAttempts >= 1; }, 40s));
    endStation(station);
}

// A repeater that answers but has no stream under the playlist has nobody on the air: the station waits for
// one without a failure, picks it up when someone keys up, and waits again when they stop. A repeater that
// does not answer is a failure the operator is told about.
TEST_F(ReceiveFixture, NobodyOnTheRepeaterIsNoFailureAndARepeaterThatDoesNotAnswerIs) {
    const std::string failure = operator_text::hlsPlaybackFailed;
    {
        // The fixture's repeater: nothing listens there.
        auto station = startStation(options());
        const StationRecord& r = station->record();
        EXPECT_TRUE(waitUntil([&] { return r.message == failure; }, 30s)) << r.message.value_or("");
        EXPECT_TRUE(r.receiveFailed);
        EXPECT_FALSE(r.repeaterStreamAbsent);
        endStation(station);
    }

    NginxRtmp repeater;
    const ScopedRepeaterEndpoints endpoints(repeater.rtmpServer().toStdString(),
                                            repeater.playlistUrl("telvor").toStdString());
    auto station = startStation(options());
    const StationRecord& r = station->record();
    const auto badge = [&] { return receiveBadge(r, screenFlags(r, false)).text.toStdString(); };
    ASSERT_TRUE(waitUntil([&] { return logged("[rx] the repeater has no stream on the air") == 1; }, 30s))
        << r.message.value_or("");
    EXPECT_FALSE(r.message) << *r.message;
    EXPECT_TRUE(r.receiveFailed);  // the stall watchdog keeps trying
    EXPECT_EQ(badge(), "REPEATER DOWNLINK");
    EXPECT_EQ(mainPicture(r, screenFlags(r, false)), MainPicture::waiting);

    Program publisher;
    publisher.start(installedProgram("ffmpeg"), stampedToRtmp(repeater.url("telvor"), 180));
    ASSERT_TRUE(waitUntil([&] { return !r.repeaterStreamAbsent && !r.receiveFailed; }, 60s)) << badge();
    EXPECT_TRUE(waitUntil([&] { return badge() == "HLS DOWNLINK"; }, 5s)) << badge();
    EXPECT_FALSE(r.message) << *r.message;

    publisher.process.kill();
    publisher.process.waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return r.repeaterStreamAbsent; }, 60s)) << badge();
    // The watchdog's next reopens find no playlist: still no failure.
    EXPECT_TRUE(waitUntil([&] { return logged("[rx] player error #") >= 2; }, 60s));
    spinFor(2s);
    EXPECT_FALSE(r.message) << *r.message;
    EXPECT_EQ(badge(), "REPEATER DOWNLINK");
    endStation(station);
}

// The stall tests' repeater: nginx with five minutes of the stamped picture published into it, the station's
// endpoints on it.
struct PublishedRepeater {
    NginxRtmp repeater;
    Program publisher;
    std::optional<ScopedRepeaterEndpoints> endpoints;
    // False when nginx wrote no playlist.
    bool start() {
        publisher.start(installedProgram("ffmpeg"), stampedToRtmp(repeater.url("telvor"), 300));
        if (!waitUntil([&] { return QFileInfo::exists(repeater.playlist("telvor")); }, 30s)) return false;
        endpoints.emplace(repeater.rtmpServer().toStdString(), repeater.playlistUrl("telvor").toStdString());
        return true;
    }
};

// A repeater that keeps serving its playlist but none of its segments: the picture stops, and the badge and
// the message say so (once, however often the station reconnects) until the picture moves again.
TEST_F(ReceiveFixture, ARepeaterWhoseSegmentsGoMissingIsShownAsStalledUntilThePictureMoves) {
    PublishedRepeater published;
    ASSERT_TRUE(published.start());
    NginxRtmp& repeater = published.repeater;
    auto station = startStation(options());
    const StationRecord& r = station->record();
    const auto badge = [&] { return receiveBadge(r, screenFlags(r, false)); };
    MediaPlayer& player = *r.receivePlayer;
    ASSERT_TRUE(waitUntil([&] { return player.position().value_or(0) > 1.0; }, 30s)) << r.message.value_or("");
    EXPECT_EQ(badge().text.toStdString(), "HLS DOWNLINK");

    const std::string stalled = "Video from the repeater stopped arriving. Reconnecting.";
    repeater.dropSegments(true);
    ASSERT_TRUE(waitUntil([&] { return r.message == stalled; }, 60s)) << r.message.value_or("(none)");
    // Stalled, not empty: whether the player still waits for data or has ended the stream it cannot read
    // (then the reception counts as failed until the picture moves).
    EXPECT_FALSE(r.repeaterStreamAbsent);
    EXPECT_EQ(badge().color, stationAmber) << badge().text.toStdString();
    EXPECT_NE(badge().text.toStdString(), "HLS DOWNLINK");
    // The reconnects find the same: the operator is told once.
    ASSERT_TRUE(waitUntil([&] { return r.reconnectAttempts >= 2 && !r.reconnecting; }, 90s));
    EXPECT_EQ(logged("[rx] the repeater's video stopped arriving"), 1);
    station->dismissMessage();
    ASSERT_TRUE(waitUntil([&] { return r.reconnectAttempts >= 3 && !r.reconnecting; }, 90s));
    EXPECT_FALSE(r.message) << *r.message;
    EXPECT_NE(badge().text.toStdString(), "HLS DOWNLINK");

    // The segments come back: the picture moves, and the badge is the playing one again.
    repeater.dropSegments(false);
    EXPECT_TRUE(waitUntil([&] { return badge().text == "HLS DOWNLINK" && badge().color == stationAccent; }, 90s))
        << badge().text.toStdString();
    EXPECT_EQ(logged("[rx] the repeater's video arrives again"), 1);
    EXPECT_FALSE(r.message) << *r.message;
    endStation(station);
}

// The player ends a live stream it cannot go on reading (here the repeater refuses it the playlist, while the
// segments have gone missing). That alone is not a repeater with nobody on the air: the station asks the
// repeater, which still serves the playlist, and shows the stream as stalled until the picture moves.
TEST_F(ReceiveFixture, AStreamThePlayerEndsWhileTheRepeaterStillServesItsPlaylistIsStalledNotEmpty) {
    PublishedRepeater published;
    ASSERT_TRUE(published.start());
    NginxRtmp& repeater = published.repeater;
    auto station = startStation(options());
    const StationRecord& r = station->record();
    const auto badge = [&] { return receiveBadge(r, screenFlags(r, false)); };
    ASSERT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 1.0; }, 30s))
        << r.message.value_or("");

    const std::string stalled = "Video from the repeater stopped arriving. Reconnecting.";
    repeater.dropSegments(true);
    repeater.refusePlaylistToPlayer(true);
    ASSERT_TRUE(waitUntil([&] { return logged("[rx] player reached end of the repeater stream") > 0; }, 60s));
    ASSERT_TRUE(waitUntil([&] { return r.message == stalled; }, 60s)) << r.message.value_or("(none)");
    EXPECT_FALSE(r.repeaterStreamAbsent);
    EXPECT_EQ(logged("[rx] the repeater has no stream on the air"), 0);
    EXPECT_EQ(mainPicture(r, screenFlags(r, false)), MainPicture::video);
    EXPECT_EQ(badge().color, stationAmber) << badge().text.toStdString();
    EXPECT_NE(badge().text.toStdString(), "HLS DOWNLINK");
    // The watchdog's reopens are refused the same way: still the one line, logged once.
    const int attempts = r.reconnectAttempts;
    ASSERT_TRUE(waitUntil([&] { return r.reconnectAttempts > attempts && !r.reconnecting; }, 90s));
    EXPECT_EQ(r.message, stalled);
    EXPECT_FALSE(r.repeaterStreamAbsent);
    EXPECT_EQ(logged("[rx] the repeater's video stopped arriving"), 1);

    repeater.refusePlaylistToPlayer(false);
    repeater.dropSegments(false);
    EXPECT_TRUE(waitUntil([&] { return badge().text == "HLS DOWNLINK" && badge().color == stationAccent; }, 90s))
        << badge().text.toStdString();
    EXPECT_EQ(logged("[rx] the repeater's video arrives again"), 1);
    EXPECT_FALSE(r.message) << *r.message;
    endStation(station);
}

TEST_F(ReceiveFixture, AKeyUpOnAnEmptyRepeaterPlaysAtTheNextAskWithoutAReconnect) {
    NginxRtmp repeater;
    const ScopedRepeaterEndpoints endpoints(repeater.rtmpServer().toStdString(),
                                            repeater.playlistUrl("telvor").toStdString());
    auto clock = std::make_shared<ManualClock>();
    auto o = options();
    o.clock = clock;
    o.tickPeriod = 1h;  // the test ticks by hand
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    // Nobody on the repeater yet: it has no playlist and the open fails.
    ASSERT_TRUE(waitUntil([&] { return r.receiveFailed; }, 30s)) << r.message.value_or("");
    ASSERT_TRUE(r.receiveUri);

    // Someone keys up; three seconds later on the station's clock, far short of the watchdog's 10 s, the
    // player has asked again and plays, with no reconnect shown on the way.
    Program publisher;
    publisher.start(installedProgram("ffmpeg"), stampedToRtmp(repeater.url("telvor"), 120));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(repeater.playlist("telvor")); }, 30s));
    for (int second = 1; second <= 3; ++second) {
        clock->set(std::chrono::seconds(second));
        runTask(station->tick());
    }
    EXPECT_TRUE(waitUntil([&] { return r.receivePlayer->position().value_or(0) > 0.5; }, 30s))
        << r.message.value_or("");
    EXPECT_FALSE(r.receiveFailed);
    EXPECT_EQ(r.reconnectAttempts, 0);
    EXPECT_FALSE(r.message);
    endStation(station);
}

}  // namespace
