// The settings round against the keyring's start-up read: the station's own settings dialog over its record, the
// secure store in memory with reads the test holds, and the real keyring of a session of the test's own, locked,
// its unlock prompt answered through XTest on a display of the test's own.
#include "station/station_controller.h"

#include "core/environment.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "media/capture_input.h"
#include "settings_dialog/settings_dialog.h"
#include "settings_dialog/settings_dialog_state.h"
#include "station_probe.h"
#include "widgets/dialog_await.h"

#include "support/keyring_session.h"
#include "support/private_display.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"

#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// The station's own settings dialog over its record, with scripted device listing and encoder probes and an
// update check that never leaves the machine; `shown` is the dialog while it is open.
std::function<QCoro::Task<>(StationController&)> realSettingsDialog(QPointer<SettingsDialog>& shown, int& opened) {
    return [&shown, &opened](StationController& station) -> QCoro::Task<> {
        ++opened;
        SettingsDialogInputs inputs;
        inputs.settings = &StationControllerProbe::record(station).settings;
        inputs.speakerNames = []() -> QCoro::Task<std::vector<QString>> { co_return std::vector<QString>{}; };
        inputs.previewSpeakerVolume = [](double) {};
        inputs.updateChecker = UpdateChecker({
            .fetch = [](QUrl, std::optional<std::string>,
                        std::chrono::milliseconds) -> QCoro::Task<UpdateHttpResponse> {
                throw StateError("offline");
                co_return UpdateHttpResponse{};
            },
        });
        inputs.installUpdate = [](QString, WindowsUpdateAsset) -> QCoro::Task<> { co_return; };
        SettingsDialogOperations operations;
        operations.listDevices = []() -> QCoro::Task<DshowDevices> { co_return DshowDevices{}; };
        operations.nvencAvailable = []() -> QCoro::Task<bool> { co_return false; };
        operations.amfAvailable = []() -> QCoro::Task<bool> { co_return false; };
        operations.setVerboseDiagnostics = [](bool) {};
        operations.updateActions.installerEdition = [] { return false; };
        auto* dialog = new SettingsDialog(std::move(inputs), std::move(operations));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        shown = dialog;
        co_await openAndAwait(dialog);
    };
}

// The operator presses the dialog's Save.
void clickSave(SettingsDialog* dialog) {
    auto* save = dialog->findChild<QPushButton*>("save");
    ASSERT_TRUE(save);
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }, 30s));
    QTest::mouseClick(save, Qt::LeftButton);
}

// A station in repeater mode with a callsign: preferences in a temporary file, the secure store in memory, the
// test camera.
class SettingsRoundStation : public ::testing::Test {
protected:
    SettingsRoundStation()
        : preferences_(dir_.filePath("preferences.json")),
          store_(std::make_shared<HeldSecureStore>()),
          scopedStore_("telvor-station-test", store_),
          capture_(testCaptureVariable, "1") {}

    void writePreferences(const std::vector<PreferenceWrite>& writes) { ASSERT_TRUE(Preferences().write(writes)); }

    StationControllerOptions options() {
        StationControllerOptions o;
        o.listCameras = []() -> QCoro::Task<std::vector<CaptureDevice>> {
            co_return std::vector<CaptureDevice>{{"telvor-test:320x240", "Test pattern 320x240"}};
        };
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        o.screenOnTop = [] { return true; };
        o.noReceive = true;
        return o;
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
};

}  // namespace

// The keyring's start-up read still waits when the operator opens Settings: the dialog opens once it has answered,
// with the stored key, and its Save keeps that key in the store and in the station.
TEST_F(SettingsRoundStation, SettingsOpenedWhileTheKeyringIsReadShowAndKeepTheStoredStreamKey) {
    runTask(SecureStore::write(StationSettings::streamKeyEntry, "stored-key-1"));
    writePreferences({{"callsign", QVariant("PA3XYZ")}});
    QPointer<SettingsDialog> shown;
    int opened = 0;
    auto o = options();
    o.showSettingsDialog = realSettingsDialog(shown, opened);
    store_->holding = true;
    auto station = std::make_unique<StationController>(std::move(o));
    station->initState();
    const StationRecord& r = station->record();
    ASSERT_TRUE(waitUntil([&] { return store_->held >= 1; }, 10s));
    store_->holding = false;

    bool done = false;
    startTask(station->editSettings(), done);
    EXPECT_TRUE(r.editingSettings);
    EXPECT_EQ(opened, 0) << "the dialog opened before the stored stream key was read";
    store_->stall.release();
    ASSERT_TRUE(waitUntil([&] { return shown && shown->isVisible(); }, 30s));
    EXPECT_EQ(shown->draft().key, "stored-key-1");
    clickSave(shown);
    ASSERT_TRUE(waitUntil([&] { return done; }, 30s));
    EXPECT_EQ(runTask(SecureStore::read(StationSettings::streamKeyEntry)), "stored-key-1");
    EXPECT_EQ(r.settings.streamKey, "stored-key-1");
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));
    endStation(station);
}

// A key saved while the keyring's read still waits is newer than what that read finds when it comes back.
TEST_F(SettingsRoundStation, ALateKeyringReadNeverPutsBackTheKeySavedBeforeIt) {
    runTask(SecureStore::write(StationSettings::streamKeyEntry, "stored-key-1"));
    store_->holding = true;
    auto station = std::make_unique<StationController>(options());
    station->initState();
    StationRecord& r = StationControllerProbe::record(*station);
    ASSERT_TRUE(waitUntil([&] { return store_->held >= 1; }, 10s));
    store_->holding = false;
    // Saved meanwhile as the settings dialog saves: the store and then the station's record.
    StationSettings fresh = r.settings;
    fresh.streamKey = "new-key-2";
    fresh.streamKeyUnread = false;
    runTask(fresh.save());
    copySavedSettings(fresh, r.settings);

    store_->stall.release();
    ASSERT_TRUE(waitUntil([&] { return r.loaded; }, 30s));
    EXPECT_EQ(r.settings.streamKey, "new-key-2");
    EXPECT_EQ(runTask(SecureStore::read(StationSettings::streamKeyEntry)), "new-key-2");
    endStation(station);
}

// The real keyring, locked, its prompt on the station's own display: Settings opened while the start-up's prompt
// waits open only once it is answered. Cancelled there and again at the dialog's own read, the dialog opens
// without the key and its Save leaves the stored key alone; the next Settings, unlocked, shows it again.
TEST_F(SettingsRoundStation, ALockedKeyringsStreamKeySurvivesSettingsOpenedBeforeItIsUnlocked) {
    RUN_IN_OWN_SESSION(SecretService::keyring);
    ScopedSecureStore keyring("telvor-station-test");  // the session's keyring, not the one in memory
    runTask(SecureStore::write(StationSettings::streamKeyEntry, "stored-key-1"));
    writePreferences({{"callsign", QVariant("PA3XYZ")}});
    PrivateDisplay prompter;
    ASSERT_TRUE(prompter.ready());
    XcbClient x(prompter.name().constData());
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(setPrompterDisplay(prompter.name()));
    ASSERT_TRUE(lockLoginKeyring());

    QPointer<SettingsDialog> shown;
    int opened = 0;
    auto o = options();
    o.showSettingsDialog = realSettingsDialog(shown, opened);
    auto station = std::make_unique<StationController>(std::move(o));
    station->initState();
    const StationRecord& r = station->record();
    std::optional<xcb_window_t> prompt;
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x)).has_value(); }, 60s));

    // The gear while the prompt waits: nothing opens yet.
    bool done = false;
    startTask(station->editSettings(), done);
    EXPECT_EQ(opened, 0) << "the dialog opened before the stored stream key was read";
    // Cancelled: the round asks the keyring again before its dialog, and that prompt is cancelled too.
    std::vector<xcb_window_t> answered{*prompt};
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, false));
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x, answered)).has_value(); }, 60s));
    EXPECT_EQ(opened, 0);
    answered.push_back(*prompt);
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, false));
    ASSERT_TRUE(waitUntil([&] { return shown && shown->isVisible(); }, 60s));
    EXPECT_EQ(shown->draft().key, "");
    clickSave(shown);
    ASSERT_TRUE(waitUntil([&] { return done; }, 60s)) << "the save did not end";
    EXPECT_TRUE(waitUntil([&] { return r.loaded; }, 30s));
    EXPECT_FALSE(unlockPrompt(x, answered).has_value()) << "the save asked the keyring";

    // Settings again, the keyring unlocked this time: the stored key is there, in the dialog and in the station.
    done = false;
    startTask(station->editSettings(), done);
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x, answered)).has_value(); }, 60s));
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, true));
    ASSERT_TRUE(waitUntil([&] { return shown && shown->isVisible() && opened == 2; }, 60s));
    EXPECT_EQ(shown->draft().key, "stored-key-1");
    EXPECT_EQ(r.settings.streamKey, "stored-key-1");
    shown->reject();
    ASSERT_TRUE(waitUntil([&] { return done; }, 60s));
    EXPECT_EQ(runTask(SecureStore::read(StationSettings::streamKeyEntry)), "stored-key-1");
    endStation(station);
}
