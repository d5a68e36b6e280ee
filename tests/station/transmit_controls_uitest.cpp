// The transmit controls as the operator works them: the hold-to-talk control by pointer, Space and Enter with
// focus moved away while held (first with plain callbacks, then on a station whose board holds the arming so that
// the 399/400 ms boundary is read on the injected clock), the button's looks, the last-transmission panel's rows
// from a table of sessions with screenshots, and the channel buttons with their save and its failure.
#include "media/encoder_probes.h"
#include "station/dvb_channel_buttons.h"
#include "station/last_transmission_panel.h"
#include "station/ptt_button.h"
#include "transmit_rig.h"

#include "support/widget_helpers.h"
#include "widgets/station_theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace telvor;
using namespace telvor::testing;
using namespace std::chrono_literals;

namespace {

// Applies the theme and a fixed 10 point font once per process; the static flag turns later calls
// into no-ops. The tests and fixtures that build windows call it themselves, so each can run alone
// or in any order with the same look. It needs a live QApplication, because qApp is dereferenced.
void themed() {
    static bool done = false;
    if (done) return;
    done = true;
    applyStationTheme(*qApp);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    QApplication::setFont(font);
}

// A window with the control and a text field to move the focus to.
struct HoldWindow {
    QWidget window;
    PttButton* button = new PttButton(120);
    int presses = 0;
    int releases = 0;
    // Built in the initialiser list from `button`, so it must stay declared below it. Its two
    // callbacks only count, which lets the tests tell one release from two.
    DvbPttControl* control;
    QLineEdit* other = new QLineEdit;

    HoldWindow()
        : control(new DvbPttControl(
              button, [this] { ++presses; }, [this] { ++releases; })) {
        themed();
        // Qt then delivers pointer events over the button to what lies beneath it, so that a press
        // is taken as a hold and not as the button's own click.
        button->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(control);
        layout->addWidget(other);
        window.resize(240, 260);
        window.show();
        // Exposure, activation and focus have to come in this order: only a control that really
        // holds the focus can lose it, and the focus part of the hold tests depends on that loss.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        control->setFocus();
    }
    QPoint centre() const { return control->rect().center(); }
};

struct InputCase {
    const char* name;
    // The two Enter kinds are separate because Qt reports them as different keys: Key_Return for
    // the main one, Key_Enter for the keypad's.
    enum Kind { pointer, space, enter, keypadEnter } kind;
};

class HoldInput : public ::testing::TestWithParam<InputCase> {};

// QTest hands the event to the control itself, wherever the real pointer or the focus is. That is
// why a release can still be sent to the control after the focus has moved to the text field.
void pressWith(HoldWindow& w, InputCase::Kind kind) {
    switch (kind) {
        case InputCase::pointer: QTest::mousePress(w.control, Qt::LeftButton, {}, w.centre()); break;
        case InputCase::space: QTest::keyPress(w.control, Qt::Key_Space); break;
        case InputCase::enter: QTest::keyPress(w.control, Qt::Key_Return); break;
        case InputCase::keypadEnter: QTest::keyPress(w.control, Qt::Key_Enter, Qt::KeypadModifier); break;
    }
}

// Has to mirror pressWith case by case, with the same key and modifier, as a release of another
// input is expected to be ignored while one is held.
void releaseWith(HoldWindow& w, InputCase::Kind kind) {
    switch (kind) {
        case InputCase::pointer: QTest::mouseRelease(w.control, Qt::LeftButton, {}, w.centre()); break;
        case InputCase::space: QTest::keyRelease(w.control, Qt::Key_Space); break;
        case InputCase::enter: QTest::keyRelease(w.control, Qt::Key_Return); break;
        case InputCase::keypadEnter: QTest::keyRelease(w.control, Qt::Key_Enter, Qt::KeypadModifier); break;
    }
}

TEST_P(HoldInput, PressesOnceReleasesOnceIgnoresRepeatsAndReleasesWhenTheFocusMovesAway) {
    const InputCase::Kind kind = GetParam().kind;
    HoldWindow w;
    pressWith(w, kind);
    EXPECT_EQ(w.presses, 1);
    // A second input while one is active does nothing, nor does its release.
    const InputCase::Kind second = kind == InputCase::pointer ? InputCase::space : InputCase::pointer;
    // The second input is of the other sort: Space against a held pointer, the pointer against a
    // held key. Both counts must stay at 1 and 0 afterwards, so its release must not end the first
    // hold.
    pressWith(w, second);
    releaseWith(w, second);
    // Key repeats are swallowed.
    if (kind != InputCase::pointer) {
        // Built by hand because QTest::keyPress sends no auto-repeat; the last argument sets that
        // flag. The keypad case also gets a Key_Return repeat here, so a held keypad Enter is
        // tested against the main key repeating.
        QKeyEvent repeat(QEvent::KeyPress, kind == InputCase::space ? Qt::Key_Space : Qt::Key_Return, {}, {}, true);
        QApplication::sendEvent(w.control, &repeat);
    }
    EXPECT_EQ(w.presses, 1);
    EXPECT_EQ(w.releases, 0);
    releaseWith(w, kind);
    EXPECT_EQ(w.releases, 1);
    releaseWith(w, kind);  // a release without a press is nothing
    EXPECT_EQ(w.releases, 1);

    // Held again, then the focus goes to another field.
    pressWith(w, kind);
    EXPECT_EQ(w.presses, 2);
    w.other->setFocus();
    // Waited for rather than checked at once, since the focus change may be handled on a later
    // turn of the event loop. The late release that follows must leave the count at 2, or one hold
    // would end twice.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.releases == 2; }, 2000));
    releaseWith(w, kind);
    EXPECT_EQ(w.releases, 2);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HoldInput,
                         ::testing::Values(InputCase{"Pointer", InputCase::pointer},
                                           InputCase{"Space", InputCase::space}, InputCase{"Enter", InputCase::enter},
                                           InputCase{"KeypadEnter", InputCase::keypadEnter}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HoldControl, IsInertWhileDisabledLetsOtherKeysPassAndReleasesWhenDisposed) {
    HoldWindow w;
    // Both kinds of input are tried in full while disabled, press and release, so neither count
    // may move from 0.
    w.control->setControlEnabled(false);
    QTest::mousePress(w.control, Qt::LeftButton, {}, w.centre());
    QTest::keyPress(w.control, Qt::Key_Space);
    EXPECT_EQ(w.presses, 0);
    QTest::mouseRelease(w.control, Qt::LeftButton, {}, w.centre());
    QTest::keyRelease(w.control, Qt::Key_Space);
    EXPECT_EQ(w.releases, 0);

    // Released while disabled: a held control must always be able to let go.
    w.control->setControlEnabled(true);
    QTest::keyPress(w.control, Qt::Key_Space);
    w.control->setControlEnabled(false);
    QTest::keyRelease(w.control, Qt::Key_Space);
    EXPECT_EQ(w.releases, 1);

    // A QKeyEvent starts out accepted, so finding it unaccepted means that it was explicitly
    // ignored on its way. Qt offers an ignored key to the parent widgets, which is how shortcuts
    // outside the control keep working.
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, {}, QStringLiteral("a"));
    QApplication::sendEvent(w.control, &letter);
    EXPECT_FALSE(letter.isAccepted());

    w.control->setControlEnabled(true);
    QTest::mousePress(w.control, Qt::LeftButton, {}, w.centre());
    EXPECT_EQ(w.presses, 2);
    // Deleting the control in mid-hold must still call the release, or the owner would believe the
    // operator is holding on. The count of 2 is the earlier Space plus this one. Deletion also
    // takes the widget out of its window, so the window does not delete it again.
    delete w.control;
    EXPECT_EQ(w.releases, 2);
}

TEST(PttButtonLook, NamesWhatAPressDoesAndShowsEveryState) {
    themed();
    QWidget strip;
    auto* layout = new QHBoxLayout(&strip);
    struct Look {
        bool onAir, failed, enabled;
    };
    std::vector<PttButton*> buttons;
    // The order matters, as the checks below go by index: 0 idle, 1 on air, 2 failed, 3 disabled.
    for (const Look look :
         {Look{false, false, true}, Look{true, false, true}, Look{false, true, true}, Look{false, false, false}}) {
        auto* b = new PttButton(120);
        b->setOnAir(look.onAir);
        b->setFailed(look.failed);
        b->setEnabled(look.enabled);
        layout->addWidget(b);
        buttons.push_back(b);
    }
    strip.setAutoFillBackground(true);
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    EXPECT_EQ(buttons[0]->accessibleName(), "Start transmission");
    EXPECT_EQ(buttons[1]->accessibleName(), "Stop transmission");
    EXPECT_EQ(buttons[0]->text(), "PTT");
    EXPECT_EQ(buttons[2]->text(), "RETRY");
    saveScreenshot(&strip, "ptt_button_states");
    // The centre of an off-air button is green, of an on-air one red.
    const QImage shot = strip.grab().toImage();
    // Comparing two colour channels instead of an exact colour lets the theme change its shades
    // without breaking the test. The geometry is in logical pixels and pixelColor takes image
    // pixels, so the two agree at a device pixel ratio of 1.
    const QColor off = shot.pixelColor(buttons[0]->geometry().center() + QPoint(0, -45));
    const QColor on = shot.pixelColor(buttons[1]->geometry().center() + QPoint(0, -45));
    EXPECT_GT(off.green(), off.red());
    EXPECT_GT(on.red(), on.green());
}

// ---- the control on a station ----------------------------------------------------------------------------

class StationControl : public ::testing::Test, public TransmitRig {
protected:
    // The order is needed: the settings take the board's host and identity, so the board comes
    // first, and the scripted reply has to be in place before a press can ask for a start. The
    // station's start returns once a camera picture is there, which the control needs before it is
    // enabled.
    void SetUp() override {
        themed();
        ASSERT_TRUE(startBoard(false));
        writeSettings();
        fake::Reply held = fake::Reply::json(503, {{"ok", false}, {"error", "warming"}});
        // The reply is a refusal that stays back until `answer` turns true. A key-up therefore
        // remains in its arming for as long as a test wants, and then fails in a known way.
        held.holdUntil = [this] { return answer; };
        board.script("/api/tx/start", held);
        station = start();
        control = new PttControl(*station, 120);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(control);
        layout->addWidget(other);
        window.resize(240, 260);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->holdControl()->controlEnabled(); }, 5000));
    }
    // The held reply is let go first, or the shutdown could be left waiting for it. The control is
    // deleted before the station it was built on. Both steps also cope with a SetUp that stopped
    // half way, when the pointers are still null.
    void TearDown() override {
        answer = true;
        delete control;
        end(station);
    }
    // Lets the held arming fail, waits for the key-up to end and for the control to take presses again (the
    // release stops the camera with the publisher, and the control waits for its preview).
    void finishKeyUp() {
        // An ASSERT in here leaves only this helper, not the calling test, which then goes on with
        // a failure already recorded.
        answer = true;
        ASSERT_TRUE(waitUntil([&] { return !record(*station).preparingTx; }, 20s));
        // Holding replies back again must wait until the key-up has ended; done earlier, it could
        // catch the very reply that is to end it. The next press then finds its arming held once
        // more.
        answer = false;
        record(*station).message.reset();
        // The message was cleared straight in the record, which tells nobody; setState makes the
        // widgets look at it again.
        station->setState();
        ASSERT_TRUE(waitUntil([&] { return control->holdControl()->controlEnabled(); }, 30s));
    }
    // Input goes to the inner hold control, as the PttControl around it is not the widget that
    // takes the presses.
    QWidget* target() const { return control->holdControl(); }

    bool answer = false;
    std::unique_ptr<StationController> station;
    QWidget window;
    PttControl* control = nullptr;
    QLineEdit* other = new QLineEdit;
};

TEST_F(StationControl, A399MsClickLatchesA400MsOneEndsAndAClickWhileLatchedEndsWithoutItsRelease) {
    // The first start is accepted, so that the latched transmission goes on the air (a refused one ends its latch).
    ASSERT_TRUE(board.startUdpInput(5000));
    // Serves one request only. The third press of this test meets the held refusal from SetUp
    // again, which is what finishKeyUp at the end releases.
    board.scriptOnce("/api/tx/start", fake::Reply::json(200, {{"ok", true}}));
    const QPoint centre = target()->rect().center();
    QTest::mousePress(target(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(record(*station).pttPressed);
    // The hold time is read on the injected clock, so the machine's own delays do not count. 399
    // ms is the longest whole millisecond that still latches: the key stays pressed after the
    // release.
    clock->advance(399ms);
    QTest::mouseRelease(target(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(record(*station).pttLatched);
    EXPECT_TRUE(record(*station).pttPressed);
    ASSERT_TRUE(waitUntil([&] { return starts() == 1; }, 20s));
    ASSERT_TRUE(waitUntil(
        [&] { return !record(*station).preparingTx && station->onAir() && control->holdControl()->controlEnabled(); },
        30s));
    EXPECT_TRUE(record(*station).pttLatched);

    // The next press ends the latched transmission, and its release does nothing.
    QTest::mousePress(target(), Qt::LeftButton, {}, centre);
    EXPECT_FALSE(record(*station).pttPressed);
    EXPECT_FALSE(record(*station).pttLatched);
    // The press that ends a latch sets this flag and its release uses it up. Without it, the
    // release 50 ms later would look like a short click, as 50 is below 400, and would latch the
    // transmission again.
    EXPECT_TRUE(record(*station).swallowPttUp);
    clock->advance(50ms);
    QTest::mouseRelease(target(), Qt::LeftButton, {}, centre);
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_FALSE(record(*station).swallowPttUp);
    EXPECT_TRUE(waitUntil([&] { return stops() == 1; }, 20s));
    // The control takes a press once the controller is idle again. The control's look follows a turn later, so
    // alone it can still show the enabled state from before the stop while the controller is finishing it.
    ASSERT_TRUE(waitUntil(
        [&] {
            return control->holdControl()->controlEnabled() && !station->onAir() && !station->controllerBusy() &&
                   !record(*station).preparingTx;
        },
        30s));

    QTest::mousePress(target(), Qt::LeftButton, {}, centre);
    EXPECT_TRUE(record(*station).pttPressed);
    // Exactly 400 ms already counts as a hold, so the boundary belongs to the hold side: the
    // release ends the key-up and nothing latches.
    clock->advance(400ms);
    QTest::mouseRelease(target(), Qt::LeftButton, {}, centre);
    EXPECT_FALSE(record(*station).pttLatched);
    EXPECT_FALSE(record(*station).pttPressed);
    finishKeyUp();
}

TEST_F(StationControl, SpaceAndEnterHoldAndTheFocusMovingAwayEndsTheTransmission) {
    target()->setFocus();
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
        // The board counts start requests over its whole life, so each round compares with the
        // count before its own press instead of a fixed number.
        const int armed = starts();
        QTest::keyPress(target(), key);
        EXPECT_TRUE(record(*station).pttPressed);
        ASSERT_TRUE(waitUntil([&] { return starts() > armed; }, 20s));  // released while arming
        // One second is well above the 400 ms boundary; a shorter time would latch on release
        // instead of ending.
        clock->advance(1s);
        QTest::keyRelease(target(), key);
        EXPECT_FALSE(record(*station).pttPressed);
        EXPECT_FALSE(record(*station).pttLatched);
        finishKeyUp();
    }
    const int armed = starts();
    QTest::keyPress(target(), Qt::Key_Space);
    EXPECT_TRUE(record(*station).pttPressed);
    ASSERT_TRUE(waitUntil([&] { return starts() > armed; }, 20s));
    clock->advance(1s);
    QTest::mouseClick(other, Qt::LeftButton);
    // Asked for explicitly as well, so that the focus surely moves even where the synthetic click
    // alone would not move it. No key release is sent, so only the lost focus can end the hold.
    other->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !record(*station).pttPressed; }, 2000));
    finishKeyUp();
    // At least one stop for each of the three key-ups. More are allowed, since this test does not
    // fix how often the controller asks.
    EXPECT_GE(stops(), 3);
}

// Repeater mode with a hardware encoder whose first probe does not answer (FFmpeg asked for NVENC hangs until
// the probe's limit): the key-up is under way while the probe runs, and the control's next click cancels it. The
// probe's late answer then starts nothing and says nothing, and the control takes the next press.
TEST(RepeaterKeyUp, AClickWhileTheHardwareEncoderIsProbedCancelsTheKeyUp) {
    themed();
    TransmitRig rig;
    // Set before the station starts, because child processes inherit the environment they are
    // started with. The scope puts the old value back at the end of the test.
    const ScopedEnvironment hang("TELVOR_FAKE_FFMPEG_MODE", "nvenc-hang");
    // These come after the rig's defaults in the same write, so dvbtMode, for one, is written as
    // true and then as false, and the later value stands.
    rig.writeSettings({{"dvbtMode", QVariant(false)},
                       {"dvbtHost", QVariant("")},
                       {"dvbtUuid", QVariant("")},
                       {"repeaterEncoder", QVariant("nvenc")},
                       {"cwEnabled", QVariant(false)}});
    StationControllerOptions o = rig.options();
    o.noReceive = true;
    EncoderProbes::Options probe;
    probe.program = [] { return fixtureProgram("fake_ffmpeg", "ffmpeg"); };
    // Long enough for the cancelling click to arrive while the probe still hangs, and short enough
    // for its end to fall well inside the 30 s wait below.
    probe.encodeLimit = 3s;
    o.encoderProbes = std::make_shared<EncoderProbes>(probe);
    std::unique_ptr<StationController> station = rig.start(std::move(o));
    TransmitRig::record(*station).settings.streamKey = "probe";
    int commits = 0;
    // Counts each change that leaves the controller connecting, the step a cancelled key-up must
    // never reach. Looking only at the final state would miss a start that was begun and taken
    // back.
    QObject::connect(station->record().ptt.get(), &PttController::changed, station.get(), [&] {
        if (station->record().ptt->state() == Connection::connecting) ++commits;
    });
    QWidget window;
    auto* control = new PttControl(*station, 120);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(control);
    window.resize(240, 260);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* target = control->holdControl();
    ASSERT_TRUE(waitUntil([&] { return control->holdControl()->controlEnabled(); }, 30s));

    // The clock is not advanced between press and release, so the hold lasts 0 ms and the click
    // latches. The key-up thus goes on without a finger on the control.
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    ASSERT_TRUE(waitUntil([&] { return station->record().preparingTx; }, 10s));
    // The control has to stay enabled while the probe runs, or the operator could not cancel. A
    // failure prints the tool tip, which gives the control's own account of its state.
    EXPECT_TRUE(control->holdControl()->controlEnabled()) << control->holdControl()->toolTip().toStdString();
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    EXPECT_TRUE(station->record().keyUpCancelled);
    EXPECT_TRUE(waitUntil([&] { return control->holdControl()->toolTip() == "Ending the transmission…"; }, 10s))
        << control->holdControl()->toolTip().toStdString();
    // The cancel does not end the preparation at once; it ends when the hanging probe has
    // returned. Only then do the checks below show that its late answer left no message and no
    // start.
    ASSERT_TRUE(waitUntil([&] { return !station->record().preparingTx; }, 30s));
    EXPECT_EQ(station->record().message, std::nullopt);
    EXPECT_EQ(station->record().ptt->state(), Connection::idle);
    EXPECT_EQ(commits, 0);
    EXPECT_TRUE(waitUntil([&] { return control->holdControl()->controlEnabled(); }, 10s));
    delete control;
    rig.end(station);
}

// ---- the last-transmission panel -------------------------------------------------------------------------

DvbTxSession fullSession() {
    // A plain session with every figure present and within its limits. Each case changes just the
    // fields it is about, so a mark or a missing row can come from nothing else.
    DvbTxSession s;
    s.valid = true;
    // Chosen on a rounding tie: 42.25 is exact in binary and the expected text is 42.3, so halves
    // go up. C's printf would round the tie to even and give 42.2.
    s.durationS = 42.25;
    s.unkeyReason = "stop";
    s.modulation = "QPSK";
    s.fecRate = "2/3";
    s.giStr = "1/32";
    s.freqMhz = 435.25;
    s.attenDb = -20;
    s.iqGainDb = 1.5;
    s.payloadAvgPct = 71.6;
    s.payloadMaxPct = 93.2;
    s.backlogMaxMs = 120;
    s.underruns = 0;
    s.ringDrops = 0;
    s.clipsPerS = 9.5;
    s.keyupMs = 431.6;
    s.endedAgoS = 0.5;
    return s;
}

using Mark = LastTransmissionRow::Mark;

struct RowsCase {
    const char* name;
    std::function<void(DvbTxSession&)> change;
    // Compared as a whole, so the order of the rows and their marks count as much as their texts.
    std::vector<LastTransmissionRow> rows;
    bool overloaded;
};

class PanelRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(PanelRows, FollowTheSession) {
    DvbTxSession s = fullSession();
    GetParam().change(s);
    EXPECT_EQ(lastTransmissionRows(s), GetParam().rows);
    EXPECT_EQ(lastTransmissionOverloaded(s), GetParam().overloaded);
}

// The rows that fullSession gives, shared by the cases. The rounding shows in them: 71.6 becomes
// 72, 93.2 becomes 93 and 431.6 becomes 432. They stand above the instantiation because globals in
// one source file are initialised in order, and the cases copy them.
const LastTransmissionRow kDuration{"Duration", "42.3 s, ended by: stop", Mark::none};
const LastTransmissionRow kMode{"Mode", "QPSK 2/3, GI 1/32, 435.250 MHz", Mark::none};
const LastTransmissionRow kDrive{"Drive", "-20.0 dB atten, IQ gain 1.5 dB", Mark::none};
const LastTransmissionRow kPayload{"Payload", "72 % avg / 93 % max", Mark::none};
const LastTransmissionRow kQueue{"Queue peak", "120 ms", Mark::none};
const LastTransmissionRow kUnderruns{"Underruns", "0", Mark::none};
const LastTransmissionRow kDrops{"Queue drops", "0", Mark::none};
const LastTransmissionRow kClips{"Clips", "9.5 per second", Mark::none};
const LastTransmissionRow kKeyUp{"Key-up", "432 ms", Mark::none};

INSTANTIATE_TEST_SUITE_P(
    Sessions, PanelRows,
    ::testing::Values(RowsCase{"Full",
                               [](DvbTxSession&) {},
                               {kDuration, kMode, kDrive, kPayload, kQueue, kUnderruns, kDrops, kClips, kKeyUp},
                               false},
                      RowsCase{"NoPayloadFigures",
                               [](DvbTxSession& s) { s.payloadAvgPct = -1; },
                               {kDuration, kMode, kDrive, kQueue, kUnderruns, kDrops, kClips, kKeyUp},
                               false},
                      RowsCase{"Overloaded",
                               [](DvbTxSession& s) {
                                   s.payloadMaxPct = 104;
                                   // The first whole millisecond over the limit, marked amber; the
                                   // next case takes 300, which is still unmarked. Together they
                                   // pin the comparison as strictly greater.
                                   s.backlogMaxMs = 301;
                               },
                               {kDuration,
                                kMode,
                                kDrive,
                                {"Payload", "72 % avg / 104 % max", Mark::amber},
                                {"Queue peak", "301 ms", Mark::amber},
                                kUnderruns,
                                kDrops,
                                kClips,
                                kKeyUp},
                               true},
                      RowsCase{"QueueJustBelowTheLimit",
                               [](DvbTxSession& s) { s.backlogMaxMs = 300; },
                               {kDuration,
                                kMode,
                                kDrive,
                                kPayload,
                                {"Queue peak", "300 ms", Mark::none},
                                kUnderruns,
                                kDrops,
                                kClips,
                                kKeyUp},
                               false},
                      RowsCase{"UnderrunsDropsManyClipsNoKeyUpNoReason",
                               [](DvbTxSession& s) {
                                   // Underruns and drops are marked as errors, yet the session
                                   // does not count as overloaded: that verdict does not follow
                                   // from these two figures.
                                   s.underruns = 3;
                                   s.ringDrops = 1;
                                   s.clipsPerS = 12;
                                   // A negative value stands for a figure that is not there. Here
                                   // the row stays and shows a dash, whereas a payload of -1 in
                                   // the case further up removes its whole row.
                                   s.keyupMs = -1;
                                   // An empty reason is shown as "unknown", so the duration row
                                   // never ends in a bare colon.
                                   s.unkeyReason.clear();
                               },
                               {{"Duration", "42.3 s, ended by: unknown", Mark::none},
                                kMode,
                                kDrive,
                                kPayload,
                                kQueue,
                                {"Underruns", "3", Mark::error},
                                {"Queue drops", "1", Mark::error},
                                {"Clips", "12 per second", Mark::none},
                                {"Key-up", "-", Mark::none}},
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Panel, ShowsItsRowsAndClosesOnceByItsButtonOrItsTimer) {
    themed();
    QWidget backdrop;
    backdrop.setAutoFillBackground(true);
    backdrop.resize(380, 360);
    int closes = 0;
    DvbTxSession overloaded = fullSession();
    overloaded.payloadMaxPct = 104;
    overloaded.underruns = 2;
    // The 30 s timer is far longer than the clicks below take, so only the button can close this
    // panel. The backdrop is its parent and deletes it.
    auto* panel = new LastTransmissionPanel(
        overloaded, [&] { ++closes; }, 30s, &backdrop);
    panel->move(20, 16);
    panel->adjustSize();
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    EXPECT_EQ(panel->width(), 340);
    EXPECT_EQ(findNamed<QLabel>(panel, "last-transmission-title")->text(), "Last transmission");
    EXPECT_EQ(findNamed<QLabel>(panel, "last-transmission-note")->text(), "stream bitrate too high for this channel");
    saveScreenshot(&backdrop, "last_transmission_overloaded");

    auto* close = findNamed<QToolButton>(panel, "last-transmission-close");
    EXPECT_EQ(close->toolTip(), "Close");
    QTest::mouseClick(close, Qt::LeftButton);
    // A second click on a panel already closed must not run the callback again. Closing does not
    // destroy the panel, so the button can still be clicked and closed() still be asked.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(panel->closed());

    int timed = 0;
    auto* plain = new LastTransmissionPanel(
        fullSession(), [&] { ++timed; }, 50ms, &backdrop);
    plain->move(20, 16);
    plain->adjustSize();
    // A child added to a window that is already visible stays hidden until it is shown itself. The
    // first panel was shown along with the backdrop and is hidden next, as it lies in the same
    // place.
    plain->show();
    panel->hide();
    // The note belongs to overloaded sessions only, and a missing widget makes findNamed throw
    // instead of returning null.
    EXPECT_THROW(findNamed<QLabel>(plain, "last-transmission-note"), std::runtime_error);
    saveScreenshot(&backdrop, "last_transmission_full");
    EXPECT_TRUE(QTest::qWaitFor([&] { return timed == 1; }, 5000));
    // Twice the timer's 50 ms, enough for a repeating timer to fire again and be noticed.
    spinFor(100ms);
    EXPECT_EQ(timed, 1);
}

// ---- channel buttons -------------------------------------------------------------------------------------

DvbDevice boardWith(bool transmitter) {
    // The endpoints are absolute paths resolved against this base. The fixtures' boards differ
    // only in whether they have a transmitter.
    const QUrl base(QStringLiteral("http://127.0.0.9:8087"));
    return DvbDevice("1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "Board", "127.0.0.9", "PlutoSDR", true, transmitter,
                     base.resolved(QUrl("/rx/api/status")), base.resolved(QUrl("/rx/stream.ts")),
                     base.resolved(QUrl("/api/tx/status")), base.resolved(QUrl("/api/tx/")),
                     QUrl("rtmp://127.0.0.9:1935/live"));
}

class Channels : public ::testing::Test {
protected:
    void SetUp() override {
        themed();
        StationControllerOptions o;
        o.makeUpdateChecker = [] { return std::optional<UpdateChecker>(); };
        station = std::make_unique<StationController>(o);
        StationRecord& r = StationControllerProbe::record(*station);
        // The start-up is never run here; the record is filled by hand to what it would hold with
        // a board paired, and the selector is built afterwards so that it starts from that state.
        r.loaded = true;
        r.settings.dvbtMode = true;
        r.dvbDevice = boardWith(true);
        // Lies between the two channels, 435.25 and 437.75, and equals neither, so nothing is
        // selected at first and either choice is a visible change.
        r.settings.dvbtTx = r.settings.dvbtTx.copyWith({.frequencyMhz = 436.0});
        selector = new DvbChannelSelector(*station);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(selector, 0, Qt::AlignCenter);
        window.setAutoFillBackground(true);
        window.resize(280, 90);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override {
        // The selector was built on the station, so it has to go before it.
        delete selector;
        station.reset();
    }
    StationRecord& record() { return StationControllerProbe::record(*station); }
    QToolButton* segment(int i) { return selector->buttons()->segment(i); }
    // Direct writes to the record reach the widgets only after setState and a short run of the
    // event loop. Tests that change the record by hand call this before they look at the buttons.
    void resync() {
        station->setState();
        spinFor(20ms);
    }

    // Declared above the preferences so that it is destroyed after them: the file's scope ends
    // while its folder still exists.
    QTemporaryDir dir;
    std::unique_ptr<ScopedPreferencesFile> preferences =
        std::make_unique<ScopedPreferencesFile>(dir.filePath("preferences.json"));
    std::unique_ptr<StationController> station;
    QWidget window;
    DvbChannelSelector* selector = nullptr;
};

TEST_F(Channels, AnOtherFrequencySelectsNothingAndAChoiceSetsAndSavesExactlyItsChannel) {
    EXPECT_EQ(segment(0)->text(), "LOWER\n435.250 MHz");
    EXPECT_EQ(segment(1)->text(), "UPPER\n437.750 MHz");
    EXPECT_EQ(selector->buttons()->selected(), std::nullopt);
    saveScreenshot(&window, "dvb_channels_none");
    QTest::mouseClick(segment(1), Qt::LeftButton);
    EXPECT_EQ(record().settings.dvbtTx.frequencyMhz(), 437.75);
    EXPECT_EQ(selector->buttons()->selected(), 1);
    // The save runs after the click has returned, so the test waits. A fresh Preferences is read
    // each time, which proves that the value was stored and not merely set in the record.
    EXPECT_TRUE(
        waitUntil([] { return Preferences().text("dvbtTx").value_or("").find("437.75") != std::string::npos; }, 5s));
    resync();
    saveScreenshot(&window, "dvb_channels_upper");
    // Tapping the selected one empties the selection and changes nothing.
    QTest::mouseClick(segment(1), Qt::LeftButton);
    EXPECT_EQ(selector->buttons()->selected(), std::nullopt);
    EXPECT_EQ(record().settings.dvbtTx.frequencyMhz(), 437.75);
    QTest::mouseClick(segment(0), Qt::LeftButton);
    EXPECT_EQ(record().settings.dvbtTx.frequencyMhz(), 435.25);
    EXPECT_EQ(selector->buttons()->selected(), 0);
}

TEST_F(Channels, AreDisabledWhileAKeyUpIsPreparedAndForABoardWithoutTransmitter) {
    record().preparingTx = true;
    resync();
    EXPECT_FALSE(segment(0)->isEnabled());
    EXPECT_FALSE(segment(1)->isEnabled());
    saveScreenshot(&window, "dvb_channels_disabled");
    // The buttons' look is not enough: the click must also leave the frequency at the 436.0 of
    // SetUp.
    QTest::mouseClick(segment(1), Qt::LeftButton);
    EXPECT_EQ(record().settings.dvbtTx.frequencyMhz(), 436.0);
    record().preparingTx = false;
    // The preparation is cleared in the same step, so the missing transmitter is the only reason
    // left for the buttons to be disabled.
    record().dvbDevice = boardWith(false);
    resync();
    EXPECT_FALSE(segment(1)->isEnabled());
    record().dvbDevice = boardWith(true);
    resync();
    EXPECT_TRUE(segment(1)->isEnabled());
}

TEST_F(Channels, ASaveThatFailsSaysSoAndKeepsTheNewChannel) {
    // An ordinary file takes the place of the folder. No path below a file can be created, so the
    // save fails even for a user whom permissions would not stop.
    QFile blocker(dir.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    preferences.reset();  // the old one puts back what it replaced when it goes
    preferences = std::make_unique<ScopedPreferencesFile>(dir.filePath("not-a-folder/preferences.json"));
    QTest::mouseClick(segment(0), Qt::LeftButton);
    // The failure arrives later than the click, as the save does. The chosen 435.25 stays in the
    // record all the same, so the operator can transmit on it although it was not stored.
    EXPECT_TRUE(waitUntil([&] { return record().message.has_value(); }, 5s));
    EXPECT_EQ(record().message, "Could not save channel: Could not persist DVB transmit settings.");
    EXPECT_EQ(record().settings.dvbtTx.frequencyMhz(), 435.25);
}

}  // namespace
