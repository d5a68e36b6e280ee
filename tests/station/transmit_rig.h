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
#include "player/media_player.h"
#include "station/station_controller.h"
#include "quiet_player.h"
#include "station/station_screen.h"
#include "station_probe.h"

#include "fake_board.h"
#include "support/ffmpeg_sources.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"

#include <QColor>
#include <QPointF>
#include <QSize>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telvor::testing {

inline const std::string kRigToken(64, 'b');

// A real FFmpeg reading the camera relay as the encoder does, reduced to one byte per frame: the frame's mean
// brightness. It must read from the first frame to the last without a break.
class RelayReader {
public:
    explicit RelayReader(const QUrl& relay) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                         [this] { brightness_ += process_.readAllStandardOutput(); });
        process_.start(installedProgram("ffmpeg"),
                       {"-hide_banner", "-v", "error", "-f", "mpjpeg", "-i", relay.toString(), "-vf",
                        "scale=1:1,format=gray", "-f", "rawvideo", "-"});
    }
    ~RelayReader() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool running() const { return process_.state() == QProcess::Running; }
    qsizetype frames() const { return brightness_.size(); }
    // The brightness of the last frame read.
    int last() const { return brightness_.isEmpty() ? -1 : static_cast<unsigned char>(brightness_.back()); }
    // Waits for `count` more frames; true when they came.
    bool more(qsizetype count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const qsizetype target = frames() + count;
        return waitUntil([&] { return frames() >= target; }, limit);
    }

private:
    QProcess process_;
    QByteArray brightness_;
};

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

    // The station's screen over a station of `o`, `size` large: players without picture or sound and no
    // reception (the receive view is a plain widget); shown and starting up.
    std::unique_ptr<StationScreen> showScreen(StationControllerOptions o, QSize size = QSize(1280, 720)) {
        o.makePlayer = quietPlayer;
        o.noReceive = true;
        StationScreenOptions screenOptions;
        screenOptions.makeVideoView = [](MediaPlayer&, QWidget* parent) { return new QWidget(parent); };
        auto screen = std::make_unique<StationScreen>(std::move(o), std::move(screenOptions));
        screen->resize(size);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return screen->windowHandle() && screen->windowHandle()->isExposed(); },
                              std::chrono::seconds(10)));
        screen->controller().initState();
        return screen;
    }

    // The screen of showScreen, 1280x720, loaded, with the camera's picture unless `cameraPicture` is false.
    std::unique_ptr<StationScreen> startScreen(StationControllerOptions o, bool cameraPicture = true) {
        auto screen = showScreen(std::move(o));
        const StationRecord& r = screen->controller().record();
        EXPECT_TRUE(waitUntil([&] { return r.loaded; }, std::chrono::seconds(30)));
        if (cameraPicture) {
            EXPECT_TRUE(waitUntil([&] { return r.cameraFeed->previewFrame().has_value(); }, std::chrono::seconds(30)));
        }
        return screen;
    }

    void end(std::unique_ptr<StationScreen>& screen) {
        if (!screen) return;
        const SharedResult<> shutdown = screen->controller().beginShutdown();
        EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, std::chrono::seconds(60)));
        screen.reset();
    }

    void end(std::unique_ptr<StationController>& station) {
        if (!station) return;
        const SharedResult<> shutdown = station->beginShutdown();
        EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, std::chrono::seconds(60)));
        station.reset();
    }

    static StationRecord& record(StationController& station) { return StationControllerProbe::record(station); }

    // The controller idle, its teardown done and no FFmpeg left.
    static bool idleAndDrained(const StationController& station) {
        const StationRecord& r = station.record();
        return r.ptt->state() == Connection::idle && !r.ptt->teardownPending() && !r.publisher->running();
    }

    // A press held for `hold` on the station's clock, then released.
    void hold(StationController& station, Micros hold) {
        station.pressDvbPtt();
        clock->advance(hold);
        station.dvbPttUp();
    }

    // The colour at `at` (fractions of the width and height) of every picture the board's UDP input has taken
    // so far, decoded by FFmpeg in order: the mean of a box `side` of the picture's width and height.
    // The colour at `at` (the mean over a square of `side`) of every picture in the board's UDP input from byte
    // `from` on (FFmpeg starts at the first picture it can decode there).
    std::vector<QColor> receivedColours(QPointF at = {0.5, 0.5}, double side = 1.0 / 16, qsizetype from = 0) {
        const QString crop =
            QStringLiteral("crop=iw*%1:ih*%1:iw*%2:ih*%3,scale=1:1,format=rgb24")
                .arg(QString::number(side), QString::number(at.x() - side / 2), QString::number(at.y() - side / 2));
        const QByteArray rgb = decodeReceived(from, {"-vf", crop, "-f", "rawvideo", "-"});
        std::vector<QColor> middles;
        for (qsizetype i = 0; i + 2 < rgb.size(); i += 3) {
            middles.emplace_back(quint8(rgb[i]), quint8(rgb[i + 1]), quint8(rgb[i + 2]));
        }
        return middles;
    }

    // The pictures the board receives from now on, at `at`, once `count` have come, the last of them passes
    // `until` and at least `passing` of them do (at most two minutes).
    std::vector<QColor> morePictures(std::size_t count, QPointF at = {0.5, 0.5}, double side = 1.0 / 16,
                                     const std::function<bool(const QColor&)>& until = {}, std::size_t passing = 1) {
        const qsizetype from = board.udpStream().size() / 188 * 188;
        std::vector<QColor> colours;
        waitUntil(
            [&] {
                spinFor(std::chrono::milliseconds(500));
                colours = receivedColours(at, side, from);
                if (colours.size() < count) return false;
                if (!until) return true;
                return until(colours.back()) &&
                       std::size_t(std::count_if(colours.begin(), colours.end(), until)) >= passing;
            },
            std::chrono::seconds(120));
        return colours;
    }

    // The last picture the board's UDP input has taken, decoded by FFmpeg and kept as the artefact `name`.png.
    QImage lastReceivedPicture(const QString& name) {
        const QString picture = artefactPath(name + ".png");
        decodeReceived(0, {"-update", "1", "-y", picture});
        return QImage(picture);
    }

    // FFmpeg's output for the board's UDP input from byte `from` on. The loop goes on while FFmpeg decodes: the
    // station under test runs on it, and a long decode on a loaded machine would otherwise starve it.
    QByteArray decodeReceived(qsizetype from, const QStringList& output) {
        QFile ts(dir_.filePath("received.ts"));
        if (!ts.open(QIODevice::WriteOnly)) return {};
        ts.write(board.udpStream().mid(from));
        ts.close();
        QProcess ffmpeg;
        ffmpeg.start(installedProgram("ffmpeg"),
                     QStringList{"-hide_banner", "-v", "error", "-i", ts.fileName()} + output);
        QByteArray out;
        EXPECT_TRUE(waitUntil(
            [&] {
                out += ffmpeg.readAllStandardOutput();
                return ffmpeg.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(120)));
        out += ffmpeg.readAllStandardOutput();
        return out;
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
