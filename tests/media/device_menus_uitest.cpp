// The microphone and speaker buttons driven as a person would: pressed with the mouse, the pop-up menu read
// and an entry clicked; microphones from PulseAudio through FFmpeg, speakers from a lister reading
// PulseAudio's sinks (the station hands in the media player's). Screenshots of the menus are kept.
#include "media/device_picker.h"
#include "media/speaker_button.h"

#include "core/child_process.h"
#include "media/camera.h"
#include "media/device_menu_button.h"
#include "support/fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/widget_helpers.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <memory>

namespace telvor {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::spinFor;
using testing::waitUntil;

// Compared member by member through the defaulted operator==, so a test can compare a whole menu
// as one vector, with the order and the flags of its entries included.
struct Entry {
    QString text;
    bool checkable;
    bool checked;
    bool enabled;
    bool operator==(const Entry&) const = default;
};

// GoogleTest prints entries with this when a comparison fails. The checkable flag is not printed,
// so two entries that differ only in it look alike in the output.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << '"' << e.text.toStdString() << '"' << (e.checked ? " checked" : "") << (e.enabled ? "" : " disabled");
}

// What the open menu shows, in order; dividers as "---", a note line as its text.
std::vector<Entry> entriesOf(QMenu* menu) {
    std::vector<Entry> entries;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            // Fixed values whatever state Qt gives the separator, so that every separator equals
            // the constant `divider` below.
            entries.push_back({"---", false, false, false});
        } else if (auto* widget = qobject_cast<QWidgetAction*>(action)) {
            // A widget action that holds something other than a label gives an empty text, which
            // then fails the comparison instead of dereferencing null.
            auto* label = qobject_cast<QLabel*>(widget->defaultWidget());
            entries.push_back({label ? label->text() : QString(), false, false, action->isEnabled()});
        } else {
            // The text is taken raw, as the action stores it: a device called "Headset & Mic"
            // appears here as "Headset && Mic", because a single ampersand would mark a shortcut
            // letter.
            entries.push_back({action->text(), action->isCheckable(), action->isChecked(), action->isEnabled()});
        }
    }
    return entries;
}

// What a device or a mute entry must look like: always checkable and enabled, and checked only
// where the caller says so.
Entry choice(const QString& text, bool checked = false) { return {text, true, checked, true}; }

// Saves the open menu's picture and checks that its divider before the mute entry is plainly drawn.
void dividerIsPlain(QMenu* menu, const QString& name) {
    const QImage shot = testing::saveScreenshot(menu, name);
    QAction* divider = nullptr;
    for (QAction* action : menu->actions()) {
        // There is no break here, so the last separator wins. A menu with a note has two, and the
        // one before the mute entry is the later.
        if (action->isSeparator()) divider = action;
    }
    // A fatal assertion leaves only this helper; the test that called it goes on.
    ASSERT_NE(divider, nullptr);
    const QRect line = menu->actionGeometry(divider);
    // The ground colour is read 2 pixels from the left edge, outside the strip searched below,
    // which is inset by 12 pixels at both ends.
    const QColor ground = shot.pixelColor(line.left() + 2, line.top());
    EXPECT_GE(testing::strongestContrast(shot, line.adjusted(12, 0, -12, 0), ground), 4.5) << name.toStdString();
}
// A text that cannot be chosen, such as the note or "No microphones were found.": neither
// checkable nor enabled.
Entry line(const QString& text) { return {text, false, false, false}; }
const Entry divider{"---", false, false, false};

// Gives each test a shown window to hold its buttons. Menus are top-level popups rather than part
// of that window, so the helpers look for them through QApplication, and only one may be open at a
// time for them to find the right one.
class DeviceMenuTest : public ::testing::Test {
protected:
    // A child button becomes visible only inside a visible window, and both the mouse clicks and
    // the position checks need the window on screen first.
    void SetUp() override {
        window.resize(400, 300);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // A test that stops at a failed assertion can leave its menu open. The next test's press would
    // then find that popup instead of its own.
    void TearDown() override {
        if (auto* popup = QApplication::activePopupWidget()) popup->close();
    }

    // Presses the button and waits for its menu.
    QMenu* press(QToolButton* button) {
        QTest::mouseClick(button, Qt::LeftButton);
        QMenu* menu = nullptr;
        // The menu can open only after the device listing, which is a coroutine, has finished, so
        // the click may return before there is a popup. When none appears in time the result is
        // null, which callers must check.
        waitUntil(
            [&] {
                menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                return menu != nullptr && menu->isVisible();
            },
            15s);
        return menu;
    }
    // Finds the first entry with exactly this raw text and clicks the middle of its rectangle, as
    // a person would. A missing entry is recorded as a failure without stopping the test.
    static void click(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text) {
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                return;
            }
        }
        ADD_FAILURE() << "no entry " << text.toStdString();
    }
    // The argument is not read: the wait is for no popup at all to be active, so the menu is not
    // touched after it may have gone.
    static bool closed(QMenu*) {
        return waitUntil([] { return QApplication::activePopupWidget() == nullptr; }, 5s);
    }

    // Owns the buttons that the tests create with plain new, and deletes them when the fixture
    // goes.
    QWidget window;
};

// ---- microphone -----------------------------------------------------------------------------------

std::function<QCoro::Task<std::vector<CaptureDevice>>()> microphones(std::vector<CaptureDevice> devices) {
    // The list is copied into the lambda, and a coroutine's captures live in that lambda and not
    // in its frame, so the function object must outlive the task it returns.
    return [devices]() -> QCoro::Task<std::vector<CaptureDevice>> { co_return devices; };
}

// Runs against the real listing. The test asks for the same list itself and builds the expected
// menu from it, so other sources on the machine do no harm, as long as the null source is among
// them.
TEST_F(DeviceMenuTest, MicrophoneMenuListsPulseAudioSourcesAndChoosesOne) {
    std::vector<QString> selected;
    MicrophoneButton::Config config;
    config.listDevices = [] { return microphoneDevices(); };
    config.current = "";
    config.onSelect = [&](QString id) { selected.push_back(id); };
    auto* button = new MicrophoneButton(config, &window);
    button->move(20, 20);
    button->show();
    EXPECT_EQ(button->objectName(), "microphone-select");
    EXPECT_EQ(button->toolTip(), "Choose microphone");

    const auto listed = runTask(microphoneDevices());
    const auto source =
        std::find_if(listed.begin(), listed.end(), [](const CaptureDevice& d) { return d.id == "telvor_null_source"; });
    ASSERT_NE(source, listed.end()) << "the test environment's PulseAudio source is missing";

    QMenu* menu = press(button);
    ASSERT_NE(menu, nullptr);
    // Just below the button, from its left edge.
    EXPECT_EQ(menu->pos(), button->mapToGlobal(QPoint(0, button->height())));
    std::vector<Entry> expected;
    // Nothing is checked, since the current id is empty.
    for (const auto& device : listed) expected.push_back(choice(device.label));
    expected.push_back(divider);
    expected.push_back(choice("Mute microphone"));
    EXPECT_EQ(entriesOf(menu), expected);
    dividerIsPlain(menu, "microphone-menu");

    click(menu, source->label);
    ASSERT_TRUE(closed(menu));
    // The selection is polled, so the test does not depend on the callback having run by the time
    // the menu closes.
    ASSERT_TRUE(waitUntil([&] { return selected.size() == 1; }));
    EXPECT_EQ(selected.front(), "telvor_null_source");

    // Rebuilt with the choice, the same entry is checked and choosing it again calls nothing.
    config.current = "telvor_null_source";
    button->setConfig(config);
    // Named as the listing describes it, not by PulseAudio's id.
    ASSERT_TRUE(waitUntil([&] { return button->toolTip() == "Microphone: " + source->label; }))
        << button->toolTip().toStdString();
    menu = press(button);
    ASSERT_NE(menu, nullptr);
    const auto entries = entriesOf(menu);
    // Exactly one check mark: no other source may be marked along with the chosen one.
    const auto checked = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.checked; });
    EXPECT_EQ(checked, 1);
    click(menu, source->label);
    ASSERT_TRUE(closed(menu));
    // Turns the event loop for a moment, so that a wrongly repeated selection would have arrived
    // before the count is read.
    spinFor(50ms);
    EXPECT_EQ(selected.size(), 1u);
}

TEST_F(DeviceMenuTest, MicrophoneMenuWithoutDevicesOrWithTheStoredOneMissing) {
    // One menu to build and the entries it must show. When `fails` is set the lister throws and
    // `devices` plays no part.
    struct Case {
        const char* name;
        std::vector<CaptureDevice> devices;
        bool fails;
        QString current;
        std::optional<QString> note;
        std::vector<Entry> entries;
    };
    const QString note = "Transmitting: the new microphone is used\nfrom the next transmission.";
    // A stored device that is not listed stays in the menu, checked and shown by its id, as no
    // label is known for it. The "No microphones" line appears only when there is neither a listed
    // nor a stored one.
    const std::vector<Case> cases = {
        {"none found, none stored",
         {},
         false,
         "",
         std::nullopt,
         {line("No microphones were found."), divider, choice("Mute microphone")}},
        {"listing fails",
         {},
         true,
         "",
         std::nullopt,
         {line("No microphones were found."), divider, choice("Mute microphone")}},
        {"none found, one stored",
         {},
         false,
         "usb-mic",
         std::nullopt,
         {choice("usb-mic (not connected)", true), divider, choice("Mute microphone")}},
        {"stored one gone, others there",
         {{"a", "Headset & Mic"}},
         false,
         "usb-mic",
         std::nullopt,
         {choice("Headset && Mic"), choice("usb-mic (not connected)", true), divider, choice("Mute microphone")}},
        {"while transmitting",
         {{"a", "Headset"}},
         false,
         "a",
         note,
         {line(note), divider, choice("Headset", true), divider, choice("Mute microphone")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneButton::Config config;
        const auto devices = c.devices;
        const bool fails = c.fails;
        config.listDevices = [devices, fails]() -> QCoro::Task<std::vector<CaptureDevice>> {
            // The co_return below makes this lambda a coroutine, so the exception is kept in the
            // task and surfaces where the button awaits it, not where it calls the lister.
            if (fails) throw ProcessStartError("no ffmpeg");
            co_return devices;
        };
        config.current = c.current;
        config.note = c.note;
        // Owned by the round although it has a parent: it is destroyed before the next row, so the
        // window holds one button at a time.
        auto button = std::make_unique<MicrophoneButton>(config, &window);
        button->show();
        QMenu* menu = press(button.get());
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(entriesOf(menu), c.entries);
        if (c.note) {
            const QImage shot = testing::saveScreenshot(menu, "microphone-menu-transmitting");
            auto* note = testing::findNamed<QLabel>(menu, "menu-note");
            // The label's position is mapped into the menu, because the screenshot shows the whole
            // menu.
            const QRect area(note->mapTo(menu, QPoint(0, 0)), note->size());
            // The note is drawn in its orange on the dark menu.
            int warmest = 0;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor pixel = shot.pixelColor(x, y);
                    // Grey pixels have equal red and blue and give 0, while an orange such as
                    // (255, 165, 0) gives 255. The strongest pixel is kept because the edges of
                    // letters are blended with the ground.
                    warmest = std::max(warmest, pixel.red() - pixel.blue());
                }
            }
            EXPECT_GT(warmest, 100);
        }
        // The row's menu must be gone before the next press, which would otherwise take it for the
        // new one.
        QTest::keyClick(menu, Qt::Key_Escape);
        ASSERT_TRUE(closed(menu));
    }
}

TEST_F(DeviceMenuTest, MicrophoneMuteTogglesEachTimeAndTheButtonFollows) {
    bool muted = false;
    std::vector<bool> changes;
    MicrophoneButton::Config config;
    config.listDevices = microphones({{"a", "Headset"}});
    config.current = "a";
    auto* button = new MicrophoneButton({}, &window);
    button->show();
    // Plays the part of the button's owner: the callback stores the new state in `muted`, and the
    // button is told of it through the next setConfig. Tooltip, property and icon are therefore
    // checked after a rebuild.
    auto rebuild = [&] {
        config.muted = muted;
        config.onMuteChanged = [&](bool now) {
            changes.push_back(now);
            muted = now;
        };
        button->setConfig(config);
    };
    rebuild();
    for (int round = 0; round < 2; ++round) {
        // The same look again keeps the icon; it is drawn anew only when muting changes it.
        const qint64 icon = button->icon().cacheKey();
        rebuild();
        EXPECT_EQ(button->icon().cacheKey(), icon);
        QMenu* menu = press(button);
        ASSERT_NE(menu, nullptr);
        // The mute entry is the last one, and its check mark shows the state before the click.
        EXPECT_EQ(entriesOf(menu).back(), choice("Mute microphone", muted));
        click(menu, "Mute microphone");
        ASSERT_TRUE(waitUntil([&] { return changes.size() == size_t(round + 1); }));
        rebuild();
        EXPECT_EQ(button->toolTip(), muted ? "Microphone muted" : "Microphone: Headset");
        EXPECT_EQ(button->property("muted").toBool(), muted);
        EXPECT_NE(button->icon().cacheKey(), icon);
    }
    // The first round goes from false to true, the second back to false.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    // A disabled button opens nothing.
    config.enabled = false;
    button->setConfig(config);
    QTest::mouseClick(button, Qt::LeftButton);
    // The menu opens asynchronously, so a check straight after the click would pass even if one
    // were on its way.
    spinFor(100ms);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(DeviceMenuTest, AButtonThatLeavesTheScreenDuringTheListingShowsNoMenu) {
    auto gate = std::make_shared<SharedPromise<>>();
    MicrophoneButton::Config config;
    config.listDevices = [gate]() -> QCoro::Task<std::vector<CaptureDevice>> {
        auto open = gate->result();
        co_await open;
        co_return std::vector<CaptureDevice>{{"a", "Headset"}};
    };
    auto* button = new MicrophoneButton(config, &window);
    button->show();
    QTest::mouseClick(button, Qt::LeftButton);
    // The order matters: the click starts the listing, which waits at the gate, the button is
    // hidden during that wait, and only then may the listing finish.
    button->hide();
    gate->resolve();
    spinFor(100ms);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// ---- speaker --------------------------------------------------------------------------------------

// The descriptions of PulseAudio's sinks, as a media player lists its audio outputs.
QCoro::Task<std::vector<QString>> pulseSinkDescriptions() {
    const QString program = "pactl";
    const QStringList arguments{"list", "sinks"};
    // The program and its arguments are locals of the coroutine, so they stay alive in its frame
    // while the process is awaited.
    const ProcessOutput output = co_await runProcess(program, arguments);
    std::vector<QString> names;
    for (const QByteArray& raw : output.stdoutLines) {
        const QString text = QString::fromUtf8(raw).trimmed();
        // "Description:" is 12 characters long, so mid(12) leaves the name after it. The line was
        // trimmed first because pactl indents it.
        if (text.startsWith("Description:")) names.push_back(text.mid(12).trimmed());
    }
    co_return names;
}

TEST_F(DeviceMenuTest, SpeakerMenuListsTheOutputsAndChoosesOneOrTheDefault) {
    const auto sinks = runTask(pulseSinkDescriptions());
    ASSERT_FALSE(sinks.empty()) << "the test environment's PulseAudio sink is missing";
    std::vector<QString> selected;
    SpeakerButton::Config config;
    config.listOutputs = [] { return pulseSinkDescriptions(); };
    config.onSelect = [&](QString name) { selected.push_back(name); };
    auto* button = new SpeakerButton(config, &window);
    button->move(60, 20);
    button->show();
    EXPECT_EQ(button->objectName(), "speaker-select");
    EXPECT_EQ(button->toolTip(), "Speaker: System default");

    QMenu* menu = press(button);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->pos(), button->mapToGlobal(QPoint(0, button->height())));
    // "System default" comes first and is checked as long as no speaker is set.
    std::vector<Entry> expected{choice("System default", true)};
    for (const auto& sink : sinks) expected.push_back(choice(sink));
    expected.push_back(divider);
    expected.push_back(choice("Mute speakers"));
    EXPECT_EQ(entriesOf(menu), expected);
    dividerIsPlain(menu, "speaker-menu");
    click(menu, sinks.front());
    ASSERT_TRUE(waitUntil([&] { return selected.size() == 1; }));
    EXPECT_EQ(selected.front(), sinks.front());

    // With a speaker set, "System default" passes "" and the set one is checked.
    config.current = sinks.front();
    button->setConfig(config);
    // Read without waiting, unlike the microphone's tooltip: a speaker is stored by the very name
    // that is shown.
    EXPECT_EQ(button->toolTip(), "Speaker: " + sinks.front());
    menu = press(button);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entriesOf(menu)[1], choice(sinks.front(), true));
    EXPECT_EQ(entriesOf(menu)[0], choice("System default", false));
    click(menu, "System default");
    ASSERT_TRUE(waitUntil([&] { return selected.size() == 2; }));
    EXPECT_EQ(selected.back(), "");
}

TEST_F(DeviceMenuTest, SpeakerMenuKeepsAMissingSpeakerAndMutes) {
    std::vector<bool> mutes;
    std::vector<QString> selected;
    SpeakerButton::Config config;
    // The co_return is not reached, but it makes the lambda a coroutine, so the error travels in
    // the task as a failed listing would.
    config.listOutputs = []() -> QCoro::Task<std::vector<QString>> {
        throw std::runtime_error("player gone");
        co_return std::vector<QString>{};
    };
    config.current = "USB Headset";
    config.muted = true;
    config.onMuteChanged = [&](bool now) { mutes.push_back(now); };
    config.onSelect = [&](QString name) { selected.push_back(name); };
    auto* button = new SpeakerButton(config, &window);
    button->show();
    // Muting takes the place of the speaker's name in the tooltip.
    EXPECT_EQ(button->toolTip(), "Speakers muted");
    QMenu* menu = press(button);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entriesOf(menu),
              (std::vector<Entry>{choice("System default"), choice("USB Headset (not connected)", true), divider,
                                  choice("Mute speakers", true)}));
    // The missing speaker is the current one: choosing it calls nothing.
    click(menu, "USB Headset (not connected)");
    ASSERT_TRUE(closed(menu));
    spinFor(50ms);
    EXPECT_TRUE(selected.empty());
    menu = press(button);
    ASSERT_NE(menu, nullptr);
    click(menu, "Mute speakers");
    ASSERT_TRUE(waitUntil([&] { return mutes.size() == 1; }));
    // The button started out muted, so one click must report false.
    EXPECT_FALSE(mutes.front());
}

}  // namespace
}  // namespace telvor
