// The DVB board block inside the real settings dialog: the start-up connect to the stored board, the Save
// button while connecting, the refusal without a matching board, the frequency check at Save, and what a save
// stores of the board and its parameters.
#include "dvb_panel_fixture.h"
#include "settings_dialog_fixture.h"

#include <QScrollArea>

using namespace telvor;
using namespace telvor::testing;
using fake::Reply;

class DvbSettingsDialogTest : public SettingsDialogTest {};

TEST_F(DvbSettingsDialogTest, ConnectsToTheStoredBoardAndSavesItsUuid) {
    auto board = boardOn8087();
    Reply slow = Reply::json(200, board->description());
    slow.delay = 400ms;
    board->script("/device.json", slow);
    shared.dvbtMode = true;
    shared.dvbtHost = board->host().toStdString();
    shared.dvbtTx = DvbTxConfig(435.25, 2, "2/3", "1/32", "QPSK", 1);
    open();
    auto* save = named<QPushButton>("save");
    ASSERT_TRUE(waitUntil([&] { return board->requestCount("/device.json") == 1; }));
    EXPECT_EQ(save->text(), "Connecting...");
    EXPECT_FALSE(save->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }));
    EXPECT_EQ(save->text(), "Save");
    EXPECT_TRUE(shown("dvb-board-panel"));

    // A frequency no board takes is refused under its field, and nothing is stored.
    typeInto("dvb-tx-frequency", "7000");
    click("save");
    EXPECT_EQ(named<QLabel>("dvb-tx-frequency-error")->text(), "Enter 70-6000 MHz.");
    EXPECT_TRUE(shown("dvb-tx-frequency-error"));
    EXPECT_TRUE(dialog->isVisible());
    // The panel scrolled into view, once its layout has taken the message in.
    spinFor(50ms);
    dialog->findChild<QScrollArea*>("settings-scroll")->ensureWidgetVisible(named("dvb-tx-frequency"));
    spinFor(50ms);
    saveScreenshot(dialog.get(), "dvb-settings-dialog");

    typeInto("dvb-tx-frequency", "437.75");
    click("save");
    expectClosed();
    EXPECT_EQ(shared.dvbtUuid, board->identity.uuid);
    EXPECT_EQ(shared.dvbtHost, board->host().toStdString());
    EXPECT_EQ(shared.dvbtTx.frequencyMhz(), 437.75);
}

TEST_F(DvbSettingsDialogTest, SaveNeedsTheBoardOfTheHostField) {
    auto board = boardOn8087();
    shared.dvbtMode = true;
    open();
    click("save");
    EXPECT_EQ(errorLine(), "Connect to the selected DVB board before saving.");
    typeInto("dvb-board-host", board->host());
    click("dvb-connect");
    auto* save = named<QPushButton>("save");
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled() && dialog->boardPanel()->state().board.has_value(); }));
    // The host field in other letters still names the board; another host does not.
    typeInto("dvb-board-host", "other.host");
    click("save");
    EXPECT_EQ(errorLine(), "Connect to the selected DVB board before saving.");
    typeInto("dvb-board-host", board->host());
    click("save");
    expectClosed();
    EXPECT_EQ(shared.dvbtUuid, board->identity.uuid);
}

// With the receiver on an RTL-SDR the transmitter section is hidden: a frequency typed there that no board
// takes does not stop the save and never replaces the stored frequency.
TEST_F(DvbSettingsDialogTest, AHiddenFrequencyNeverStoresAnOutOfRangeValue) {
    auto board = boardOn8087();
    shared.dvbtMode = true;
    shared.dvbtHost = board->host().toStdString();
    shared.dvbtTx = DvbTxConfig(437.75, 2, "2/3", "1/32", "QPSK", 1);
    open();
    auto* save = named<QPushButton>("save");
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled() && dialog->boardPanel()->state().board.has_value(); }));
    typeInto("dvb-tx-frequency", "4");
    choose("dvb-rx-source", "RTL-SDR on USB");
    EXPECT_FALSE(shown("dvb-tx-frequency"));
    click("save");
    expectClosed();
    EXPECT_EQ(shared.dvbtTx.frequencyMhz(), 437.75);
    EXPECT_EQ(shared.dvbtRx.source(), DvbRxSource::rtlSdr);
}

// The board connects but its transmitter status cannot be read: the operator, looking at the board's block
// where the dialog opens, is told so there, and the line goes once a read works again.
TEST_F(DvbSettingsDialogTest, ATransmitterStatusFailureIsShownWhereTheBoardIs) {
    auto board = boardOn8087();
    board->script("/api/tx/status", Reply::json(500, Json{{"ok", false}, {"error", "fpga busy"}}));
    shared.dvbtMode = true;
    shared.dvbtHost = board->host().toStdString();
    open();
    auto* save = named<QPushButton>("save");
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled() && dialog->boardPanel()->state().boardError.has_value(); }));
    const QString failure = "Connected to board, but TX status failed: fpga busy";
    ASSERT_EQ(dialog->boardPanel()->state().boardError, failure.toStdString());
    // Shown as the operator sees the dialog: inside the form's visible part, without scrolling.
    auto* viewport = named<QScrollArea>("settings-scroll")->viewport();
    const auto onScreen = [&](const QString& text) {
        settleLayout();
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text() != text || !label->isVisible() || !viewport->isAncestorOf(label)) continue;
            const QRect place(label->mapTo(viewport, QPoint(0, 0)), label->size());
            if (viewport->rect().contains(place)) return true;
        }
        return false;
    };
    EXPECT_TRUE(onScreen(failure));
    saveScreenshot(dialog.get(), "dvb-settings-tx-status-failed");

    // The board answers again; connecting anew reads the status, and the line goes.
    board->script("/api/tx/status", Reply::json(200, txStatusReply("ready")));
    click("dvb-connect");
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled() && dialog->boardPanel()->state().txStatus.has_value(); }));
    EXPECT_FALSE(onScreen(failure));
    EXPECT_EQ(errorLine(), "");
}
