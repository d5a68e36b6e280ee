// One station in DVB mode against the fake board on its own 127.0.0.N: preferences in a temporary file, the
// secure store in memory holding the board's pairing, the test camera, the board's UDP input on port 5000, the
// injected clock that the hold time, the stop checks and the dead-man warnings read, and the publisher's
// diagnostics in a folder of the rig's own.
#pragma once

#include "core/clock.h"
#include "core/environment.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "core/station_settings.h"
#include "media/capture_input.h"
#include "media/publisher.h"
#include "station/station_controller.h"
#include "station_probe.h"

#include "fake_board.h"
#include "support/ffmpeg_sources.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"

#include <QColor>
#include <QPointF>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace telvor::testing {

inline const std::string kRigToken(64, 'b');

class TransmitRig {
public:
    TransmitRig()
        : preferences_(dir_.filePath("preferences.json")),
          store_(std::make_shared<MemorySecureStore>()),
          scopedStore_("telvor-transmit-test", store_),
          capture_(testCaptureVariable, "1"),
          hang_("TELVOR_HANG_MS", "300"),
          diagnostics_("TELVOR_DIAGNOSTIC_DIR", dir_.filePath("diagnostics").toStdString()) {}

    // The board on this test's address with its control API behind the pairing's token, and its UDP input.
    bool startBoard(bool udpInput = true) {
        if (!board.listenOnTestLoopback(8087)) return false;
        board.requireToken = true;
        board.tokens.insert(kRigToken);
        // Its receiver hears nothing: no lock, so the station's receive side waits and never opens its stream.
        board.rxStatus["ts_locked"] = false;
        if (udpInput && !board.startUdpInput(5000)) return false;
        runTask(StationSettings::saveBoardPairing(board.identity.uuid, SdrPairing(kRigToken, "1a2b3c4d", "rig")));
        return true;
    }

    // DVB mode with the board, over UDP, the test camera and the null sink's monitor as microphone; `extra` last.
    void writeSettings(std::vector<PreferenceWrite> extra = {}) {
        std::vector<PreferenceWrite> writes{{"dvbtMode", QVariant(true)},
                                            {"dvbtHost", QVariant(board.host())},
                                            {"dvbtUuid", QVariant(QString::fromStdString(board.identity.uuid))},
                                            {"dvbtUdp", QVariant(true)},
                                            {"callsign", QVariant("TE5T")},
                                            {"videoDevice", QVariant("telvor-test:320x240")},
                                            {"audioDevice", QVariant("telvor_null_source")}};
        writes.insert(writes.end(), extra.begin(), extra.end());
        ASSERT_TRUE(Preferences().write(writes));
    }

    StationControllerOptions options() {
        StationControllerOptions o;
        o.clock = clock;
        o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
            co_return std::vector<CaptureDevice>{{"telvor-test:320x240", "Test pattern 320x240"}};
        };
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.showSettingsDialog = [this](StationController&) -> QCoro::Task<> {
            ++settingsOpened;
            co_return;
        };
        o.dvbClient.connectLimit = std::chrono::seconds(2);
        o.dvbClient.lastSessionLimit = std::chrono::milliseconds(1200);
        o.tickPeriod = std::chrono::milliseconds(100);
        o.heartbeatPeriod = std::chrono::milliseconds(200);
        o.publisher.waitingForVideo = std::chrono::seconds(30);
        return o;
    }

    std::unique_ptr<StationController> start(StationControllerOptions o) {
        auto made = std::make_unique<StationController>(std::move(o));
        made->initState();
        EXPECT_TRUE(waitUntil([&] { return made->record().loaded; }, std::chrono::seconds(30)));
        // The control is enabled once the camera shows a picture.
        EXPECT_TRUE(
            waitUntil([&] { return made->record().cameraFeed->previewFrame().has_value(); }, std::chrono::seconds(30)));
        return made;
    }
    std::unique_ptr<StationController> start() { return start(options()); }

    void end(std::unique_ptr<StationController>& station) {
        if (!station) return;
        const SharedResult<> shutdown = station->beginShutdown();
        EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, std::chrono::seconds(60)));
        station.reset();
    }

    static StationRecord& record(StationController& station) { return StationControllerProbe::record(station); }

    // A press held for `hold` on the station's clock, then released.
    void hold(StationController& station, Micros hold) {
        station.pressDvbPtt();
        clock->advance(hold);
        station.dvbPttUp();
    }

    // The colour at `at` (fractions of the width and height) of every picture the board's UDP input has taken
    // so far, decoded by FFmpeg in order: the mean of a square a sixteenth of the picture wide and high.
    std::vector<QColor> receivedColours(QPointF at = {0.5, 0.5}) {
        QFile ts(dir_.filePath("received.ts"));
        if (!ts.open(QIODevice::WriteOnly)) return {};
        ts.write(board.udpStream());
        ts.close();
        const QString crop = QStringLiteral("crop=iw/16:ih/16:iw*%1:ih*%2,scale=1:1,format=rgb24")
                                 .arg(QString::number(at.x() - 1.0 / 32), QString::number(at.y() - 1.0 / 32));
        QProcess ffmpeg;
        ffmpeg.start(installedProgram("ffmpeg"),
                     {"-hide_banner", "-v", "error", "-i", ts.fileName(), "-vf", crop, "-f", "rawvideo", "-"});
        EXPECT_TRUE(ffmpeg.waitForFinished(120000));
        const QByteArray rgb = ffmpeg.readAllStandardOutput();
        std::vector<QColor> middles;
        for (qsizetype i = 0; i + 2 < rgb.size(); i += 3) {
            middles.emplace_back(quint8(rgb[i]), quint8(rgb[i + 1]), quint8(rgb[i + 2]));
        }
        return middles;
    }

    int stops() const { return board.requestCount("/api/tx/stop"); }
    int starts() const { return board.requestCount("/api/tx/start"); }

    QTemporaryDir dir_;
    ScopedPreferencesFile preferences_;
    std::shared_ptr<MemorySecureStore> store_;
    ScopedSecureStore scopedStore_;
    ScopedEnvironment capture_;
    ScopedEnvironment hang_;
    ScopedEnvironment diagnostics_;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Micros(1000000));
    fake::FakeBoard board;
    int settingsOpened = 0;
};

}  // namespace telvor::testing
