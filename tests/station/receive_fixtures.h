// What the station's receive tests share: a station's surroundings in temporary folders (preferences, the
// secure store in memory, the application log, Videos and Pictures), a quiet receive player, and live
// transmissions made by real FFmpeg with the latency stamp burnt in at the wall-clock time of each frame.
#pragma once

#include "core/app_log.h"
#include "core/preferences.h"
#include "core/repeater_endpoints.h"
#include "core/secure_store.h"
#include "player/media_player.h"
#include "station/station_controller.h"
#include "quiet_player.h"
#include "station_probe.h"

#include "fake_board.h"
#include "support/ffmpeg_sources.h"
#include "support/stamped_video.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace telvor::testing {

using namespace std::chrono_literals;

inline const std::string kBoardToken(64, 'b');

// A live transport stream to `target` ("udp://host:port") with the DVB output settings.
inline QStringList stampedTsToUdp(const QUrl& target, double seconds, int width = 640, int height = 360) {
    return QStringList{"-hide_banner", "-loglevel", "error", "-nostdin"} + stampedVideo(width, height) +
           QStringList{"-t",
                       QString::number(seconds),
                       "-f",
                       "mpegts",
                       "-mpegts_pmt_start_pid",
                       "0x0640",
                       "-mpegts_start_pid",
                       "0x0641",
                       "-muxrate",
                       "1500k",
                       target.toString() + (target.hasQuery() ? "&" : "?") + "pkt_size=1316"};
}

// The same picture published to an RTMP server.
inline QStringList stampedToRtmp(const QString& target, double seconds, int width = 640, int height = 360) {
    return QStringList{"-hide_banner", "-loglevel", "error", "-nostdin"} + stampedVideo(width, height) +
           QStringList{"-t", QString::number(seconds), "-f", "flv", target};
}

// A child process ended with the test.
struct Program {
    QProcess process;
    void start(const QString& program, const QStringList& arguments) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
    }
    ~Program() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(10000);
    }
};

class ReceiveFixture : public ::testing::Test {
protected:
    ReceiveFixture()
        : preferences_(dir_.filePath("preferences.json")),
          store_(std::make_shared<MemorySecureStore>()),
          scopedStore_("telvor-receive-test", store_),
          log_(logOptions()),
          scopedLog_(log_),
          // The repeater on loopback, where nothing answers unless a test starts its own repeater.
          repeater_("rtmp://127.0.0.1:9/live", "http://127.0.0.1:9/hls/telvor/index.m3u8") {
        QDir().mkpath(videos());
        QDir().mkpath(pictures());
    }

    // A failed case (every case, with TELVOR_TEST_STATION_LOG set) shows what the station logged on the way,
    // which its temporary folder takes with it.
    void TearDown() override {
        if (!HasFailure() && qEnvironmentVariableIsEmpty("TELVOR_TEST_STATION_LOG")) return;
        std::string lines;
        for (const std::string& line : logLines()) lines += line;
        std::cerr << "---- station log\n" << lines << "----\n";
    }

    AppLogOptions logOptions() {
        AppLogOptions o;
        o.folder = dir_.filePath("log");
        o.pendingLimit = 100000;
        return o;
    }

    QString videos() const { return dir_.filePath("Videos"); }
    QString pictures() const { return dir_.filePath("Pictures"); }

    void writePreferences(const std::vector<PreferenceWrite>& writes) { ASSERT_TRUE(Preferences().write(writes)); }

    // The board on its own 127.0.0.N, asking for this station's token, with its receiver on the air.
    bool startBoard() {
        if (!board_.listenOnTestLoopback(8087)) return false;
        board_.requireToken = true;
        board_.tokens.insert(kBoardToken);
        return board_.startAir();
    }
    void pairBoard() {
        runTask(
            StationSettings::saveBoardPairing(board_.identity.uuid, SdrPairing(kBoardToken, "1a2b3c4d", "station")));
    }
    // DVB mode on the board, paired, with these further preferences.
    void useBoard(std::vector<PreferenceWrite> more = {}) {
        pairBoard();
        more.push_back({"dvbtMode", QVariant(true)});
        more.push_back({"dvbtHost", QVariant(board_.host())});
        more.push_back({"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))});
        writePreferences(more);
    }

    StationControllerOptions options() {
        StationControllerOptions o;
        o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> { co_return std::vector<CaptureDevice>{}; };
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.screenOnTop = [] { return true; };
        o.makePlayer = [](const MediaPlayerOptions& options) { return quietPlayer(options); };
        o.dvbClient.connectLimit = std::chrono::seconds(1);
        o.recorder.folder = [this] { return videos(); };
        o.signalCapture.folder = [this] { return pictures(); };
        o.showBroadcastMessage = [this](StationController&, BroadcastMessage message) -> QCoro::Task<> {
            shownMessages_.push_back(std::move(message));
            co_return;
        };
        return o;
    }

    std::unique_ptr<StationController> startStation(StationControllerOptions o) {
        auto station = std::make_unique<StationController>(std::move(o));
        station->initState();
        EXPECT_TRUE(waitUntil([&] { return station->record().loaded; }, 30s));
        return station;
    }

    void endStation(std::unique_ptr<StationController>& station) {
        const SharedResult<> shutdown = station->beginShutdown();
        EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
        station.reset();
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : log_.pendingLines()) lines.push_back(line);
        return lines;
    }
    int logged(const std::string& text) const {
        int count = 0;
        for (const std::string& line : logLines()) count += line.find(text) != std::string::npos;
        return count;
    }

    QTemporaryDir dir_;
    ScopedPreferencesFile preferences_;
    std::shared_ptr<MemorySecureStore> store_;
    ScopedSecureStore scopedStore_;
    AppLogFile log_;
    ScopedAppLog scopedLog_;
    ScopedRepeaterEndpoints repeater_;
    fake::FakeBoard board_;
    std::vector<BroadcastMessage> shownMessages_;
};

}  // namespace telvor::testing
