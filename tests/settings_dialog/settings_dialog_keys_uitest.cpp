// Keys and the wheel in the settings dialog act only on what the operator meant: Return in a field does what the
// field is for and never saves, the wheel scrolls the form past dropdowns and sliders, Escape and the window's
// close button wait for a running save, and what refused a save is scrolled into view with its field focused.
#include "dvb_panel_fixture.h"
#include "settings_dialog_fixture.h"
#include "settings_dialog/sdr_pairing_panel.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>

using namespace telvor;
using namespace telvor::testing;
using fake::Reply;

namespace {

// One wheel notch over the middle of `widget` (down for a negative `delta`), delivered through the application
// as the window system's are.
void wheel(QWidget* widget, int delta) {
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QWheelEvent event(local, widget->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}
void wheelDown(QWidget* widget) { wheel(widget, -120); }

// True when `widget` lies wholly inside the visible part of the scroll area.
bool inView(QScrollArea* scroll, QWidget* widget) {
    const QRect area = scroll->viewport()->rect();
    const QRect at(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
    return area.contains(at);
}

}  // namespace

class SettingsDialogKeysTest : public SettingsDialogTest {
protected:
    QScrollArea* scroll() { return named<QScrollArea>("settings-scroll"); }
    // A file where the preferences folder should be: every save fails in the preferences.
    void blockPreferences() {
        QFile blocker(dir.path() + "/folder");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        prefsFile.emplace(dir.path() + "/folder/telvor_zaviredud.json");
    }
    void pressReturnIn(const QString& name) {
        auto* edit = named<QLineEdit>(name);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Return);
        spinFor(50ms);
    }
    void connected(fake::FakeBoard& board) {
        auto* save = named<QPushButton>("save");
        ASSERT_TRUE(waitUntil([&] {
            return save->isEnabled() && dialog->boardPanel()->state().board &&
                   dialog->boardPanel()->state().board->host() == board.host().toStdString();
        }));
    }
};

TEST_F(SettingsDialogKeysTest, ReturnInAFieldNeverSaves) {
    shared.callsign = "DL1OLD";
    const StationSettings before = shared;
    open();
    for (const char* name : {"callsign", "stream-key"}) {
        SCOPED_TRACE(name);
        typeInto(name, "DL2NEW");
        pressReturnIn(name);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(shared, before);
    }
}

TEST_F(SettingsDialogKeysTest, ReturnInTheHostFieldConnects) {
    auto board = boardOn8087();
    shared.dvbtMode = true;
    open();
    typeInto("dvb-board-host", board->host());
    pressReturnIn("dvb-board-host");
    connected(*board);
    EXPECT_EQ(board->requestCount("/device.json"), 1);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(errorLine().isEmpty()) << errorLine().toStdString();
    EXPECT_TRUE(shared.dvbtUuid.empty());
}

TEST_F(SettingsDialogKeysTest, ReturnInThePairingCodePairs) {
    auto board = boardOn8087();
    board->pairing.codeRequired = true;
    shared.dvbtMode = true;
    shared.dvbtHost = board->host().toStdString();
    open();
    connected(*board);
    ASSERT_TRUE(waitUntil([&] { return shown("sdr-pair-code"); }));
    typeInto("sdr-pair-code", QString::fromStdString(board->pairing.code));
    pressReturnIn("sdr-pair-code");
    ASSERT_TRUE(waitUntil([&] { return board->requestCount("/api/pair") == 1; }));
    ASSERT_TRUE(waitUntil([&] {
        auto* pairing = dialog->boardPanel()->pairingPanel();
        return pairing && !pairing->working() && !pairing->loading();
    }));
    EXPECT_TRUE(runTask(StationSettings::loadBoardPairing(board->identity.uuid)).has_value());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(shared.dvbtUuid.empty()) << "nothing is saved by the pairing's Return";
}

TEST_F(SettingsDialogKeysTest, TheWheelScrollsPastDropdownsAndSliders) {
    auto board = boardOn8087();
    const std::string token(64, 'c');
    board->pairing.paired[token] = {"cafe0001", "Test station"};
    runTask(StationSettings::saveBoardPairing(
        board->identity.uuid, SdrPairing(token, "cafe0001", "Test station", board->host().toStdString())));
    board->tx.maxTxSec = 300;
    shared.dvbtMode = true;
    shared.dvbtHost = board->host().toStdString();
    open();
    connected(*board);
    ASSERT_TRUE(waitUntil([&] { return dialog->boardPanel()->state().txTimeoutSec.has_value(); }));
    const int boardRequests = board->requestCount("/api/admin/tx_rf");

    struct Case {
        const char* name;
        std::function<QVariant(QWidget*)> value;
    };
    const std::vector<Case> cases{
        {"radio-source", [](QWidget* w) { return QVariant(qobject_cast<QComboBox*>(w)->currentIndex()); }},
        {"dvb-tx-timeout", [](QWidget* w) { return QVariant(qobject_cast<QComboBox*>(w)->currentIndex()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* control = named(c.name);
        scroll()->ensureWidgetVisible(control, 0, 200);
        spinFor(20ms);
        const QVariant before = c.value(control);
        const int top = scroll()->verticalScrollBar()->value();
        wheelDown(control);
        spinFor(50ms);
        EXPECT_EQ(c.value(control), before) << "the wheel changed an unfocused control";
        EXPECT_FALSE(control->hasFocus());
        if (top < scroll()->verticalScrollBar()->maximum()) {
            EXPECT_GT(scroll()->verticalScrollBar()->value(), top) << "the form did not scroll";
        }
    }
    // Every slider of the form, unfocused, is passed over too.
    for (QSlider* slider : dialog->findChildren<QSlider*>()) {
        if (!slider->isVisibleTo(dialog.get())) continue;
        SCOPED_TRACE(slider->objectName().toStdString());
        scroll()->ensureWidgetVisible(slider, 0, 200);
        const int value = slider->value();
        wheelDown(slider);
        EXPECT_EQ(slider->value(), value);
    }
    spinFor(100ms);
    EXPECT_EQ(board->requestCount("/api/admin/tx_rf"), boardRequests) << "the wheel reached the board";
    EXPECT_EQ(dialog->draft().dvbtMode, true);

    // A dropdown the operator clicked into takes the wheel.
    auto* radio = named<QComboBox>("radio-source");
    scroll()->ensureWidgetVisible(radio, 0, 200);
    radio->setFocus(Qt::MouseFocusReason);
    const int index = radio->currentIndex();
    ASSERT_GT(index, 0);
    wheel(radio, 120);
    EXPECT_EQ(radio->currentIndex(), index - 1);
}

TEST_F(SettingsDialogKeysTest, EscapeAndCloseWaitForARunningSave) {
    blockPreferences();
    saveGate = newGate();
    open();
    typeInto("callsign", "DL2NEW");
    click("save");
    ASSERT_TRUE(dialog->draft().saving);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    dialog->close();
    spinFor(50ms);
    EXPECT_TRUE(dialog->isVisible()) << "the dialog closed during the save";
    saveGate->resolve();
    ASSERT_TRUE(waitUntil([this] { return !errorLine().isEmpty(); }));
    EXPECT_TRUE(errorLine().startsWith("Could not save settings: ")) << errorLine().toStdString();
    EXPECT_EQ(named<QLineEdit>("callsign")->text(), "DL2NEW");
    // Once the save has ended, Escape closes as Cancel does.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    expectClosed();
}

TEST_F(SettingsDialogKeysTest, WhatRefusedTheSaveIsScrolledIntoView) {
    // A failed write: the error line at the foot of the form comes into view.
    blockPreferences();
    open();
    scroll()->verticalScrollBar()->setValue(0);
    click("save");
    ASSERT_TRUE(waitUntil([this] { return !errorLine().isEmpty(); }));
    EXPECT_TRUE(waitUntil([this] { return inView(scroll(), named("error-line")); }));
    saveScreenshot(dialog.get(), "settings-dialog-save-failed-in-view");
}

TEST_F(SettingsDialogKeysTest, ARefusedFieldIsScrolledIntoViewAndFocused) {
    auto board = boardOn8087();
    shared.dvbtMode = true;
    shared.dvbtHost = board->host().toStdString();
    shared.dvbtTx = DvbTxConfig(435.25, 2, "2/3", "1/32", "QPSK", 1);
    open();
    connected(*board);
    typeInto("dvb-tx-frequency", "7000");
    // A short window, so that the field stands below what the form shows from its top.
    dialog->resize(dialog->width(), 480);
    QApplication::processEvents();
    scroll()->verticalScrollBar()->setValue(0);
    ASSERT_FALSE(inView(scroll(), named("dvb-tx-frequency")));
    named<QPushButton>("save")->click();
    ASSERT_TRUE(waitUntil([&] { return shown("dvb-tx-frequency-error"); }));
    // The focus moves after the layout pass that places the message.
    EXPECT_TRUE(waitUntil([&] { return named("dvb-tx-frequency")->hasFocus(); }));
    EXPECT_TRUE(inView(scroll(), named("dvb-tx-frequency-error")));
    saveScreenshot(dialog.get(), "settings-dialog-frequency-refused");
}
