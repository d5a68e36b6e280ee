// The whole station as the operator starts it: the real host executable with the real application library under
// a display of the test's own, the real keyring of the test surroundings, preferences in a temporary folder, the
// test capture devices, and the fake board as a process of its own on 127.0.0.N:8087. Each run starts the station,
// lets it load, and closes it through the window manager's close button.
#include "core/preferences.h"
#include "core/station_settings.h"
#include "dvb/sdr_pairing.h"
#include "station/station_controller.h"

#include "fake_board.h"
#include "support/fixtures.h"
#include "support/keyring_session.h"
#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "support/raw_http_client.h"
#include "support/xcb_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kStationUuid = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kStationToken(64, 'c');

class Process {
public:
    ~Process() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    QString output() {
        seen += QString::fromUtf8(p.readAllStandardOutput());
        return seen;
    }
    QProcess p;
    QString seen;
};

// The station's own folders in a temporary home.
class StationProfile {
public:
    QString config() const { return dir_.filePath("config"); }
    QString data() const { return dir_.filePath("data"); }
    QString appLogPath() const { return data() + "/net.velmar/telvor_zaviredud/app.log"; }
    QString appLog() const {
        QFile f(appLogPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Writes the station's preferences where the station reads them in this profile.
    bool writePreferences(const std::vector<PreferenceWrite>& writes) const {
        const QFileInfo standard(Preferences::filePath());
        const QString path = config() + "/" + standard.dir().dirName() + "/" + standard.fileName();
        QDir().mkpath(QFileInfo(path).absolutePath());
        return Preferences(path).write(writes);
    }

private:
    QTemporaryDir dir_;
};

// The part of the station window on the 1280x800 screen, as the screen shows it. Grabbed in strips (the 1280 px
// wide window with its frame reaches past the display's right edge, and the server reads only what it shows).
QImage grabShown(XcbClient& x, xcb_window_t window) {
    const auto size = x.size(window);
    const auto origin = x.toRoot(window, 0, 0);
    if (!size || !origin) return {};
    const int shownWidth = std::min(size->first, 1280 - origin->first);
    const int shownHeight = std::min(size->second, 800 - origin->second);
    if (shownWidth <= 0 || shownHeight <= 0) return {};
    QImage shot(shownWidth, shownHeight, QImage::Format_RGB32);
    const bool read = waitUntil(
        [&] {
            for (int top = 0; top < shownHeight; top += 100) {
                const int rows = std::min(100, shownHeight - top);
                const auto strip = x.pixels(window, 0, top, shownWidth, rows);
                if (strip.size() != std::size_t(shownWidth) * rows * 4) return false;
                for (int row = 0; row < rows; ++row)
                    std::memcpy(shot.scanLine(top + row), strip.data() + std::size_t(row) * shownWidth * 4,
                                std::size_t(shownWidth) * 4);
            }
            return true;
        },
        20s);
    return read ? shot : QImage();
}

struct StartCase {
    const char* name;
    bool dvbMode;
    enum Board { paired, otherUuid, unreachable } board;
};

// Test names carry the case's name; so does what a failure prints.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StationProcess : public ::testing::TestWithParam<StartCase> {};

TEST_P(StationProcess, StartsLoadsAgainstTheBoardAndClosesWithCodeZero) {
    const StartCase& c = GetParam();
    // A board of each case's own: the cases run side by side and share the keyring.
    const std::string kStationUuid =
        "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c" + std::to_string(10 + int(c.board) * 2 + int(c.dvbMode));
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());

    Process board;
    const QString address = fake::loopbackForTest().toString();
    board.p.start(TELVOR_FAKE_BOARD_EXE,
                  {"--address=" + address, "--port=8087", "--uuid=" + QString::fromStdString(kStationUuid),
                   "--token=" + QString::fromStdString(kStationToken), "--log-requests"});
    ASSERT_TRUE(waitUntil([&] { return board.output().contains("listening"); }, 10s)) << board.output().toStdString();

    runTask(StationSettings::saveBoardPairing(kStationUuid, SdrPairing(kStationToken, "7e57c0de", "station")));
    struct Forget {
        std::string uuid;
        ~Forget() { runTask(StationSettings::clearBoardPairing(uuid)); }
    } forget{kStationUuid};

    StationProfile profile;
    const std::string storedUuid =
        c.board == StartCase::otherUuid ? "00000000-1111-4222-8333-444444444444" : kStationUuid;
    const QString host = c.board == StartCase::unreachable ? "127.0.0.1" : address;
    ASSERT_TRUE(profile.writePreferences({{"dvbtMode", QVariant(c.dvbMode)},
                                          {"dvbtHost", QVariant(host)},
                                          {"dvbtUuid", QVariant(QString::fromStdString(storedUuid))},
                                          {"videoDevice", QVariant("telvor-test:320x240")}}));

    Process station;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", profile.data());
    env.insert("XDG_CONFIG_HOME", profile.config());
    env.insert("DRAVEL_TEST", "1");
    env.insert("TELVOR_TEST_CAPTURE", "1");
    env.remove("TELVOR_APP_LIBRARY");
    // A repeater on loopback where nothing answers, never the built-in one off this machine.
    env.insert("TELVOR_REPEATER_RTMP_SERVER", "rtmp://127.0.0.1:9/live");
    env.insert("TELVOR_REPEATER_HLS_URL", "http://127.0.0.1:9/hls/index.m3u8");
    station.p.setProcessEnvironment(env);
    station.p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    station.p.start(TELVOR_HOST_EXE, {});
    ASSERT_TRUE(station.p.waitForStarted(10000));
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.windowOfProcess(station.p.processId())).has_value(); }, 60s));
    EXPECT_EQ(x.title(*window), "TELVOR - Amateur Television");

    const QRegularExpression readout(
        "^request GET /api/tx/status\\?? authorization=Bearer " + QString::fromStdString(kStationToken) + "$",
        QRegularExpression::MultilineOption);
    if (c.board == StartCase::paired) {
        // Paired: the board's description, then the 2 s readout with the pairing's token.
        ASSERT_TRUE(waitUntil([&] { return board.output().contains(readout); }, 90s)) << board.output().toStdString();
    } else {
        // Let the load sequence run to its end (the camera start takes the longest).
        spinFor(4s);
        EXPECT_FALSE(board.output().contains(readout)) << board.output().toStdString();
    }
    if (c.board == StartCase::otherUuid) {
        EXPECT_TRUE(board.output().contains("request GET /device.json"));
    }

    // What the operator sees, in the station theme (dark background).
    const auto size = x.size(*window);
    ASSERT_TRUE(size.has_value());
    const QImage shot = grabShown(x, *window);
    ASSERT_GT(shot.width(), 600);
    const int shownHeight = shot.height();
    shot.save(artefactPath(QString("station-start-%1.png").arg(c.name)));
    const QColor corner = shot.pixelColor(4, shownHeight - 4);
    EXPECT_LT(corner.lightness(), 60) << "the station window is not dark";

    // The camera runs: its FFmpeg is a child of the station.
    EXPECT_TRUE(waitUntil([&] { return !childrenOf(station.p.processId()).empty(); }, 60s));
    const std::vector<qint64> children = childrenOf(station.p.processId());

    x.sendDeleteWindow(*window);
    ASSERT_TRUE(station.p.waitForFinished(60000));
    EXPECT_EQ(station.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.p.exitCode(), 0);
    const QString log = profile.appLog();
    EXPECT_TRUE(log.contains("[app] window close requested; stopping media")) << log.toStdString();
    EXPECT_TRUE(log.contains("[app] window close cleanup complete")) << log.toStdString();
    EXPECT_TRUE(log.contains("native: process exiting normally")) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromStdString(kStationToken)));
    // The start line names the system the station runs on, as the host tells it.
    EXPECT_TRUE(log.contains(QRegularExpression(" os=\"[^\"]*\\(Linux [^\"]+\\)\" "))) << log.toStdString();
    for (qint64 child : children) EXPECT_TRUE(waitUntil([&] { return processGone(child); }, 5s)) << child;
}

INSTANTIATE_TEST_SUITE_P(Starts, StationProcess,
                         ::testing::Values(StartCase{"PairedBoard", true, StartCase::paired},
                                           StartCase{"BoardChangedItsUuid", true, StartCase::otherUuid},
                                           StartCase{"BoardUnreachable", true, StartCase::unreachable},
                                           StartCase{"RepeaterMode", false, StartCase::paired}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole station started with its keyring locked, the unlock prompt on the station's own display: the window
// says that it waits for the keyring, the camera runs and the board is read while the prompt waits. The operator
// cancels the prompt: the board's refusal of a request without the token it never read does not send the operator
// to pair it again.
TEST(StationProcessKeyring, ShowsTheWaitForALockedKeyringAndStartsTheCameraAndTheBoardBesideIt) {
    RUN_IN_OWN_SESSION(SecretService::keyring);
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());

    Process board;
    const QString address = fake::loopbackForTest().toString();
    board.p.start(TELVOR_FAKE_BOARD_EXE,
                  {"--address=" + address, "--port=8087", "--uuid=" + QString::fromStdString(kStationUuid),
                   "--token=" + QString::fromStdString(kStationToken), "--log-requests"});
    ASSERT_TRUE(waitUntil([&] { return board.output().contains("listening"); }, 10s)) << board.output().toStdString();
    runTask(StationSettings::saveBoardPairing(kStationUuid, SdrPairing(kStationToken, "7e57c0de", "station")));
    StationProfile profile;
    ASSERT_TRUE(profile.writePreferences({{"dvbtMode", QVariant(true)},
                                          {"dvbtHost", QVariant(address)},
                                          {"dvbtUuid", QVariant(QString::fromStdString(kStationUuid))},
                                          {"videoDevice", QVariant("telvor-test:320x240")}}));
    ASSERT_TRUE(setPrompterDisplay(display.name()));
    ASSERT_TRUE(lockLoginKeyring());

    Process station;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", profile.data());
    env.insert("XDG_CONFIG_HOME", profile.config());
    env.insert("DRAVEL_TEST", "1");
    env.insert("TELVOR_TEST_CAPTURE", "1");
    env.remove("TELVOR_APP_LIBRARY");
    env.insert("TELVOR_REPEATER_RTMP_SERVER", "rtmp://127.0.0.1:9/live");
    env.insert("TELVOR_REPEATER_HLS_URL", "http://127.0.0.1:9/hls/index.m3u8");
    station.p.setProcessEnvironment(env);
    station.p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    station.p.start(TELVOR_HOST_EXE, {});
    ASSERT_TRUE(station.p.waitForStarted(10000));
    std::optional<xcb_window_t> window;
    ASSERT_TRUE(waitUntil([&] { return (window = x.windowOfProcess(station.p.processId())).has_value(); }, 60s));
    std::optional<xcb_window_t> prompt;
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x, {*window})).has_value(); }, 60s));

    // While the prompt waits: the camera's FFmpeg runs, and the board has been read.
    EXPECT_TRUE(waitUntil([&] { return !childrenOf(station.p.processId()).empty(); }, 60s)) << "no camera";
    EXPECT_TRUE(waitUntil([&] { return board.output().contains("request GET /device.json"); }, 60s))
        << board.output().toStdString();
    ASSERT_TRUE(unlockPrompt(x, {*window}).has_value()) << "the prompt no longer waits";
    // What the operator sees: the prompt over the station, which says why it waits.
    spinFor(1s);  // the camera monitor's first pictures (looked at, not asserted)
    QImage waiting = grabShown(x, *window);
    ASSERT_FALSE(waiting.isNull());
    waiting.save(artefactPath("station-keyring-waiting.png"));

    // Cancel.
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, false));
    ASSERT_TRUE(waitUntil([&] { return profile.appLog().contains("board receiver tuning failed"); }, 60s))
        << profile.appLog().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !unlockPrompt(x, {*window}).has_value(); }, 30s));
    spinFor(1s);  // the toast's first paint (looked at, not asserted)
    QImage cancelled = grabShown(x, *window);
    ASSERT_FALSE(cancelled.isNull());
    cancelled.save(artefactPath("station-keyring-cancelled.png"));
    // No request carried a token the station never read.
    EXPECT_FALSE(board.output().contains("authorization=Bearer")) << board.output().toStdString();

    x.sendDeleteWindow(*window);
    ASSERT_TRUE(station.p.waitForFinished(60000));
    EXPECT_EQ(station.p.exitCode(), 0);
    const QString log = profile.appLog();
    EXPECT_TRUE(log.contains("[dvb] stored board pairing unreadable: ")) << log.toStdString();
    // The stored pairing is still there for the keyring's next unlock.
    EXPECT_FALSE(log.contains("pairing lost")) << log.toStdString();
}

}  // namespace

namespace {

// The station's task-manager windows as real host processes in task-manager mode, on a display of the test's own.
// The board process with a token given to it answers as a board this station paired with before: its pairing
// status says paired for that token, the token opens the transmitter, and an unpair ends it.
TEST(FakeBoardProcess, AGivenTokenIsAPairingOfTheBoard) {
    Process board;
    const QString address = fake::loopbackForTest().toString();
    board.p.start(TELVOR_FAKE_BOARD_EXE, {"--address=" + address, "--port=8087", "--token=" + QString(64, 'e')});
    ASSERT_TRUE(waitUntil([&] { return board.output().contains("listening"); }, 10s)) << board.output().toStdString();
    const auto ask = [&](const QByteArray& method, const QByteArray& path) {
        RawHttpClient client(8087, QHostAddress(address));
        client.send(method + " " + path + " HTTP/1.1\r\nHost: " + address.toUtf8() + "\r\nAuthorization: Bearer " +
                    QByteArray(64, 'e') + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client.waitClosed();
        return client.received();
    };
    EXPECT_TRUE(ask("GET", "/api/pair/status").contains("\"paired\":true"));
    EXPECT_TRUE(ask("GET", "/api/tx/status").startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(ask("POST", "/api/pair/unpair").startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(ask("GET", "/api/pair/status").contains("\"paired\":false"));
    EXPECT_TRUE(ask("GET", "/api/tx/status").startsWith("HTTP/1.1 401"));
}

TEST(TaskManagerWindowProcess, OpensTogglesClosesFromItsOwnWindowAndEndsWithTheStation) {
    PrivateDisplay display;
    ASSERT_TRUE(display.ready());
    XcbClient x;
    ASSERT_TRUE(x.ok());
    fake::FakeBoard board;
    ASSERT_TRUE(board.listenOnTestLoopback(8087));
    board.identity.uuid = kStationUuid;
    QTemporaryDir dir;
    ScopedPreferencesFile preferences(dir.filePath("preferences.json"));
    ASSERT_TRUE(Preferences().write({{"dvbtMode", QVariant(true)},
                                     {"dvbtHost", QVariant(board.host())},
                                     {"dvbtUuid", QVariant(QString::fromStdString(kStationUuid))}}));

    StationControllerOptions options;
    options.executablePath = [] { return QString(TELVOR_HOST_EXE); };
    options.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> { co_return std::vector<CaptureDevice>{}; };
    options.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
    options.screenOnTop = [] { return true; };
    auto station = std::make_unique<StationController>(options);
    station->initState();
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));
    ASSERT_TRUE(r.dvbDevice);
    const DvbDevice device = *r.dvbDevice;

    auto windowOf = [&](qint64 pid) {
        std::optional<xcb_window_t> window;
        waitUntil([&] { return (window = x.windowOfProcess(pid)).has_value(); }, 30s);
        return window;
    };
    auto openWindow = [&]() -> qint64 {
        station->openBoardTaskManager(device);
        if (!waitUntil([&] { return r.taskManagerProcesses.count(device.uuid()) == 1; }, 10s)) return 0;
        return r.taskManagerProcesses.at(device.uuid())->processId();
    };

    // Press: the manager's own window; press again: it ends.
    const qint64 first = openWindow();
    ASSERT_NE(first, 0);
    const auto window = windowOf(first);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(x.title(*window), "TELVOR - Board Task Manager");
    station->openBoardTaskManager(device);
    EXPECT_FALSE(station->taskManagerOpen());
    EXPECT_TRUE(waitUntil([&] { return processGone(first); }, 15s));

    // Closed from its own window: the entry goes and the control is no longer selected.
    const qint64 second = openWindow();
    ASSERT_NE(second, 0);
    const auto secondWindow = windowOf(second);
    ASSERT_TRUE(secondWindow.has_value());
    x.sendDeleteWindow(*secondWindow);
    EXPECT_TRUE(waitUntil([&] { return r.taskManagerProcesses.empty(); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return processGone(second); }, 15s));

    // Open while the station shuts down: the shutdown ends it.
    const qint64 third = openWindow();
    ASSERT_NE(third, 0);
    ASSERT_TRUE(windowOf(third).has_value());
    const SharedResult<> shutdown = station->beginShutdown();
    EXPECT_TRUE(r.taskManagerProcesses.empty());
    EXPECT_TRUE(waitUntil([&] { return processGone(third); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
    station.reset();
}

}  // namespace
