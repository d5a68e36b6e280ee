// The dialog's device rows, callsign style and spectrum sections, driven as a person would; screenshots of each.
#include "settings_dialog_fixture.h"

#include "settings_dialog/spectrum_settings_section.h"
#include "widgets/collapsible_tile.h"
#include "widgets/range_slider.h"
#include "widgets/segmented_choice.h"

#include <QPushButton>
#include <QSlider>
#include <QToolButton>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// Settings rows are operated through their widgets, looked up by object name, and the outcome is
// read in up to three places: the dialog's draft, which follows a change at once, the shared
// settings, which follow at save, and the stored preferences. A test first puts devices, stored
// settings and gates into the fixture and then opens the dialog, since what the rows show at the
// start comes from them. A gate holds a scan or a save in flight until it is resolved, so that the
// state in between can be checked. The last two tests open no dialog and check the spectrum
// preview's texts, rectangles and painted pixels directly.
class DeviceRows : public SettingsDialogTest {};

// The gate keeps the first scan running while the searching state is checked, then lets it finish.
// With no camera stored, that scan selects the first one found; the second half shows that a
// rescan leaves a choice made by hand alone.
TEST_F(DeviceRows, TheFirstScanPreselectsACameraOnlyWhenNoneIsChosen) {
    scanGate = newGate();
    open(operations());
    auto* camera = named<QComboBox>("camera");
    EXPECT_EQ(camera->currentIndex(), -1);
    EXPECT_EQ(camera->placeholderText(), "Searching for devices...");
    EXPECT_FALSE(named<QPushButton>("refresh-devices")->isEnabled());
    scanGate->resolve();
    ASSERT_TRUE(waitUntil([this] { return !dialog->draft().scanningDevices; }));
    // Looked up again, so that the checks do not depend on the combo box having survived the scan.
    camera = named<QComboBox>("camera");
    EXPECT_EQ(camera->currentText(), "Camera A");
    // The number in the key goes from 1 here to 2 after the second scan, and its last part is the
    // id of the selected device.
    EXPECT_EQ(camera->property("identityKey").toString(), "Camera-1-cam-a");
    EXPECT_EQ(named<QComboBox>("microphone")->currentIndex(), -1);  // never chosen automatically
    // Microphones were found, none is chosen yet: the hint asks for one rather than saying there is none.
    EXPECT_EQ(named<QComboBox>("microphone")->placeholderText(), "Select a microphone");
    saveScreenshot(named("device-controls"), "settings-devices");

    choose("camera", "Camera B");
    scanGate.reset();
    // Camera C now comes first and Camera A is gone, so a rescan that preselected the first entry
    // again would end with cam-c.
    devices.video = {{"cam-c", "Camera C"}, {"cam-b", "Camera B"}};
    click("refresh-devices");
    // Both conditions are needed: the flag alone can still be false from the first scan, and the
    // count alone does not say that the draft has taken in the result.
    ASSERT_TRUE(waitUntil([this] { return scans == 2 && !dialog->draft().scanningDevices; }));
    EXPECT_EQ(dialog->draft().camera, "cam-b");  // a later scan keeps the chosen camera
    EXPECT_EQ(named<QComboBox>("camera")->count(), 2);
    EXPECT_EQ(named<QComboBox>("camera")->property("identityKey").toString(), "Camera-2-cam-b");
}

// A fresh profile's first press opens the dialog for its callsign: it takes the sound server's default input as
// the microphone, marks each field the transmission still needs until it is filled, and the save stores them.
TEST_F(DeviceRows, OpenedForATransmissionItTakesTheServersMicrophoneAndMarksWhatIsStillNeeded) {
    devices.defaultAudio = "mic-b";
    markNeeded = true;
    open();
    EXPECT_EQ(named<QComboBox>("microphone")->currentText(), "Mic B");
    // The default input has already filled the microphone, so only the two text fields still carry
    // a mark.
    EXPECT_FALSE(shown("microphone-needed-row"));
    EXPECT_TRUE(shown("callsign-needed-row"));
    EXPECT_EQ(named<QLabel>("callsign-needed")->text(), "Needed to transmit.");
    EXPECT_TRUE(shown("stream-key-needed-row"));
    // The keyboard starts in the first of them.
    EXPECT_TRUE(waitUntil([this] { return named<QLineEdit>("callsign")->hasFocus(); }));
    saveScreenshot(dialog.get(), "settings-dialog-needed-for-transmission");

    // Each field clears only its own mark: with the callsign typed, the stream key's row must
    // still be there.
    typeInto("callsign", "dl1fh");
    EXPECT_FALSE(shown("callsign-needed-row"));
    EXPECT_TRUE(shown("stream-key-needed-row"));
    typeInto("stream-key", "first-key");
    EXPECT_FALSE(shown("stream-key-needed-row"));
    click("save");
    expectClosed();
    EXPECT_EQ(shared.audioDevice, "mic-b");
    EXPECT_EQ(storedPrefs().value("audioDevice", "?"), "mic-b");
}

// The microphone row says when there is none to choose, and, for a transmission, when one is still to be chosen;
// opened from the gear, a missing callsign or key is not marked.
TEST_F(DeviceRows, TheMicrophoneRowSaysWhatIsMissing) {
    struct Case {
        const char* name;
        bool forTransmission;
        std::vector<CaptureDevice> microphones;
        const char* expected;  // "" for no line
    };
    // The second case settles which text wins: with no microphone at all, the row says so even for
    // a transmission, because there is nothing to choose. "Needed to transmit." appears only when
    // there is a device to pick, and the last case shows no line because nothing is being
    // transmitted.
    for (const Case& c : {
             Case{"none found", false, {}, "No microphone or sound server was found."},
             Case{"none found, for a transmission", true, {}, "No microphone or sound server was found."},
             Case{"none chosen, for a transmission", true, {{"mic-a", "Mic A"}}, "Needed to transmit."},
             Case{"none chosen", false, {{"mic-a", "Mic A"}}, ""},
         }) {
        SCOPED_TRACE(c.name);
        devices.audio = c.microphones;
        markNeeded = c.forTransmission;
        open();
        // The first character decides: for "" it is the terminating zero, so the row must be
        // hidden and its text is not compared.
        EXPECT_EQ(shown("microphone-needed-row"), *c.expected != 0);
        if (*c.expected) {
            EXPECT_EQ(named<QLabel>("microphone-needed")->text(), c.expected);
        }
        EXPECT_EQ(shown("callsign-needed-row"), c.forTransmission);
        // Closes this case's dialog before the next pass changes the devices and opens a new one,
        // so the lookups by name cannot find widgets of the previous case.
        dialog.reset();
    }
}

// Neither stored id is among the devices found, so no readable name is known and the row shows the
// id itself with the suffix. The camera list has three entries: the two found and the missing one.
// Saving must write the plain ids back without the suffix, or the device would not be recognised
// when it is plugged in again.
TEST_F(DeviceRows, AStoredDeviceThatIsNotPluggedInStaysSelectedAsNotConnected) {
    shared.videoDevice = "cam-gone";
    shared.audioDevice = "mic-gone";
    open();
    auto* camera = named<QComboBox>("camera");
    EXPECT_EQ(camera->currentText(), "cam-gone (not connected)");
    EXPECT_EQ(camera->count(), 3);
    EXPECT_EQ(named<QComboBox>("microphone")->currentText(), "mic-gone (not connected)");
    click("save");
    expectClosed();
    EXPECT_EQ(shared.videoDevice, "cam-gone");
    EXPECT_EQ(shared.audioDevice, "mic-gone");
}

TEST_F(DeviceRows, NoCameraFoundSavesAnEmptyCamera) {
    // Empties both lists before the dialog opens, so the preselection of a first camera has
    // nothing to take.
    devices = {};
    open();
    auto* camera = named<QComboBox>("camera");
    EXPECT_EQ(camera->currentIndex(), -1);
    EXPECT_EQ(camera->placeholderText(), "No camera found");
    EXPECT_EQ(named<QComboBox>("microphone")->placeholderText(), "No microphone found");
    click("save");
    expectClosed();
    EXPECT_EQ(shared.videoDevice, "");
    // The fallback "?" tells a stored empty camera from a key that was never written; with "" as
    // the fallback both would pass.
    EXPECT_EQ(storedPrefs().value("videoDevice", "?"), "");
}

TEST_F(DeviceRows, AFailedScanSaysSoAndKeepsThePreviousLists) {
    open();
    // Set only after the dialog has opened, so the first scan succeeds and there are lists for the
    // failed one to leave in place.
    devicesFail = true;
    click("refresh-devices");
    ASSERT_TRUE(waitUntil([this] { return scans == 2 && !dialog->draft().scanningDevices; }));
    EXPECT_EQ(errorLine(), "Could not list cameras. Check FFmpeg and device permissions.");
    EXPECT_EQ(named<QComboBox>("camera")->count(), 2);
    EXPECT_EQ(named<QComboBox>("microphone")->count(), 2);
    // The button must come back after a failure too, otherwise the scan could not be tried again.
    EXPECT_TRUE(named<QPushButton>("refresh-devices")->isEnabled());
}

// Gains are kept in a map by microphone id, and the slider shows the entry of the selected one, or
// 0 dB when it has none. Moving the slider writes an entry, even at 0.0; the reset button erases
// it. At the end mic-a therefore keeps an entry of 0.0 while the stored -4.5 of mic-b is gone.
TEST_F(DeviceRows, EachMicrophoneHasItsOwnGainAndOnlyResetRemovesIt) {
    shared.micGainDb = {{"mic-b", -4.5}};
    open();
    auto* gain = named<QSlider>("mic-gain");
    EXPECT_FALSE(gain->isEnabled());
    EXPECT_EQ(named<QLabel>("mic-gain-label")->text(), "Mic gain +0.0 dB");

    choose("microphone", "Mic A");
    gain = named<QSlider>("mic-gain");
    ASSERT_TRUE(gain->isEnabled());
    gain->setFocus();
    // One key press is half a decibel, so two take the gain from 0.0 to +1.0.
    QTest::keyClick(gain, Qt::Key_Right);
    QTest::keyClick(gain, Qt::Key_Right);
    EXPECT_EQ(named<QLabel>("mic-gain-label")->text(), "Mic gain +1.0 dB");
    EXPECT_EQ(gain->toolTip(), "+1.0 dB");
    EXPECT_TRUE(named<QToolButton>("mic-gain-reset")->isEnabled());

    choose("microphone", "Mic B");
    EXPECT_EQ(named<QLabel>("mic-gain-label")->text(), "Mic gain -4.5 dB");
    // Switching to another microphone must not lose the gain set for the first one, although the
    // slider now shows -4.5.
    EXPECT_EQ(dialog->draft().gains.at("mic-a"), 1.0);

    choose("microphone", "Mic A");
    gain->setFocus();
    QTest::keyClick(gain, Qt::Key_Left);
    QTest::keyClick(gain, Qt::Key_Left);
    EXPECT_EQ(dialog->draft().gains.at("mic-a"), 0.0);  // back to 0 is still an entry
    // The button follows the value, not the entry: mic-a still has one in the map, but at 0.0
    // there is nothing to reset.
    EXPECT_FALSE(named<QToolButton>("mic-gain-reset")->isEnabled());

    choose("microphone", "Mic B");
    click("mic-gain-reset");
    EXPECT_EQ(dialog->draft().gains.count("mic-b"), 0u);
    EXPECT_EQ(named<QLabel>("mic-gain-label")->text(), "Mic gain +0.0 dB");
    click("save");
    expectClosed();
    EXPECT_EQ(shared.micGainDb, (std::map<std::string, double>{{"mic-a", 0.0}}));
    EXPECT_EQ(shared.audioDevice, "mic-b");
}

TEST_F(DeviceRows, TheVolumeIsPreviewedAtOnceAndCancelKeepsTheStoredOne) {
    open();
    auto* volume = named<QSlider>("speaker-volume");
    EXPECT_EQ(named<QLabel>("speaker-volume-label")->text(), "Speaker volume 100%");
    EXPECT_FALSE(named<QToolButton>("speaker-volume-reset")->isEnabled());
    volume->setFocus();
    QTest::keyClick(volume, Qt::Key_Left);
    QTest::keyClick(volume, Qt::Key_Left);
    EXPECT_EQ(named<QLabel>("speaker-volume-label")->text(), "Speaker volume 90%");
    // One press is 5 %, and each step is passed to the preview as it happens: 100 to 95, then 95
    // to 90.
    EXPECT_EQ(previewed, (std::vector<double>{95, 90}));
    click("speaker-volume-reset");
    EXPECT_EQ(previewed.back(), 100);
    volume->setFocus();
    // Leaves an unsaved volume of 95 behind, so that cancelling has a change to discard.
    QTest::keyClick(volume, Qt::Key_Left);
    click("cancel");
    expectClosed();
    EXPECT_EQ(shared.speakerVolume, 100.0);
    // Cancelling writes nothing at all: a profile without a preferences file still has none
    // afterwards.
    EXPECT_FALSE(QFile::exists(prefsPath));
}

TEST_F(DeviceRows, TheSpeakerListArrivesFromTheStationAndAMissingOneIsListedLast) {
    shared.speakerDevice = "USB headset";
    open();
    // The speakers come in separately from the opening of the dialog, so the test waits for both
    // before it counts entries.
    ASSERT_TRUE(waitUntil([this] { return dialog->draft().speakers.size() == 2; }));
    auto* speaker = named<QComboBox>("speaker");
    EXPECT_EQ(speaker->property("identityKey").toString(), "speaker-3");
    // Four entries: the system default, the two speakers that were reported and the stored one
    // that is missing. Once a speaker that is present has been chosen, the missing one is dropped
    // and three remain.
    ASSERT_EQ(speaker->count(), 4);
    EXPECT_EQ(speaker->itemText(0), "System default");
    EXPECT_EQ(speaker->itemText(3), "USB headset (not connected)");
    EXPECT_EQ(speaker->currentText(), "USB headset (not connected)");
    choose("speaker", "Headphones");
    EXPECT_EQ(named<QComboBox>("speaker")->count(), 3);
    choose("speaker", "System default");
    // The system default is held as an empty name, not as the text of its entry.
    EXPECT_EQ(dialog->draft().speaker, "");
    choose("speaker", "Headphones");
    click("save");
    expectClosed();
    EXPECT_EQ(shared.speakerDevice, "Headphones");
}

class CallsignStyleRows : public SettingsDialogTest {};

TEST_F(CallsignStyleRows, ShowsTheStyleAndChoicesChangeOnlyTheDraftUntilSave) {
    open();
    EXPECT_EQ(named<QComboBox>("callsignCorner")->currentText(), "Bottom left");
    EXPECT_EQ(named<QComboBox>("callsignSize")->currentText(), "Medium");
    EXPECT_EQ(named<QComboBox>("callsignColor")->currentText(), "White");
    EXPECT_EQ(named<QComboBox>("callsignColor")->count(), 6);
    saveScreenshot(named("callsign-style"), "settings-callsign-style");
    choose("callsignCorner", "Top right");
    choose("callsignSize", "Extra large");
    choose("callsignColor", "Orange");
    // Compared with a default style while three choices are already in the draft: anything that
    // wrote through to the shared settings before the save would show here.
    EXPECT_EQ(shared.callsignStyle, CallsignStyle());
    click("save");
    expectClosed();
    EXPECT_EQ(shared.callsignStyle,
              CallsignStyle(CallsignCorner::topRight, CallsignSize::extraLarge, CallsignColor::orange));
    // Compared as text, so the order of the keys and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(storedPrefs().value("callsignStyle", ""),
              R"({"corner":"topRight","size":"extraLarge","color":"orange"})");
}

// The gate holds the save after the click, and the controls are checked in that gap. The device
// and spectrum rows are included because the lock covers the other sections as well; resolving the
// gate lets the save finish and the dialog close.
TEST_F(CallsignStyleRows, TheDropdownsAreDisabledWhileSaving) {
    saveGate = newGate();
    open();
    click("save");
    EXPECT_FALSE(named<QComboBox>("callsignCorner")->isEnabled());
    EXPECT_FALSE(named<QComboBox>("callsignSize")->isEnabled());
    EXPECT_FALSE(named<QComboBox>("callsignColor")->isEnabled());
    EXPECT_FALSE(named<QPushButton>("refresh-devices")->isEnabled());
    EXPECT_FALSE(named<QComboBox>("camera")->isEnabled());
    EXPECT_FALSE(named<QWidget>("spectrum-enabled")->isEnabled());
    saveGate->resolve();
    expectClosed();
}

class SpectrumRows : public SettingsDialogTest {
protected:
    // Clicks the header only when the tile is folded, since a click on an open one would fold it.
    // A failed ASSERT_TRUE returns from this helper only, and the calling test goes on.
    void expand() {
        auto* tile = named<CollapsibleTile>("spectrum-settings");
        if (!tile->isExpanded()) click("spectrum-settings-header");
        ASSERT_TRUE(tile->isExpanded());
    }
    QString subtitle() { return named<QLabel>("spectrum-settings-subtitle")->text(); }
};

TEST_F(SpectrumRows, TheMainSwitchEnablesTheControlsAndTheSubtitleFollows) {
    open();
    auto* tile = named<CollapsibleTile>("spectrum-settings");
    EXPECT_FALSE(tile->isExpanded());
    EXPECT_EQ(subtitle(), "Off");
    expand();
    // The same list is checked with the switch off and again with it on. The switch itself and the
    // reset button are left out because they stay usable while the spectrum is off.
    const std::vector<QString> controls{"spectrum-position",    "spectrum-offset-x",    "spectrum-bars",
                                        "spectrum-height",      "spectrum-bar-style-0", "spectrum-segment-height",
                                        "spectrum-mirror",      "spectrum-color-red",   "spectrum-opacity",
                                        "spectrum-frequencies", "spectrum-scale-1",     "spectrum-sensitivity",
                                        "spectrum-smoothing"};
    for (const QString& name : controls) EXPECT_FALSE(named(name)->isEnabled()) << name.toStdString();
    EXPECT_TRUE(named(QStringLiteral("spectrum-enabled"))->isEnabled());
    EXPECT_TRUE(named(QStringLiteral("spectrum-reset"))->isEnabled());
    // Lets pending layout work finish, so that the preview has its final size when it is grabbed.
    QApplication::processEvents();
    auto* preview = named<SpectrumPreview>("spectrum-preview");
    const QImage off = preview->grab().toImage();
    // The picture box is 16:9 and no taller than the widget: a width of 320 gives 180, or less if
    // the widget is lower. The pixel is then taken 10 above the bottom of that box.
    const int boxHeight = std::min(off.height(), off.width() * 9 / 16);
    EXPECT_EQ(off.pixelColor(off.width() / 2, boxHeight - 10), QColor::fromRgba(0xFF09131D));

    click("spectrum-enabled");
    EXPECT_EQ(subtitle(), "On: 24 bars, top left");
    for (const QString& name : controls) EXPECT_TRUE(named(name)->isEnabled()) << name.toStdString();
    saveScreenshot(named("spectrum-settings"), "settings-spectrum");

    choose("spectrum-position", "Bottom right");
    EXPECT_EQ(subtitle(), "On: 24 bars, bottom right");
    auto* bars = named<QSlider>("spectrum-bars");
    bars->setFocus();
    QTest::keyClick(bars, Qt::Key_Right);
    EXPECT_EQ(named<QLabel>("spectrum-bars-label")->text(), "Bars 25");
    EXPECT_EQ(subtitle(), "On: 25 bars, bottom right");
    click("spectrum-bar-style-0");
    EXPECT_FALSE(dialog->draft().spectrum.segmented);
    // Height and gap of the segments mean nothing for solid bars, so both are disabled although
    // the main switch is on.
    EXPECT_FALSE(named(QStringLiteral("spectrum-segment-height"))->isEnabled());
    EXPECT_FALSE(named(QStringLiteral("spectrum-segment-gap"))->isEnabled());
    click("spectrum-mirror");
    click("spectrum-color-cyan");
    click("spectrum-scale-1");
    auto* height = named<QSlider>("spectrum-height");
    height->setFocus();
    QTest::keyClick(height, Qt::Key_Right);
    EXPECT_EQ(named<QLabel>("spectrum-height-label")->text(), "Height 81 px");
    EXPECT_EQ(shared.spectrum, SpectrumSettings());  // nothing shared before Save
    click("save");
    expectClosed();
    // Starts from the defaults and sets only what was operated above, so a control that also
    // changed some other field would make the comparison fail. The settings are saved in their
    // normalised form, hence normalized() on this side.
    SpectrumSettings expected;
    expected.enabled = true;
    expected.corner = SpectrumCorner::bottomRight;
    expected.bars = 25;
    expected.segmented = false;
    expected.mirror = true;
    expected.color = 0xFF40C4FF;
    expected.logScale = false;
    expected.height = 81;
    EXPECT_EQ(shared.spectrum, expected.normalized());
    EXPECT_EQ(storedPrefs().value("spectrum", ""), expected.normalized().encode());
}

// Reset restores the defaults but leaves the main switch as it was. It is tried first with the
// switch off and several stored values changed, then with the switch on and the opacity moved.
TEST_F(SpectrumRows, ResetWhileOffKeepsItOffAndRestoresEveryOtherDefault) {
    shared.spectrum.bars = 40;
    shared.spectrum.corner = SpectrumCorner::bottomLeft;
    shared.spectrum.color = 0x80FF5252;
    shared.spectrum.minHz = 100;
    open();
    expand();
    // A red whose alpha byte is 0x80 selects the red swatch and shows 50 %.
    EXPECT_TRUE(named<QPushButton>("spectrum-color-red")->isChecked());
    EXPECT_FALSE(named<QPushButton>("spectrum-color-white")->isChecked());
    // The alpha byte 0x80 is 128, and 128 / 255 = 50.2 %, shown without decimals.
    EXPECT_EQ(named<QLabel>("spectrum-opacity-label")->text(), "Opacity 50%");
    click("spectrum-reset");
    SpectrumSettings defaults;
    EXPECT_EQ(dialog->draft().spectrum, defaults);
    EXPECT_EQ(subtitle(), "Off");

    click("spectrum-enabled");
    shared.spectrum = dialog->draft().spectrum;
    auto* opacity = named<QSlider>("spectrum-opacity");
    opacity->setFocus();
    QTest::keyClick(opacity, Qt::Key_Left);
    EXPECT_EQ(dialog->draft().spectrum.color, 0xF2FFFFFF);  // round(0.95 * 255) = 242
    click("spectrum-reset");
    defaults.enabled = true;
    EXPECT_EQ(dialog->draft().spectrum, defaults);
}

TEST_F(SpectrumRows, FrequencyHandlesCloserThanTenHertzChangeNothing) {
    shared.spectrum.enabled = true;
    shared.spectrum.minHz = 20;
    shared.spectrum.maxHz = 28;  // normalised to 30
    open();
    expand();
    auto* range = named<RangeSlider>("spectrum-frequencies");
    EXPECT_EQ(named<QLabel>("spectrum-frequencies-label")->text(), "Frequencies 20 Hz - 30 Hz");
    // 30 Hz lies log10(30 / 20) / 0.05 = 3.5 steps above 20 Hz and its handle sits on step 4, so
    // the pull below goes from step 4 to step 0.
    const int start = range->start();
    const int end = range->end();
    // Pull the end handle onto the start handle: 20 Hz to 20 Hz is refused and the handles go back.
    const int y = range->height() / 2;
    const int x = static_cast<int>(RangeSlider::handleX(end, range->divisions(), range->width()));
    // Pressed one pixel to the right of the end handle's centre, on the side away from the start
    // handle, so that the end handle is the one taken.
    QTest::mousePress(range, Qt::LeftButton, {}, QPoint(x + 1, y));
    QTest::mouseMove(range,
                     QPoint(static_cast<int>(RangeSlider::handleX(start, range->divisions(), range->width())), y));
    QTest::mouseRelease(range, Qt::LeftButton);
    EXPECT_EQ(dialog->draft().spectrum.minHz, 20);
    // The value itself is kept, not recomputed from the handle: step 4 on its own would give
    // 10^(log10(20) + 4 * 0.05) = 32 Hz.
    EXPECT_EQ(dialog->draft().spectrum.maxHz, 30);
    EXPECT_EQ(range->start(), start);
    EXPECT_EQ(range->end(), end);

    // The keyboard moves the end handle a step (0.05 decade) at a time: from 30 Hz (step 4) twenty steps
    // on it sits at 10^(log10(20) + 24 * 0.05) = 317 Hz.
    range->setFocus();
    QTest::keyClick(range, Qt::Key_End);
    for (int i = 0; i < 20; ++i) QTest::keyClick(range, Qt::Key_Right);
    EXPECT_EQ(dialog->draft().spectrum.maxHz, 317);
    EXPECT_EQ(named<QLabel>("spectrum-frequencies-label")->text(), "Frequencies 20 Hz - 317 Hz");
    // The start handle cannot be pulled past the end handle.
    QTest::keyClick(range, Qt::Key_Home);
    // Forty steps from step 0 would take the start handle well past the end handle on step 24. It
    // has to stop early enough to leave at least 10 Hz between the two.
    for (int i = 0; i < 40; ++i) QTest::keyClick(range, Qt::Key_Right);
    EXPECT_LE(range->start(), range->end());
    EXPECT_GE(dialog->draft().spectrum.maxHz - dialog->draft().spectrum.minHz, 10);
}

// The widest range text fits its 150 px label on two lines instead of being cut at the label's edge.
TEST_F(SpectrumRows, TheFrequencyTextIsShownWhole) {
    shared.spectrum.enabled = true;
    shared.spectrum.minHz = 50;
    shared.spectrum.maxHz = 8000;
    open();
    expand();
    auto* label = named<QLabel>("spectrum-frequencies-label");
    ASSERT_EQ(label->text(), "Frequencies 50 Hz - 8.0 kHz");
    // The label gets its width from the layout, so pending events are handled before it is
    // measured.
    QApplication::processEvents();
    // The text is wrapped at the label's real width into a box 1000 high, far more than it needs,
    // so the result is the full height of the wrapped text and can be compared with the room the
    // label has.
    const QRect needed =
        label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 1000), Qt::TextWordWrap, label->text());
    EXPECT_LE(needed.width(), label->contentsRect().width());
    EXPECT_LE(needed.height(), label->contentsRect().height()) << "the text is cut";
    saveScreenshot(named("spectrum-frequencies-label")->parentWidget(), "settings-spectrum-frequencies");
}

TEST(SpectrumPreviewGeometry, TextsLevelsAndBlocks) {
    // Below 1000 the value is given in whole hertz, from 1000 in kilohertz with one decimal and
    // from 10000 without decimals. The form is chosen before rounding, which is why 9999 becomes
    // "10.0 kHz" and 10000 becomes "10 kHz".
    for (const auto& [hz, text] : std::vector<std::pair<int, QString>>{{50, "50 Hz"},
                                                                       {999, "999 Hz"},
                                                                       {1000, "1.0 kHz"},
                                                                       {1500, "1.5 kHz"},
                                                                       {8000, "8.0 kHz"},
                                                                       {9999, "10.0 kHz"},
                                                                       {10000, "10 kHz"},
                                                                       {12000, "12 kHz"}}) {
        EXPECT_EQ(spectrumHzText(hz), text) << hz;
    }
    // Four bars are read at d = 0, 1/3, 2/3 and 1.
    auto level = [](double d) {
        return std::clamp(0.85 * std::exp(-3 * d) + 0.45 * std::exp(-std::pow((d - 0.45) / 0.12, 2)), 0.05, 1.0);
    };
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(spectrumPreviewLevel(i, 4), level(i / 3.0)) << i;
    // With one bar the spacing 1 / (count - 1) would divide by zero; the single bar is read at d =
    // 0.
    EXPECT_DOUBLE_EQ(spectrumPreviewLevel(0, 1), level(0));

    SpectrumSettings s;
    s.enabled = true;
    s.segmented = false;
    s.bars = 4;
    s.corner = SpectrumCorner::bottomRight;
    s.offsetX = 10;
    s.offsetY = 20;
    auto rects = spectrumPreviewRects(s.normalized());
    ASSERT_EQ(rects.size(), 4u);
    // Each bar is 10 wide with a gap of 3, and the last gap is not counted: 4 * 13 - 3 = 49. In a
    // 1280 by 720 picture, with offsets measured from the right and bottom edges, the first bar
    // starts at 1280 - 49 - 10 = 1221 and the last at 1260.
    const double w = 4 * 13 - 3;
    EXPECT_DOUBLE_EQ(rects[0].left(), 1280 - w - 10);
    EXPECT_DOUBLE_EQ(rects[0].bottom(), 720 - 20);
    EXPECT_DOUBLE_EQ(rects[0].height(), level(0) * 80);
    EXPECT_DOUBLE_EQ(rects[3].left(), 1280 - 10 - 10);

    s.mirror = true;
    rects = spectrumPreviewRects(s.normalized());
    // Mirrored bars take two rectangles each, stored next to each other: the upper one ends on the
    // centre line and the lower one starts there.
    ASSERT_EQ(rects.size(), 8u);
    // Half the height each way from the block's vertical centre.
    const double centre = 720 - 20 - 40;
    EXPECT_DOUBLE_EQ(rects[0].bottom(), centre);
    EXPECT_DOUBLE_EQ(rects[1].top(), centre);
    EXPECT_DOUBLE_EQ(rects[0].height(), level(0) * 40);

    SpectrumSettings segmented;
    segmented.enabled = true;
    segmented.bars = 4;
    rects = spectrumPreviewRects(segmented.normalized());
    // Bar 0: level(0) * H with H = segments * 6 - 2; segments are 4 high with a pitch of 6.
    const double h0 = level(0) * segmented.normalized().renderedHeight();
    // Counts the segments whose middle, (i + 0.5) * 6, lies below h0 + 2; the 2 is the gap that
    // the topmost segment does not have. For a bar of 60 the limit is 62: the tenth segment has
    // its middle at 57 and counts, the eleventh at 63 does not, so ten are drawn.
    int expected = 0;
    while ((expected + 0.5) * 6 < h0 + 2) ++expected;
    int first = 0;
    // The block starts 48 from the left, so the rectangles with that left edge are the segments of
    // bar 0; those of the other bars start further right.
    for (const QRectF& r : rects) first += r.left() == 48 ? 1 : 0;
    EXPECT_EQ(first, expected);
    EXPECT_DOUBLE_EQ(rects[0].height(), 4);
    // Segments are listed from the bottom up: the first one stands on the lower edge of the block.
    EXPECT_DOUBLE_EQ(rects[0].bottom(), 48 + segmented.normalized().renderedHeight());
}

TEST(SpectrumPreviewGeometry, PaintsTheBarsWhereThePictureWouldHaveThem) {
    SpectrumSettings s;
    s.enabled = true;
    s.segmented = false;
    s.bars = 8;
    s.barWidth = 40;
    s.barGap = 20;
    s.height = 200;
    s.color = 0xFFFF5252;
    const QImage image = renderSpectrumPreview(s, QSize(640, 360));
    const auto rects = spectrumPreviewRects(s.normalized());
    for (const QRectF& r : rects) {
        const QPointF inside = r.center() / 2;  // the box is half the picture's size
        EXPECT_EQ(image.pixelColor(inside.toPoint()), QColor::fromRgba(0xFFFF5252)) << inside.x();
        // Ten picture pixels to the right of a bar is the middle of the gap of 20, and halving
        // turns it into box pixels. One pixel above the bar's foot keeps the point at a height
        // where the bars are painted, so a missing gap would show. After the last bar it lies just
        // outside the block.
        const QPointF gap((r.right() + 10) / 2, r.bottom() / 2 - 1);
        EXPECT_EQ(image.pixelColor(gap.toPoint()), QColor::fromRgba(0xFF09131D)) << gap.x();
    }
    EXPECT_EQ(image.pixelColor(600, 300), QColor::fromRgba(0xFF09131D));

    // 64 bars of 40 with a gap of 20 are wider than the picture: drawn with no gap.
    s.bars = 64;
    // With gaps the bars would need 64 * 60 - 20 = 3820 of the 1280 pixels. Only the gap is given
    // up: the bars keep their width of 40 and so stand 40 apart, although 64 * 40 = 2560 is still
    // wider than the picture.
    const auto wide = spectrumPreviewRects(s.normalized());
    EXPECT_DOUBLE_EQ(wide[1].left() - wide[0].left(), 40);
    s.enabled = false;
    const QImage off = renderSpectrumPreview(s, QSize(640, 360));
    EXPECT_EQ(off.pixelColor(100, 300), QColor::fromRgba(0xFF09131D));
}

}  // namespace
