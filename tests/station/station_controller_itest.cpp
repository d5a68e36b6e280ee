// The station controller against real peers on loopback: the fake board for the load sequence, the pairing and
// its loss, the real keyring stand-in in memory, the real test camera, child processes for the task-manager
// windows, the window-lifecycle channel through an in-process messenger, and the injected clock for the stall
// watchdog's schedule.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "dvb/dvb_tx_heartbeat.h"
#include "hostabi/channels.h"
#include "hostabi/method_channel.h"
#include "media/capture_input.h"
#include "station/station_screen_model.h"
#include "station_probe.h"

#include "fake_board.h"
#include "support/fixtures.h"
#include "support/keyring_session.h"
#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "core/environment.h"
#include "support/store_fakes.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

const std::string kToken(64, 'a');
const std::string kFreshToken(64, 'c');
const std::string kSecondBoardUuid = "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b";

// A keep-alive that sends nothing, standing in for a transmission's.
std::unique_ptr<DvbTxHeartbeat> idleHeartbeat() {
    return std::make_unique<DvbTxHeartbeat>([]() -> QCoro::Task<> { co_return; }, nullptr,
                                            [](const std::exception&, int) {},
                                            std::make_unique<DvbDeadmanWarning>(steadyClock(), [] {}), 1h);
}

// One station's surroundings: preferences in a temporary file, the secure store in memory, the test camera.
class StationFixture : public ::testing::Test {
protected:
    StationFixture()
        : preferences_(dir_.filePath("preferences.json")),
          store_(std::make_shared<HeldSecureStore>()),
          scopedStore_("telvor-station-test", store_),
          capture_(testCaptureVariable, "1") {}

    void writePreferences(const std::vector<PreferenceWrite>& writes) { ASSERT_TRUE(Preferences().write(writes)); }

    bool startBoard() {
        if (!board_.listenOnTestLoopback(8087)) return false;
        board_.requireToken = true;
        board_.tokens.insert(kToken);
        return true;
    }

    void pairBoard() {
        runTask(StationSettings::saveBoardPairing(board_.identity.uuid, SdrPairing(kToken, "1a2b3c4d", "station")));
    }

    StationControllerOptions options() {
        StationControllerOptions o;
        o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
            co_return std::vector<CaptureDevice>{{"telvor-test:320x240", "Test pattern 320x240"}};
        };
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.screenOnTop = [this] { return onTop_; };
        o.dvbClient.connectLimit = 1s;
        o.boardMonitorPeriod = 100ms;
        // The sequences here without reception, whose own messages and opens the receive tests cover: the
        // load's message stays the last one, and the stall watchdog runs on the injected clock alone.
        o.noReceive = true;
        return o;
    }

    std::unique_ptr<StationController> startStation(StationControllerOptions o) {
        auto station = std::make_unique<StationController>(std::move(o));
        station->initState();
        EXPECT_TRUE(waitUntil([&] { return station->record().loaded; }, 30s));
        return station;
    }

    // The board configured in DVB mode (paired when `paired`).
    void configureBoard(bool paired = true) {
        if (paired) pairBoard();
        writePreferences({{"dvbtMode", QVariant(true)},
                          {"dvbtHost", QVariant(board_.host())},
                          {"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))}});
    }

    void endStation(std::unique_ptr<StationController>& station) {
        const SharedResult<> shutdown = station->beginShutdown();
        EXPECT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));
        station.reset();
    }

    QTemporaryDir dir_;
    ScopedPreferencesFile preferences_;
    std::shared_ptr<HeldSecureStore> store_;
    ScopedSecureStore scopedStore_;
    ScopedEnvironment capture_;
    fake::FakeBoard board_;
    bool onTop_ = true;
};

struct LoadCase {
    const char* name;
    bool dvbMode;
    enum Board { none, paired, pairedElsewhere, unpaired, otherUuid, unreachable } board;
    bool expectDevice;
    bool expectPairing;
    std::optional<std::string> expectMessage;
};

// Test names carry the case's name; so does what a failure prints.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadSequence : public StationFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSequence, ReadsTheBoardAppliesItsPairingStartsTheCameraAndLoads) {
    const LoadCase& c = GetParam();
    ASSERT_TRUE(startBoard());
    std::string host = board_.host().toStdString();
    std::string uuid = board_.identity.uuid;
    if (c.board == LoadCase::otherUuid) uuid = "00000000-1111-4222-8333-444444444444";
    if (c.board == LoadCase::unreachable) host = "127.0.0.1";  // nothing listens on 8087 there
    if (c.board == LoadCase::paired) pairBoard();
    // Made with another device that answered with this uuid: its token is not this board's.
    if (c.board == LoadCase::pairedElsewhere) {
        runTask(StationSettings::saveBoardPairing(uuid, SdrPairing(kToken, "1a2b3c4d", "station", "10.9.8.7")));
    }
    std::vector<PreferenceWrite> writes{{"dvbtMode", QVariant(c.dvbMode)}, {"videoDevice", QVariant("gone-camera")}};
    if (c.board != LoadCase::none) {
        writes.push_back({"dvbtHost", QVariant(QString::fromStdString(host))});
        writes.push_back({"dvbtUuid", QVariant(QString::fromStdString(uuid))});
    }
    writePreferences(writes);

    auto station = startStation(options());
    const StationRecord& r = station->record();
    EXPECT_EQ(r.dvbDevice.has_value(), c.expectDevice);
    EXPECT_EQ(r.boardPairing.has_value(), c.expectPairing);
    EXPECT_EQ(r.message, c.expectMessage);
    // The stored camera is gone: the first listed one runs for this session, the stored choice is kept.
    EXPECT_EQ(r.settings.videoDevice, "telvor-test:320x240");
    EXPECT_EQ(Preferences().text("videoDevice"), "gone-camera");
    EXPECT_TRUE(waitUntil([&] { return r.cameraFeed->cameraFrame().has_value(); }, 20s));
    if (c.expectPairing) {
        // The board readout runs with the pairing's token and reports.
        EXPECT_TRUE(waitUntil([&] { return r.boardReported && r.boardReadout.has_value(); }, 10s));
        EXPECT_FALSE(r.boardNotPaired);
    } else {
        EXPECT_FALSE(r.boardMonitor);
    }
    if (c.board == LoadCase::pairedElsewhere) {
        for (const auto& request : board_.requests()) EXPECT_FALSE(request.header("authorization").has_value());
        EXPECT_TRUE(runTask(StationSettings::loadBoardPairing(uuid)).has_value()) << "kept for its own host";
    }
    endStation(station);
}

const char* const kConnectFailed = "Could not connect to the configured DVB board. Check its address and network.";

INSTANTIATE_TEST_SUITE_P(
    Boards, LoadSequence,
    ::testing::Values(LoadCase{"PairedBoard", true, LoadCase::paired, true, true, std::nullopt},
                      LoadCase{"BoardWithoutPairing", true, LoadCase::unpaired, true, false, std::nullopt},
                      LoadCase{"BoardPairedAtAnotherHost", true, LoadCase::pairedElsewhere, true, false, std::nullopt},
                      LoadCase{"BoardChangedItsUuid", true, LoadCase::otherUuid, false, false, kConnectFailed},
                      LoadCase{"BoardUnreachable", true, LoadCase::unreachable, false, false, kConnectFailed},
                      LoadCase{"RepeaterModeReadsTheBoardSilently", false, LoadCase::unreachable, false, false,
                               std::nullopt},
                      LoadCase{"RepeaterModeWithAPairedBoard", false, LoadCase::paired, true, true, std::nullopt},
                      LoadCase{"NoBoard", true, LoadCase::none, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationFixture, SettingsThatCannotBeReadAreReportedAndLoadingGoesOn) {
    ScopedSecureStore failing("telvor-station-test", std::make_shared<FailingSecureStore>());
    auto station = startStation(options());
    // The camera step runs afterwards and succeeds, so the settings message stays.
    EXPECT_EQ(station->record().message,
              "Audio setup or secure storage unavailable. Check permissions and unlock your keyring.");
    EXPECT_TRUE(station->record().loaded);
    endStation(station);
}

// A kernel that cannot say who holds a loopback socket: the screen says so once, after the load's own message.
TEST_F(StationFixture, ALoopbackCheckThatCannotRunIsSaidOnTheScreenOnce) {
    StationControllerOptions o = options();
    int asked = 0;
    o.loopbackCheckWorks = [&] {
        ++asked;
        return false;
    };
    auto station = startStation(std::move(o));
    EXPECT_EQ(station->record().message,
              "This computer cannot tell which user a local connection comes from. The station's local channels are "
              "guarded by their random addresses alone.");
    EXPECT_EQ(asked, 1);
    endStation(station);
}

// ---- a keyring that cannot be read at once ---------------------------------------------------------

const char* const kKeyringUnavailable =
    "Audio setup or secure storage unavailable. Check permissions and unlock your keyring.";
const char* const kPairingUnreadableSlot = "DVB board: Pairing not readable. Unlock your keyring.";

// The start-up's own message, or the board's refusal of a request without the token, which then names the keyring;
// never one that asks for the board to be paired again.
bool keyringMessage(const std::optional<std::string>& message) {
    if (!message || message->find("Pair this app") != std::string::npos) return false;
    return *message == kKeyringUnavailable ||
           message->ends_with(
               ": The board pairing could not be read from the keyring. Unlock your keyring, then "
               "open Settings.");
}

// The login keyring of the test's own session is locked, its unlock prompt up on a display of the test's own: the
// station says that it waits, and starts the camera and reads the board meanwhile. The operator cancels the
// prompt: the board's pairing is not known, and nothing reads as a board without pairing. From Settings the
// keyring is asked again, the operator unlocks it, and the pairing applies.
TEST_F(StationFixture, ALockedKeyringIsWaitedForBesideTheCameraAndTheBoardAndACancelledPromptIsNoLostPairing) {
    RUN_IN_OWN_SESSION(SecretService::keyring);
    ScopedSecureStore keyring("telvor-station-test");  // the session's keyring, not the one in memory
    ASSERT_TRUE(startBoard());
    configureBoard();
    runTask(SecureStore::write(StationSettings::streamKeyEntry, "stored-key-1"));
    PrivateDisplay prompter;
    ASSERT_TRUE(prompter.ready());
    XcbClient x(prompter.name().constData());
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(setPrompterDisplay(prompter.name()));
    ASSERT_TRUE(lockLoginKeyring());

    auto o = options();
    o.noReceive = false;  // the board's receiver is tuned at load
    int dialogs = 0;
    o.showSettingsDialog = [&dialogs](StationController&) -> QCoro::Task<> {
        ++dialogs;
        co_return;
    };
    auto station = std::make_unique<StationController>(std::move(o));
    station->initState();
    const StationRecord& r = station->record();
    std::optional<xcb_window_t> prompt;
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x)).has_value(); }, 60s));
    EXPECT_EQ(sessionBusHasOwner("org.a11y.Bus"), false) << "the prompter started the accessibility bus";
    // While the prompt waits for the operator.
    EXPECT_TRUE(
        waitUntil([&] { return alertsText(r, screenFlags(r, false)).contains("Waiting for the keyring"); }, 30s))
        << alertsText(r, screenFlags(r, false)).toStdString();
    EXPECT_TRUE(waitUntil([&] { return r.cameraFeed->cameraFrame().has_value(); }, 30s)) << "no camera beside the wait";
    EXPECT_TRUE(waitUntil([&] { return r.dvbDevice.has_value(); }, 30s)) << "no board beside the wait";
    EXPECT_FALSE(r.loaded);
    ASSERT_TRUE(unlockPrompt(x).has_value()) << "the prompt no longer waits";

    // Cancel.
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, false));
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 60s));
    EXPECT_FALSE(alertsText(r, screenFlags(r, false)).contains("Waiting for the keyring"));
    // The tuning went to the board without a token and was refused: that is no reason to pair again.
    EXPECT_TRUE(keyringMessage(r.message)) << r.message.value_or("");
    EXPECT_FALSE(r.boardNotPaired);
    EXPECT_EQ(boardStatusText(r), QString(kPairingUnreadableSlot));
    EXPECT_FALSE(r.boardMonitor);

    // Settings: the keyring is asked again before the dialog, and unlocked this time.
    const xcb_window_t cancelled = *prompt;
    ASSERT_TRUE(waitUntil([&] { return !unlockPrompt(x).has_value(); }, 30s)) << "the cancelled prompt stays";
    spawn(station->editSettings(), "settings");
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x, {cancelled})).has_value(); }, 60s));
    EXPECT_EQ(dialogs, 0) << "the dialog opened before the stored stream key was read";
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, true));
    ASSERT_TRUE(waitUntil([&] { return r.boardReported && r.boardReadout.has_value(); }, 60s));
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(r.settings.streamKey, "stored-key-1");
    EXPECT_EQ(boardStatusText(r).value_or("").contains("Pairing not readable"), false);
    EXPECT_TRUE(runTask(StationSettings::loadBoardPairing(board_.identity.uuid)).has_value()) << "the pairing is kept";
    endStation(station);
}

struct UnreadableCase {
    const char* name;
    // keyring: a locked keyring whose prompt cannot show (the keyring dismisses it); none: no secret service.
    SecretService service;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableKeyring : public StationFixture, public ::testing::WithParamInterface<UnreadableCase> {};

// The board knows this station's token, which the station cannot read: what the board then refuses for want of
// it sends the operator to the keyring, never to pair the board again.
TEST_P(UnreadableKeyring, AnUnreadablePairingNeverReadsAsABoardWithoutPairing) {
    RUN_IN_OWN_SESSION(GetParam().service);
    ScopedSecureStore keyring("telvor-station-test");
    ASSERT_TRUE(startBoard());
    const bool locked = GetParam().service == SecretService::keyring;
    configureBoard(locked);  // without a secret service there is nowhere to store it
    if (locked) {
        ASSERT_TRUE(setPrompterDisplay(""));
        ASSERT_TRUE(lockLoginKeyring());
    }
    auto o = options();
    o.noReceive = false;
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    EXPECT_TRUE(keyringMessage(r.message)) << r.message.value_or("");
    EXPECT_FALSE(r.boardNotPaired);
    EXPECT_EQ(boardStatusText(r), QString(kPairingUnreadableSlot));
    EXPECT_TRUE(r.cameraFeed->cameraFrame().has_value() ||
                waitUntil([&] { return r.cameraFeed->cameraFrame().has_value(); }, 20s));
    endStation(station);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, UnreadableKeyring,
                         ::testing::Values(UnreadableCase{"LockedWithoutAPrompter", SecretService::keyring},
                                           UnreadableCase{"NoSecretService", SecretService::none}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CameraCase {
    const char* name;
    bool listFails;  // else the one listed camera cannot be opened
    std::optional<std::string> expectMessage;
    bool expectFeedError;
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

class CamerasAtLoad : public StationFixture, public ::testing::WithParamInterface<CameraCase> {};

TEST_P(CamerasAtLoad, ACameraThatCannotStartIsReportedAndTheStationStillLoads) {
    const CameraCase& c = GetParam();
    auto o = options();
    o.camera.retryDelay = 10ms;
    const bool listFails = c.listFails;
    o.listCameras = [listFails]() -> QCoro::Task<std::vector<CaptureDevice>> {
        if (listFails) throw std::runtime_error("no v4l2");
        co_return std::vector<CaptureDevice>{{testCameraFailing, "Camera that does not open"}};
    };
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.message, c.expectMessage);
    // A camera that does not open says so in the feed's own text, which the camera monitor shows.
    EXPECT_EQ(r.cameraFeed->error().has_value(), c.expectFeedError);
    EXPECT_FALSE(r.cameraFeed->previewFrame().has_value());
    endStation(station);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, CamerasAtLoad,
    ::testing::Values(CameraCase{"TheListFails", true,
                                 "Camera device discovery failed. Check FFmpeg and capture permissions.", false},
                      CameraCase{"TheCameraDoesNotOpen", false, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationFixture, ACameraThatDoesNotOpenIsNoFailureOfTheStationOnEveryReturnToTheWindow) {
    writePreferences({{"dvbtMode", QVariant(true)}});
    auto o = options();
    o.camera.retryDelay = 10ms;
    o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
        co_return std::vector<CaptureDevice>{{testCameraFailing, "Camera that does not open"}};
    };
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    ASSERT_TRUE(r.cameraFeed->error().has_value());
    // The focus goes elsewhere and comes back, with no transmission at all: the camera is tried again, and the
    // feed's own text still says why it shows nothing.
    station->didChangeAppLifecycleState(AppLifecycle::inactive);
    station->didChangeAppLifecycleState(AppLifecycle::resumed);
    ASSERT_TRUE(waitUntil([&] { return !r.restoringPreview; }, 20s));
    EXPECT_EQ(r.message, std::nullopt);
    EXPECT_TRUE(r.cameraFeed->error().has_value());
    endStation(station);
}

TEST_F(StationFixture, ARefusedTokenForgetsAndDeletesThePairingAndOnlyTheBoardsOwnHostCounts) {
    ASSERT_TRUE(startBoard());
    pairBoard();
    writePreferences({{"dvbtMode", QVariant(true)},
                      {"dvbtHost", QVariant(board_.host())},
                      {"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))}});
    auto station = startStation(options());
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));

    // A refusal from some other host changes nothing.
    station->boardAuthLost("192.0.2.7");
    EXPECT_TRUE(r.boardPairing.has_value());
    EXPECT_TRUE(r.boardMonitor);

    // The board forgets this station: the monitor's next readout is refused.
    board_.tokens.clear();
    ASSERT_TRUE(waitUntil([&] { return r.boardNotPaired; }, 10s));
    EXPECT_FALSE(r.boardPairing.has_value());
    EXPECT_FALSE(r.boardMonitor);
    EXPECT_FALSE(r.boardReported);
    EXPECT_TRUE(r.dvbClient->authHeaders(board_.url("/api/tx/status")).empty());
    EXPECT_TRUE(
        waitUntil([&] { return !runTask(StationSettings::loadBoardPairing(board_.identity.uuid)).has_value(); }, 5s));
    endStation(station);
}

// A pairing stored before pairings kept their host, read by the station as board A's: the operator then saves the
// device that claims A's uuid at another address (it takes any token, as a board does). Its token never goes there.
TEST_F(StationFixture, APairingOfBeforeNeverGivesItsTokenToADeviceSavedLaterAtItsUuid) {
    ASSERT_TRUE(startBoard());
    fake::FakeBoard impostor;
    impostor.identity.uuid = board_.identity.uuid;
    impostor.requireToken = true;
    impostor.tokens.insert(kToken);
    bool listening = false;
    for (int n = 2; n < 255 && !listening; ++n) {
        if (fake::loopback(n).toString() != board_.host()) listening = impostor.listen(fake::loopback(n), 8087);
    }
    ASSERT_TRUE(listening);
    runTask(SecureStore::write(StationSettings::pairingKey(board_.identity.uuid),
                               R"({"token":")" + kToken + R"(","id":"1a2b3c4d","name":"station"})"));
    configureBoard(false);
    auto o = options();
    o.showSettingsDialog = [&impostor](StationController& s) -> QCoro::Task<> {
        // What the dialog's Save stores once the operator picked the impostor after the conflict warning.
        StationSettings fresh = s.record().settings;
        fresh.dvbtHost = impostor.host().toStdString();
        co_await fresh.save();
        StationControllerProbe::record(s).settings = fresh;
    };
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s)) << "board A is not paired";

    runTask(station->editSettings());
    ASSERT_TRUE(r.dvbDevice.has_value());
    EXPECT_EQ(r.dvbDevice->host(), impostor.host().toStdString());
    EXPECT_FALSE(r.boardPairing.has_value());
    EXPECT_TRUE(r.dvbClient->authHeaders(impostor.url("/api/tx/status")).empty());
    EXPECT_GE(impostor.requestCount("/device.json"), 1);
    for (const auto& request : impostor.requests()) {
        EXPECT_FALSE(request.header("authorization").value_or("").contains(QByteArray::fromStdString(kToken)))
            << request.path.toStdString();
    }
    // Bound to board A for good.
    const auto stored = runTask(StationSettings::loadBoardPairing(board_.identity.uuid));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->host(), board_.host().toStdString());
    endStation(station);
}

TEST_F(StationFixture, AReadoutOfAReplacedMonitorIsDropped) {
    ASSERT_TRUE(startBoard());
    pairBoard();
    writePreferences(
        {{"dvbtHost", QVariant(board_.host())}, {"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))}});
    // The readout answers; one of them is held while the monitor that asked is replaced.
    bool holdNext = false;
    bool letGo = false;
    int held = 0;
    board_.handle("/api/tx/status", [&](const fake::Request&) {
        fake::Reply reply = fake::Reply::json(200, {{"ok", true}, {"on_air", false}});
        if (holdNext) {
            holdNext = false;
            ++held;
            reply.holdUntil = [&] { return letGo; };
        }
        return reply;
    });
    auto station = startStation(options());
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return r.boardReported && r.boardReadout; }, 10s));

    holdNext = true;
    ASSERT_TRUE(waitUntil([&] { return held == 1; }, 10s));
    // Every state the screen is shown from here on: the old monitor's read fails as its client closes, and that
    // failure (a board unreachable) must never reach the Board slot of the new one.
    bool unreachableShown = false;
    QObject::connect(station.get(), &StationController::changed, [&] {
        if (r.boardReported && !r.boardReadout) unreachableShown = true;
    });
    runTask(station->applyBoardPairing());
    ASSERT_TRUE(r.boardMonitor);
    letGo = true;
    const int before = board_.requestCount("/api/tx/status");
    ASSERT_TRUE(waitUntil([&] { return board_.requestCount("/api/tx/status") >= before + 3; }, 10s));
    spinFor(50ms);
    EXPECT_TRUE(r.boardReported);
    EXPECT_TRUE(r.boardReadout.has_value());
    EXPECT_FALSE(unreachableShown);
    endStation(station);
}

// ---- reads of the configured board and its pairing

struct BoardReadCase {
    const char* name;
    bool dvbMode;
    enum Target { noHost, sameBoard, otherUuid, unreachable } target;
    bool expectDevice;
    std::optional<std::string> expectMessage;
};

void PrintTo(const BoardReadCase& c, std::ostream* os) { *os << c.name; }

class BoardReads : public StationFixture, public ::testing::WithParamInterface<BoardReadCase> {};

TEST_P(BoardReads, LoadDvbDeviceReadsTheConfiguredBoardAndForgetsItWhenItCannot) {
    const BoardReadCase& c = GetParam();
    ASSERT_TRUE(startBoard());
    writePreferences({{"dvbtMode", QVariant(c.dvbMode)},
                      {"dvbtHost", QVariant(board_.host())},
                      {"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))}});
    auto station = startStation(options());
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(r.dvbDevice.has_value());
    ASSERT_EQ(r.message, std::nullopt);
    if (c.target == BoardReadCase::noHost) r.settings.dvbtHost.clear();
    if (c.target == BoardReadCase::otherUuid) r.settings.dvbtUuid = kSecondBoardUuid;
    if (c.target == BoardReadCase::unreachable) r.settings.dvbtHost = "127.0.0.1";  // nothing listens on 8087
    const int reads = board_.requestCount("/device.json");

    EXPECT_TRUE(runTask(station->loadDvbDevice()));
    EXPECT_EQ(r.dvbDevice.has_value(), c.expectDevice);
    EXPECT_EQ(r.message, c.expectMessage);
    EXPECT_EQ(board_.requestCount("/device.json"),
              reads + (c.target == BoardReadCase::sameBoard || c.target == BoardReadCase::otherUuid ? 1 : 0));
    endStation(station);
}

const char* const kReloadFailed = "Could not connect to the configured DVB board.";

INSTANTIATE_TEST_SUITE_P(
    Targets, BoardReads,
    ::testing::Values(BoardReadCase{"TheSameBoard", true, BoardReadCase::sameBoard, true, std::nullopt},
                      BoardReadCase{"NoBoardConfigured", true, BoardReadCase::noHost, false, std::nullopt},
                      BoardReadCase{"AnotherUuid", true, BoardReadCase::otherUuid, false, kReloadFailed},
                      BoardReadCase{"Unreachable", true, BoardReadCase::unreachable, false, kReloadFailed},
                      BoardReadCase{"UnreachableInRepeaterModeIsSilent", false, BoardReadCase::unreachable, false,
                                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationFixture, AReloadOfTheSameBoardKeepsItsKeepAliveAnotherBoardEndsItAndAppliesItsOwnPairing) {
    ASSERT_TRUE(startBoard());
    configureBoard();
    // The second board on 8087 at another address, paired under a token of its own.
    fake::FakeBoard second;
    second.identity.uuid = kSecondBoardUuid;
    ASSERT_TRUE(second.listenOnTestLoopback(8087));
    second.requireToken = true;
    second.tokens.insert(kFreshToken);
    runTask(StationSettings::saveBoardPairing(
        kSecondBoardUuid, SdrPairing(kFreshToken, "5e6f7a8b", "station", second.host().toStdString())));

    auto station = startStation(options());
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));
    r.txHeartbeats.start(board_.identity.uuid, idleHeartbeat);
    r.txStopCheck = TxStopCheck{*r.dvbDevice, false, station->now() + std::chrono::hours(1)};

    // The same board: the keep-alive and the stop check stay, the pairing is applied again.
    runTask(station->reloadDvbDevice());
    EXPECT_TRUE(r.txHeartbeats.any());
    EXPECT_TRUE(r.txStopCheck.has_value());
    ASSERT_TRUE(r.boardPairing.has_value());
    EXPECT_EQ(r.boardPairing->token(), kToken);
    EXPECT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));

    // Another board: neither outlives the board they were for, and the new board's pairing is the one applied.
    r.settings.dvbtHost = second.host().toStdString();
    r.settings.dvbtUuid = kSecondBoardUuid;
    runTask(station->reloadDvbDevice());
    ASSERT_TRUE(r.dvbDevice.has_value());
    EXPECT_EQ(r.dvbDevice->uuid(), kSecondBoardUuid);
    EXPECT_FALSE(r.txHeartbeats.any());
    EXPECT_FALSE(r.txStopCheck.has_value());
    ASSERT_TRUE(r.boardPairing.has_value());
    EXPECT_EQ(r.boardPairing->token(), kFreshToken);
    EXPECT_EQ(r.dvbClient->authHeaders(second.url("/api/tx/status")).at("authorization"), "Bearer " + kFreshToken);
    EXPECT_TRUE(waitUntil([&] { return r.boardReported && r.boardReadout.has_value(); }, 10s));
    endStation(station);
}

TEST_F(StationFixture, TheLoadsOwnBoardReadThatComesBackAfterANewerReloadIsDropped) {
    ASSERT_TRUE(startBoard());
    configureBoard();
    // The load's read of the board is held; meanwhile the settings dialog removed the board and its round read
    // the (now empty) setting again.
    bool letGo = false;
    board_.handle("/device.json", [&](const fake::Request&) {
        fake::Reply reply = fake::Reply::json(200, board_.description());
        reply.holdUntil = [&] { return letGo; };
        return reply;
    });
    auto station = std::make_unique<StationController>(options());
    station->initState();
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(waitUntil([&] { return board_.requestCount("/device.json") == 1; }, 10s));
    r.settings.dvbtHost.clear();
    runTask(station->reloadDvbDevice());
    EXPECT_FALSE(r.dvbDevice.has_value());

    letGo = true;
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));
    EXPECT_FALSE(r.dvbDevice.has_value());
    EXPECT_FALSE(r.boardPairing.has_value());
    EXPECT_FALSE(r.boardMonitor);
    EXPECT_TRUE(r.dvbClient->authHeaders(board_.url("/api/tx/status")).empty());
    endStation(station);
}

TEST_F(StationFixture, AnOlderPairingReadThatComesBackLateNeitherAppliesNorDeletesTheFreshPairing) {
    ASSERT_TRUE(startBoard());
    configureBoard();
    auto station = startStation(options());
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));

    // An apply whose read of the stored pairing is slow: it has the pairing of before.
    store_->holding = true;
    bool olderDone = false;
    startTask(station->applyBoardPairing(), olderDone);
    ASSERT_TRUE(waitUntil([&] { return store_->held == 1; }, 10s));
    store_->holding = false;
    // Meanwhile the board was paired afresh (it forgot the old token), and the apply after that took it.
    runTask(StationSettings::saveBoardPairing(board_.identity.uuid, SdrPairing(kFreshToken, "9c8d7e6f", "station")));
    board_.tokens = {kFreshToken};
    runTask(station->applyBoardPairing());
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));

    store_->stall.release();
    ASSERT_TRUE(waitUntil([&] { return olderDone; }, 10s));
    // The readout goes on with the fresh token; an old token would have been refused by now.
    const auto freshReads = [&] {
        int n = 0;
        for (const fake::Request& request : board_.requests("/api/tx/status")) {
            n += request.header("authorization") == QByteArray::fromStdString("Bearer " + kFreshToken);
        }
        return n;
    };
    const int before = freshReads();
    EXPECT_TRUE(waitUntil([&] { return freshReads() >= before + 3 || r.boardNotPaired; }, 10s));
    EXPECT_FALSE(r.boardNotPaired);
    ASSERT_TRUE(r.boardPairing.has_value());
    EXPECT_EQ(r.boardPairing->token(), kFreshToken);
    const std::optional<SdrPairing> stored = runTask(StationSettings::loadBoardPairing(board_.identity.uuid));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->token(), kFreshToken);
    endStation(station);
}

// ---- the settings dialog and the steps after it

TEST_F(StationFixture, ASettingsRoundReadsTheBoardAgainStartsAChangedCameraAndRunsOneAtATime) {
    ASSERT_TRUE(startBoard());
    configureBoard();
    int opened = 0;
    Stall firstDialog;  // the first dialog stays open until the test closes it
    std::string videoDevice = "telvor-test:320x240";
    auto o = options();
    o.camera.retryDelay = 10ms;
    o.showSettingsDialog = [&](StationController& s) -> QCoro::Task<> {
        if (++opened == 1) co_await firstDialog.wait();
        StationControllerProbe::record(s).settings.videoDevice = videoDevice;
    };
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(waitUntil([&] { return r.cameraFeed->cameraFrame().has_value(); }, 20s));
    const int reads = board_.requestCount("/device.json");

    // A cancelled dialog: nothing changed, the board is read and paired again, the camera goes on as it was.
    bool done = false;
    startTask(station->editSettings(), done);
    ASSERT_TRUE(waitUntil([&] { return opened == 1; }));
    EXPECT_TRUE(r.editingSettings);
    // A second round asked for while the first one runs opens nothing.
    runTask(station->editSettings());
    EXPECT_EQ(opened, 1);
    firstDialog.release();
    ASSERT_TRUE(waitUntil([&] { return done; }, 30s));
    EXPECT_FALSE(r.editingSettings);
    EXPECT_EQ(board_.requestCount("/device.json"), reads + 1);
    EXPECT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));
    EXPECT_EQ(r.message, std::nullopt);

    // The camera changed in the dialog: the new one is started, here one that does not open.
    videoDevice = testCameraFailing.toStdString();
    runTask(station->editSettings());
    EXPECT_EQ(opened, 2);
    EXPECT_TRUE(r.cameraFeed->error().has_value());
    EXPECT_FALSE(r.cameraFeed->cameraFrame().has_value());

    // With the camera off a changed camera is not started.
    r.cameraOn = false;
    videoDevice = "telvor-test:320x240";
    runTask(station->editSettings());
    EXPECT_EQ(opened, 3);
    EXPECT_TRUE(r.cameraFeed->error().has_value());
    EXPECT_FALSE(r.cameraFeed->cameraFrame().has_value());
    endStation(station);
}

TEST_F(StationFixture, ASettingsRoundThatNamesABoardThatCannotBeReadForgetsTheBoardAndSaysSo) {
    ASSERT_TRUE(startBoard());
    configureBoard();
    auto o = options();
    o.showSettingsDialog = [](StationController& s) -> QCoro::Task<> {
        StationControllerProbe::record(s).settings.dvbtHost = "127.0.0.1";  // nothing listens on 8087
        co_return;
    };
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return r.boardReported; }, 10s));
    runTask(station->editSettings());
    EXPECT_FALSE(r.dvbDevice.has_value());
    EXPECT_EQ(r.message, "Could not connect to the configured DVB board.");
    EXPECT_FALSE(r.boardPairing.has_value());
    EXPECT_FALSE(r.boardMonitor);
    EXPECT_FALSE(r.editingSettings);
    endStation(station);
}

TEST_F(StationFixture, AWindowCloseDuringTheSettingsLoadStartsNoSpeaker) {
    AppLogFile log;
    ScopedAppLog scopedLog{log};
    // A speaker that is not there: applying it writes its line to the log.
    writePreferences({{"speakerDevice", QVariant("Speaker that is not there")}});
    auto o = options();
    o.speakerListWait = 50ms;
    store_->holding = true;
    auto station = std::make_unique<StationController>(std::move(o));
    station->initState();
    ASSERT_TRUE(waitUntil([&] { return store_->held >= 1; }, 10s));
    store_->holding = false;
    const SharedResult<> shutdown = station->beginShutdown();
    ASSERT_TRUE(waitUntil([&] { return shutdown.isDone(); }, 30s));

    store_->stall.release();
    const auto speakerLine = [&] {
        for (const std::string& line : log.pendingLines()) {
            if (line.find("Speaker that is not there") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_FALSE(waitUntil(speakerLine, 300ms));
    EXPECT_FALSE(station->record().loaded);
    station.reset();
}

// ---- the stall watchdog of the repeater's HLS player, on the injected clock

TEST_F(StationFixture, TheStallWatchdogReopensAfterTenSecondsAndBacksOffToSixteen) {
    auto clock = std::make_shared<ManualClock>();
    auto o = options();
    o.clock = clock;
    o.tickPeriod = 1h;  // the test ticks by hand
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    r.receiveFailed = true;  // a failed first open is retried like a stall

    // Ticks every second; the times of the reopens (attempt count going up) are recorded.
    std::vector<int> reopenedAt;
    for (int second = 0; second <= 80; ++second) {
        clock->set(std::chrono::seconds(second));
        const int before = r.reconnectAttempts;
        runTask(station->tick());
        if (r.reconnectAttempts != before) reopenedAt.push_back(second);
    }
    // The first reopen after more than 10 s without progress; each further one needs another stall of more
    // than 10 s, and from the fifth attempt on also the 16 s back-off since the previous reopen.
    ASSERT_GE(reopenedAt.size(), 6u);
    EXPECT_EQ(reopenedAt[0], 11);
    for (std::size_t i = 1; i < reopenedAt.size(); ++i) {
        const int gap = reopenedAt[i] - reopenedAt[i - 1];
        EXPECT_GT(gap, 10) << "reopen " << i;
        if (i >= 5) {
            EXPECT_GE(gap, 16) << "reopen " << i;
        } else {
            EXPECT_LE(gap, 12) << "reopen " << i;
        }
    }
    EXPECT_FALSE(r.reconnecting);
    endStation(station);
}

TEST_F(StationFixture, TheStallWatchdogNeverRunsInDvbMode) {
    writePreferences({{"dvbtMode", QVariant(true)}});
    auto clock = std::make_shared<ManualClock>();
    auto o = options();
    o.clock = clock;
    o.tickPeriod = 1h;
    auto station = startStation(std::move(o));
    StationControllerProbe::record(*station).receiveFailed = true;
    for (int second = 0; second <= 30; ++second) {
        clock->set(std::chrono::seconds(second));
        runTask(station->tick());
    }
    EXPECT_EQ(station->record().reconnectAttempts, 0);
    endStation(station);
}

// ---- the quiet screen

TEST_F(StationFixture, TheQuietScreenWaitEndsOnlyOnceNothingTransmitsAndNoDialogIsOpen) {
    auto o = options();
    o.quietPoll = 20ms;
    auto station = startStation(std::move(o));
    StationRecord& r = StationControllerProbe::record(*station);
    r.preparingTx = true;
    onTop_ = false;
    bool done = false;
    startTask(station->waitForQuietScreen(), done);
    spinFor(200ms);
    EXPECT_FALSE(done);
    r.preparingTx = false;
    spinFor(200ms);
    EXPECT_FALSE(done);  // a dialog is still above the screen
    onTop_ = true;
    EXPECT_TRUE(waitUntil([&] { return done; }, 5s));
    endStation(station);
}

// ---- shutdown, the window-close handshake and the update hand-over

TEST_F(StationFixture, OneShutdownHoweverManyCallersAskAndLifecycleChangesAfterItAreIgnored) {
    auto station = startStation(options());
    const SharedResult<> first = station->beginShutdown();
    const SharedResult<> second = station->beginShutdown();
    EXPECT_EQ(first.state(), second.state());
    EXPECT_TRUE(station->record().shuttingDown);
    EXPECT_EQ(station->record().tickTimer, nullptr);
    station->didChangeAppLifecycleState(AppLifecycle::paused);
    EXPECT_EQ(station->record().lifecycleState, AppLifecycle::resumed);
    station->dispose();  // a third caller: the same shutdown
    EXPECT_EQ(station->record().shutdownFuture->state(), first.state());
    EXPECT_TRUE(waitUntil([&] { return first.isDone(); }, 30s));
    station.reset();
}

TEST_F(StationFixture, TheWindowCloseAnswersCloseReadyAlsoWhenTheShutdownHangs) {
    InProcessMessenger messenger;
    int closeReady = 0;
    MethodChannel host(messenger.host(), lifecycleChannelName);
    host.setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
        if (call.method == "closeReady") ++closeReady;
        reply(MethodResult::success());
    });
    auto o = options();
    o.messenger = &messenger.app();
    o.closeLimit = 300ms;
    auto station = startStation(std::move(o));
    // A receive open that never ends holds the shutdown at its step that waits for it.
    SharedPromise<> hanging;
    StationControllerProbe::record(*station).pendingReceiveOpen = hanging.result();

    host.invokeMethod("closeRequested");
    ASSERT_TRUE(waitUntil([&] { return closeReady == 1; }, 10s));
    EXPECT_TRUE(station->record().shuttingDown);
    EXPECT_FALSE(station->record().shutdownFuture->isDone());
    // The shutdown goes on once the wait ends.
    hanging.resolve();
    EXPECT_TRUE(waitUntil([&] { return station->record().shutdownFuture->isDone(); }, 30s));
    spinFor(50ms);
    EXPECT_EQ(closeReady, 1);
    station.reset();
}

TEST_F(StationFixture, AnUpdateIsRefusedWhileTransmittingAndOtherwiseEndsTheProcessAfterTheShutdown) {
    int launched = 0;
    std::optional<int> exitCode;
    auto o = options();
    o.launchUpdate = [&](QString, WindowsUpdateAsset) -> QCoro::Task<> {
        ++launched;
        co_return;
    };
    o.exitProcess = [&](int code) { exitCode = code; };
    auto station = startStation(std::move(o));
    const WindowsUpdateAsset asset = [] {
        WindowsUpdateAsset a;
        return a;
    }();

    StationControllerProbe::record(*station).pttPressed = true;
    try {
        runTask(station->installUpdate("/tmp/installer", asset));
        ADD_FAILURE() << "the install went on while transmitting";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "End the transmission before installing the update.");
    }
    EXPECT_EQ(launched, 0);
    EXPECT_FALSE(station->record().shuttingDown);

    StationControllerProbe::record(*station).pttPressed = false;
    runTask(station->installUpdate("/tmp/installer", asset));
    EXPECT_EQ(launched, 1);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(station->record().shutdownFuture->isDone());
    station.reset();
}

// ---- board task-manager windows

class TaskManagerWindows : public StationFixture {
protected:
    // A stand-in for the station's executable: runs until it is ended (or its parent goes), or ends at once.
    QString program(bool stays) {
        const QString path = dir_.filePath(stays ? "stays" : "fails");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(stays ? "#!/bin/sh\necho \"$@\"\nexec sleep 60\n" : "#!/bin/sh\nexit 0\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
};

TEST_F(TaskManagerWindows, PressOpensTheWindowPressAgainEndsItAndShutdownEndsEveryOne) {
    ASSERT_TRUE(startBoard());
    writePreferences({{"dvbtMode", QVariant(true)},
                      {"dvbtHost", QVariant(board_.host())},
                      {"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))}});
    auto o = options();
    const QString exe = program(true);
    o.executablePath = [exe] { return exe; };
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    ASSERT_TRUE(r.dvbDevice);
    const DvbDevice board = *r.dvbDevice;

    station->openBoardTaskManager(board);
    ASSERT_TRUE(waitUntil([&] { return r.taskManagerProcesses.count(board.uuid()) == 1; }));
    EXPECT_TRUE(station->taskManagerOpen());
    const qint64 first = r.taskManagerProcesses.at(board.uuid())->processId();
    station->openBoardTaskManager(board);
    EXPECT_TRUE(r.taskManagerProcesses.empty());
    EXPECT_TRUE(waitUntil([&] { return processGone(first); }));

    // Two boards' windows: the shutdown ends both.
    station->openBoardTaskManager(board);
    const DvbDevice other("2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b", "Other board", board.host(), board.model(), true,
                          true, board.rxStatusUri(), board.rxStreamUri(), board.txStatusUri(), board.txApiBase(),
                          board.rtmpIngestUri());
    station->openBoardTaskManager(other);
    ASSERT_TRUE(waitUntil([&] { return r.taskManagerProcesses.size() == 2; }));
    std::vector<qint64> pids;
    for (const auto& [uuid, process] : r.taskManagerProcesses) pids.push_back(process->processId());
    endStation(station);
    for (qint64 pid : pids) EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
}

TEST_F(TaskManagerWindows, AWindowClosedByItsOwnerLeavesTheMapAndAStartThatFailsOpensThePanel) {
    ASSERT_TRUE(startBoard());
    writePreferences({{"dvbtMode", QVariant(true)},
                      {"dvbtHost", QVariant(board_.host())},
                      {"dvbtUuid", QVariant(QString::fromStdString(board_.identity.uuid))}});
    auto o = options();
    QString exe = program(false);
    o.executablePath = [&exe] { return exe; };
    auto station = startStation(std::move(o));
    const StationRecord& r = station->record();
    ASSERT_TRUE(r.dvbDevice);
    const DvbDevice board = *r.dvbDevice;

    // The child ends by itself: its entry goes and the control is no longer selected.
    station->openBoardTaskManager(board);
    ASSERT_TRUE(waitUntil([&] { return r.taskManagerProcesses.count(board.uuid()) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return r.taskManagerProcesses.empty(); }));
    EXPECT_FALSE(station->taskManagerOpen());

    // No program to start: the floating panel instead; a press closes it without starting anything.
    exe = dir_.filePath("missing");
    station->openBoardTaskManager(board);
    ASSERT_TRUE(waitUntil([&] { return r.taskManagerPanelDevice.has_value(); }));
    EXPECT_TRUE(station->taskManagerOpen());
    station->openBoardTaskManager(board);
    EXPECT_FALSE(r.taskManagerPanelDevice.has_value());
    EXPECT_TRUE(r.taskManagerProcesses.empty());
    endStation(station);
}

}  // namespace
