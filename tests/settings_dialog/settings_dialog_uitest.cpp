// The settings dialog driven as a person would: on a preferences file of each test's own and the session's
// real keyring (each test files its secrets under a service name of its own), with the device listing and the
// encoder probes scripted.
#include "settings_dialog_fixture.h"

#include "core/app_log.h"
#include "core/json.h"
#include "core/preferences.h"
#include "core/secure_store.h"
#include "core/version.h"
#include "settings_dialog/device_controls.h"
#include "support/qt_test_helpers.h"
#include "support/store_fakes.h"
#include "support/widget_helpers.h"
#include "widgets/slider_row.h"
#include "widgets/station_theme.h"
#include "widgets/switch_row.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// Follows one save from end to end: typing changes the draft only, Save writes the secure store
// and the preferences, and the result is then copied to the shared record. A fresh load at the end
// proves that the two stores together hold everything except the video text.
TEST_F(SettingsDialogTest, SaveStoresTheEditedCopiesAndCopiesThemBack) {
    shared.callsign = "DL1OLD";
    shared.videoText = "kept aside";
    open();
    const QImage shot = saveScreenshot(dialog.get(), "settings-dialog-repeater");
    EXPECT_EQ(dialog->windowTitle(), "Station settings");
    // Save is the filled button; no text of the dialog is read as a mnemonic, so the help reads "&".
    auto* save = named<QPushButton>("save");
    // Samples the button 4 pixels in from its left edge at half height, which hits the fill and
    // not the centred text. The point is mapped because the screenshot covers the whole dialog.
    EXPECT_EQ(shot.pixelColor(save->mapTo(dialog.get(), QPoint(4, save->height() / 2))), stationColors().primary);
    EXPECT_EQ(mnemonicTexts(dialog.get()), std::vector<QString>{});
    QAccessibleInterface* help = QAccessible::queryAccessibleInterface(named<QPushButton>("help"));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(QAccessible::Name), "Help & encoding information");
    EXPECT_EQ(named<QLineEdit>("callsign")->text(), "DL1OLD");

    typeInto("callsign", "  dl2new ");
    typeInto("stream-key", " key-1234 ");
    click("morse-speed-minus");
    click("verbose-diagnostics");
    EXPECT_EQ(shared.callsign, "DL1OLD");  // nothing reaches the shared record before Save

    click("save");
    expectClosed();
    EXPECT_EQ(shared.callsign, "DL2NEW");
    EXPECT_EQ(shared.streamKey, "key-1234");
    EXPECT_EQ(shared.wpm, 24);
    EXPECT_TRUE(shared.verboseDiagnostics);
    EXPECT_EQ(shared.videoDevice, "cam-a");  // the first scan preselected the first camera
    EXPECT_EQ(shared.videoText, "kept aside");
    // The verbose setting must be applied exactly once per save, with the new value.
    EXPECT_EQ(verboseSet, std::vector<bool>{true});

    const Json prefs = storedPrefs();
    EXPECT_EQ(prefs.value("callsign", ""), "DL2NEW");
    EXPECT_EQ(prefs.value("wpm", 0), 24);
    EXPECT_EQ(prefs.value("videoDevice", ""), "cam-a");
    // The key belongs in the keyring alone and must not reach the plain JSON file. The video text
    // isn't persisted at all.
    EXPECT_FALSE(prefs.contains("streamKey"));
    EXPECT_FALSE(prefs.contains("videoText"));
    EXPECT_EQ(storedKey(), std::optional<std::string>("key-1234"));

    StationSettings reloaded;
    runTask(reloaded.load());
    // Loading can't bring back a text that was never stored, so it is carried over by hand to let
    // the comparison cover all other fields.
    reloaded.videoText = shared.videoText;
    EXPECT_EQ(reloaded, shared);
}

TEST_F(SettingsDialogTest, CancelLeavesTheSettingsAndTheStoresAlone) {
    shared.callsign = "DL1OLD";
    // A full copy taken before the dialog opens, so that any leak from the draft is caught,
    // including a camera preselected by the device scan.
    const StationSettings before = shared;
    open();
    typeInto("callsign", "DL9XYZ");
    typeInto("stream-key", "secret");
    click("morse-speed-plus");
    choose("callsignCorner", "Top right");
    click("cancel");
    expectClosed();
    EXPECT_EQ(shared, before);
    // The file must not exist at all: Cancel may not write even unchanged values.
    EXPECT_FALSE(QFile::exists(prefsPath));
    EXPECT_EQ(storedKey(), std::nullopt);
}

TEST_F(SettingsDialogTest, AFailedPreferencesWriteSaysSoAndKeepsEveryEdit) {
    // A file where the preferences folder should be.
    QFile blocker(dir.path() + "/folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Replaces the fixture's preferences path with one below a regular file. No folder can be
    // created there, so the write fails whatever rights the test runs with.
    prefsFile.emplace(dir.path() + "/folder/telvor_zaviredud.json");
    shared.callsign = "DL1OLD";
    const StationSettings before = shared;
    open();
    typeInto("callsign", "DL2NEW");
    typeInto("stream-key", "new-key");
    click("save");
    // The save runs asynchronously, so the outcome has to be awaited before the checks below mean
    // anything.
    ASSERT_TRUE(waitUntil([this] { return !errorLine().isEmpty(); }));
    EXPECT_EQ(errorLine(), "Could not save settings: StateError: Could not persist station settings.");
    saveScreenshot(dialog.get(), "settings-dialog-save-failed");
    EXPECT_TRUE(dialog->isVisible());
    // The copy back comes after both stores have succeeded, so a failure between them leaves the
    // running station on its old settings.
    EXPECT_EQ(shared, before);
    EXPECT_EQ(named<QLineEdit>("callsign")->text(), "DL2NEW");
    EXPECT_EQ(named<QLineEdit>("stream-key")->text(), "new-key");
    // After a failure the dialog has to leave its saving state, or the kept edits could be neither
    // corrected nor saved again.
    EXPECT_TRUE(named<QPushButton>("save")->isEnabled());
    EXPECT_TRUE(named<QLineEdit>("callsign")->isEnabled());
    // The secure store is written first, so it already holds the new key.
    EXPECT_EQ(storedKey(), std::optional<std::string>("new-key"));
}

TEST_F(SettingsDialogTest, AMissingSecureStoreSaysSoAndLeavesThePreferencesUnwritten) {
    // Puts a failing store in place for this test, under the service name already in use. Because
    // the key is written before the preferences, its failure must end the save, which is why no
    // preferences file may appear below.
    ScopedSecureStore missing(SecureStore::service(), std::make_shared<FailingSecureStore>());
    const StationSettings before = shared;
    open();
    typeInto("stream-key", "new-key");
    click("save");
    ASSERT_TRUE(waitUntil([this] { return !errorLine().isEmpty(); }));
    EXPECT_TRUE(errorLine().startsWith("Could not save settings: ")) << errorLine().toStdString();
    EXPECT_TRUE(errorLine().contains("No keyring answered.")) << errorLine().toStdString();
    EXPECT_EQ(shared, before);
    EXPECT_FALSE(QFile::exists(prefsPath));
    EXPECT_TRUE(dialog->isVisible());
}

// This refusal is shown as it stands, without the "Could not save settings:" prefix that store
// failures get, because it tells the operator which character to change. It also has to clear the
// saving flag and write no preferences.
TEST_F(SettingsDialogTest, AMorseCharacterTheStoreRefusesShowsItsMessageUnchanged) {
    open();
    typeInto("callsign", "DL1@");
    click("save");
    ASSERT_TRUE(waitUntil([this] { return !errorLine().isEmpty(); }));
    EXPECT_EQ(errorLine(), "Unsupported Morse character: @");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->draft().saving);
    EXPECT_FALSE(QFile::exists(prefsPath));
}

// Drives the row without the dialog. It is bound to a field of the state through a member pointer:
// sync() brings the state into the widget, typing writes the other way, and validate() shows or
// hides the message.
TEST(TextFieldRowTest, ALineBreakIsRefusedUnderTheFieldAndTheExtraValidatorRunsAfter) {
    SettingsDialogState state;
    TextFieldOptions options;
    options.validator = [](const QString& text) -> std::optional<QString> {
        if (text == "bad") return QStringLiteral("Not that.");
        return std::nullopt;
    };
    int changes = 0;
    TextFieldRow row("Callsign", state, &SettingsDialogState::callsign, options, [&] { ++changes; });
    // A child of a window that isn't shown reports isVisible() as false, so the message checks
    // below depend on this.
    row.show();
    auto* message = findNamed<QLabel>(&row, "callsign-error");
    struct Case {
        QString text;
        std::optional<QString> message;
    };
    // Both line break characters are covered. "bad" has none and so gets as far as the extra
    // validator, and the empty text passes because neither check demands content.
    for (const Case& c : std::vector<Case>{{"DL1ABC", std::nullopt},
                                           {"DL1\nABC", QStringLiteral("Use a single line.")},
                                           {"DL1\rABC", QStringLiteral("Use a single line.")},
                                           {"bad", QStringLiteral("Not that.")},
                                           {"", std::nullopt}}) {
        state.callsign = c.text;
        row.sync();
        EXPECT_EQ(row.validate(), !c.message) << c.text.toStdString();
        EXPECT_EQ(message->isVisible(), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(message->text(), *c.message);
        }
    }
    // The last case left the field empty, so the two typed letters make up the whole text.
    QTest::keyClicks(row.lineEdit(), "AB");
    EXPECT_EQ(state.callsign, "AB");
    // One call for each of the two keys. The sync() calls in the loop added nothing, so a refresh
    // from the state doesn't count as an edit.
    EXPECT_EQ(changes, 2);
    // The row watches the state's saving flag itself, but takes it up only at the next sync().
    state.saving = true;
    row.sync();
    EXPECT_FALSE(row.lineEdit()->isEnabled());
}

TEST_F(SettingsDialogTest, ASaveKeepsRunningAfterTheDialogClosesAndStillCopiesBack) {
    // Holds the save open until resolve(), which gives the test time to look at the locked dialog
    // and to destroy it. It has to be set before the click that starts the save.
    saveGate = newGate();
    open();
    typeInto("callsign", "DL3LATE");
    click("save");
    EXPECT_EQ(named<QPushButton>("save")->text(), "Saving...");
    EXPECT_FALSE(named<QPushButton>("save")->isEnabled());
    EXPECT_FALSE(named<QPushButton>("cancel")->isEnabled());
    EXPECT_FALSE(named<QLineEdit>("callsign")->isEnabled());
    // Help and the photo dialog stay available during a save, while the fields and both closing
    // buttons are locked.
    EXPECT_TRUE(named<QPushButton>("help")->isEnabled());
    EXPECT_TRUE(named<QPushButton>("upload-photo")->isEnabled());
    dialog->close();  // the window's close button waits for the save (SettingsDialogKeysTest)
    EXPECT_TRUE(dialog->isOpen());
    dialog.reset();  // the station may still destroy it
    // The save finishes with the dialog already gone. What remains of it may only use things that
    // outlive the dialog, such as the shared record and the stores.
    saveGate->resolve();
    ASSERT_TRUE(waitUntil([this] { return shared.callsign == "DL3LATE"; }));
    EXPECT_EQ(storedPrefs().value("callsign", ""), "DL3LATE");
    EXPECT_EQ(verboseSet, std::vector<bool>{false});
}

// Walks through the three radio sources in one dialog. DVB mode hides the repeater's fields and
// needs a connected board, and going back to the repeater lifts that condition, so the same dialog
// can then save.
TEST_F(SettingsDialogTest, DvbModeRefusesToSaveWithoutAConnectedBoard) {
    shared.dvbtMode = false;
    open();
    choose("radio-source", "DUV Ivovu (board on the network)");
    EXPECT_TRUE(dialog->draft().dvbtMode);
    EXPECT_FALSE(shown("stream-key"));
    EXPECT_FALSE(shown("transmit-quality"));
    EXPECT_FALSE(shown("repeater-low-latency-tx"));
    click("save");
    // Checked without waiting: the refusal is decided before anything is stored, so the click has
    // already shown it and the saving flag was never left on.
    EXPECT_EQ(errorLine(), "Connect to the selected DVB board before saving.");
    EXPECT_FALSE(dialog->draft().saving);

    choose("radio-source", "DUV Ivovu (RTL-SDR on this PC or rtl_tcp)");
    EXPECT_EQ(dialog->boardPanel()->state().rxSource, DvbRxSource::rtlSdr);
    // Only the upper bound is checked, because the panel's starting bandwidth isn't set here and
    // may already be lower.
    EXPECT_LE(dialog->boardPanel()->state().rxBandwidthMhz, 2.0);
    click("save");
    // Receiving through RTL on this PC doesn't remove the need for a board in DVB mode.
    EXPECT_EQ(errorLine(), "Connect to the selected DVB board before saving.");

    choose("radio-source", "DUV Ivovu (board on the network)");
    EXPECT_EQ(dialog->boardPanel()->state().rxSource, DvbRxSource::automatic);
    choose("radio-source", "TELVOR repeater (HLS)");
    EXPECT_FALSE(dialog->draft().dvbtMode);
    EXPECT_TRUE(shown("stream-key"));
    EXPECT_TRUE(shown("transmit-quality"));
    EXPECT_EQ(errorLine(), "Connect to the selected DVB board before saving.");  // kept until replaced
    click("save");
    expectClosed();
    EXPECT_FALSE(shared.dvbtMode);
}

TEST_F(SettingsDialogTest, MorseSpeedStopsAtTenAndForty) {
    // Each half starts one below or above its limit, so a single press reaches it: 11 becomes 10
    // and 39 becomes 40. The button for that direction is then disabled.
    shared.wpm = 11;
    open();
    click("morse-speed-minus");
    EXPECT_EQ(named<QLabel>("morse-speed")->text(), "10 WPM");
    EXPECT_FALSE(named<QToolButton>("morse-speed-minus")->isEnabled());
    // Destroys the dialog without saving. The draft is made when a dialog opens, so the new speed
    // set below needs a new dialog to be seen.
    dialog.reset();
    shared.wpm = 39;
    open();
    click("morse-speed-plus");
    EXPECT_EQ(named<QLabel>("morse-speed")->text(), "40 WPM");
    EXPECT_FALSE(named<QToolButton>("morse-speed-plus")->isEnabled());
    EXPECT_TRUE(named<QToolButton>("morse-speed-minus")->isEnabled());
}

TEST_F(SettingsDialogTest, HelpDescribesTheDraftAndTheRunningVersion) {
    open();
    click("morse-speed-minus");
    // The quality is changed but not saved, so the 1920×1080 in the help text below can only come
    // from the draft.
    choose("transmit-quality", QString::fromStdString(repeaterQualityLabel(Quality::high, DvbEncoder::software)));
    click("help");
    // The help dialog doesn't exist until it opens, so the pointer is tested before its
    // visibility.
    ASSERT_TRUE(waitUntil([this] { return dialog->helpDialog() && dialog->helpDialog()->isVisible(); }));
    QDialog* help = dialog->helpDialog();
    EXPECT_EQ(help->windowTitle(), "Using TELVOR");
    const QString text = findNamed<QPlainTextEdit>(help, "help-text")->toPlainText();
    EXPECT_TRUE(text.contains("Current quality: 1920×1080 at 30 fps / 2500 Kbps.\nH.264 legacy x264 profile selection"))
        << text.toStdString();
    // Built from the build's own version constants, so a new release needs no change here.
    const QString version = QStringLiteral("v%1 (%2)").arg(TELVOR_VERSION, TELVOR_BUILD_NUMBER);
    EXPECT_TRUE(text.endsWith("Never share a key. " + version)) << text.toStdString();
    saveScreenshot(help, "settings-dialog-help");
    QTest::mouseClick(findNamed<QPushButton>(help, "help-close"), Qt::LeftButton);
    // Closing has to reset helpDialog() to null; a dialog that was merely hidden would fail this.
    EXPECT_TRUE(waitUntil([this] { return !dialog->helpDialog(); }));
}

// Each encoder group adds three qualities. Software alone gives 3 entries, software with the
// chosen AMF group 6, and all three groups 9. A chosen encoder keeps its group even when its probe
// finds nothing, so the menu can still show the current setting, with a hint beneath it.
TEST_F(SettingsDialogTest, QualityMenuOffersHardwareGroupsOnlyWhenFoundOrChosen) {
    shared.repeaterEncoder = DvbEncoder::amf;
    open();
    auto* quality = named<QComboBox>("transmit-quality");
    // Software and the chosen AMF group; no NVENC without a positive probe.
    EXPECT_EQ(quality->count(), 6);
    EXPECT_EQ(quality->currentText().toStdString(), repeaterQualityLabel(Quality::medium, DvbEncoder::amf));
    EXPECT_TRUE(shown("transmit-quality-hint"));
    EXPECT_EQ(named<QLabel>("transmit-quality-hint")->text(), "Selected hardware encoder was not detected");
    choose("transmit-quality", QString::fromStdString(repeaterQualityLabel(Quality::low, DvbEncoder::software)));
    EXPECT_FALSE(shown("transmit-quality-hint"));
    EXPECT_EQ(dialog->draft().repeaterEncoder, DvbEncoder::software);
    EXPECT_EQ(dialog->draft().quality, Quality::low);
    // The AMF group stays only while chosen.
    EXPECT_EQ(quality->count(), 3);
    dialog.reset();

    // The scripted probe answers have to be in place before the dialog opens.
    nvenc = true;
    amf = true;
    shared.repeaterEncoder = DvbEncoder::nvenc;
    open();
    // The probes answer after the dialog is already up, so counting the entries straight away
    // could miss the hardware groups.
    EXPECT_TRUE(waitUntil(
        [this] { return dialog->boardPanel()->state().nvencAvailable && dialog->boardPanel()->state().amfAvailable; }));
    EXPECT_EQ(named<QComboBox>("transmit-quality")->count(), 9);
    EXPECT_FALSE(shown("transmit-quality-hint"));
}

TEST_F(SettingsDialogTest, SecretFieldHidesTheKeyUntilTheEyeIsPressed) {
    shared.streamKey = "abc";
    open();
    auto* key = named<QLineEdit>("stream-key");
    auto* eye = named<QToolButton>("stream-key-visibility");
    // The eye reads what a press does, beside its glyph: the width holds the word as well as the icon.
    const auto showsWord = [eye](const QString& word) {
        return eye->text() == word && eye->toolButtonStyle() == Qt::ToolButtonTextBesideIcon &&
               eye->width() > eye->iconSize().width() + eye->fontMetrics().horizontalAdvance(word);
    };
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_EQ(eye->toolTip(), "Show stream key");
    EXPECT_TRUE(showsWord("Show"));
    click("stream-key-visibility");
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye->toolTip(), "Hide stream key");
    // The echo mode and tooltip change with the click, but the button gets its new width only when
    // the layout runs again, so this check waits.
    EXPECT_TRUE(waitUntil([&] { return showsWord("Hide"); }));
    // Revealing changes how the key is displayed, never its text.
    EXPECT_EQ(key->text(), "abc");
}

TEST_F(SettingsDialogTest, DiagnosticsFailureIsLoggedAndShown) {
    // Makes the scripted collection fail with a typed error, so the two wordings can be told
    // apart: the dialog shows "disk full" alone, while the log puts "StateError:" before it.
    collectFailure = std::make_exception_ptr(StateError("disk full"));
    open();
    click("send-diagnostics");
    ASSERT_TRUE(waitUntil([this] { return !errorLine().isEmpty(); }));
    // The operator reads the failure's text; the log keeps its type too.
    EXPECT_EQ(errorLine(), "Could not collect diagnostics: disk full");
    // The button has to return to its idle text and be enabled again, so that the operator can
    // retry.
    EXPECT_EQ(named<QPushButton>("send-diagnostics")->text(), "Send diagnostics");
    EXPECT_TRUE(named<QPushButton>("send-diagnostics")->isEnabled());
    const auto entries = AppErrorLog::entries();
    ASSERT_FALSE(entries.empty());
    // The failure is expected in the newest entry. Searching within it allows for other text
    // around the message.
    EXPECT_NE(entries.back().find("Diagnostics failed: StateError: disk full"), std::string::npos);
}

TEST_F(SettingsDialogTest, DiagnosticsAreReviewedInTheConsentDialog) {
    open();
    click("send-diagnostics");
    QWidget* review = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        review = QApplication::activeModalWidget();
        // The settings dialog is itself modal and is reported until the consent dialog opens, so a
        // non-null result isn't enough.
        return review && review != dialog.get();
    }));
    EXPECT_EQ(review->objectName(), "diagnostics-dialog");
    // The busy text covers the collecting only, so the button is already idle while the consent
    // dialog is open.
    EXPECT_EQ(named<QPushButton>("send-diagnostics")->text(), "Send diagnostics");
    QTest::mouseClick(findNamed<QPushButton>(review, "diagnostics-cancel"), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeModalWidget() == dialog.get(); }));
    // Declining to send is a choice, not a failure, so no error may appear.
    EXPECT_TRUE(errorLine().isEmpty());
}

// DVB mode hides the stream key, yet sending a photo needs one. The photo dialog's button
// therefore has to close it, reveal the field in the settings dialog and move the focus there.
TEST_F(SettingsDialogTest, PhotoDialogAskingForTheKeyRevealsItInDvbMode) {
    shared.dvbtMode = true;
    shared.callsign = "dl1abc";
    auto ops = operations();
    QString initialCallsign;
    // Reports that no key is held, which makes the photo dialog offer its button for entering one.
    ops.photoActions.hasStreamKey = []() -> QCoro::Task<bool> { co_return false; };
    open(ops);
    EXPECT_FALSE(shown("stream-key"));
    typeInto("callsign", " dl1abc/p ");
    click("upload-photo");
    QWidget* photo = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        photo = QApplication::activeModalWidget();
        return photo && photo->objectName() == "photo-dialog" &&
               findNamed<QWidget>(photo, "photo-open-stream-key")->isVisible();
    }));
    // The photo dialog gets the callsign typed in the draft, trimmed and upper-cased, and not the
    // shared "dl1abc".
    EXPECT_EQ(findNamed<QLineEdit>(photo, "photo-callsign")->text(), "DL1ABC/P");
    QTest::mouseClick(findNamed<QPushButton>(photo, "photo-open-stream-key"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([this] { return shown("stream-key"); }));
    // Asks the dialog which child holds its focus, which works even when the test window isn't the
    // active one.
    EXPECT_TRUE(waitUntil([this] { return dialog->focusWidget() == named<QLineEdit>("stream-key"); }));
    saveScreenshot(dialog.get(), "settings-dialog-dvb-key-revealed");
    // Going to the repeater and back runs the mode's show and hide rules again, which would hide
    // the field if the reveal weren't remembered.
    choose("radio-source", "TELVOR repeater (HLS)");
    choose("radio-source", "DUV Ivovu (board on the network)");
    EXPECT_TRUE(shown("stream-key"));  // stays until the dialog closes
}

}  // namespace
