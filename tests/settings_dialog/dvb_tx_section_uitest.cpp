// The transmitter section: the parameter rows as the board's status shapes them, the frequency rule at save,
// and the live actions (time-out timer, inhibit, stop) against the fake board.
#include "dvb_panel_fixture.h"
#include "settings_dialog/dvb_controls.h"
#include "settings_dialog/dvb_tx_section.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QSlider>
#include <QStandardItemModel>
#include <QToolButton>
#include <QMenu>
#include <QAction>

using namespace telvor;
using namespace telvor::testing;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

// Adds a paired board and helpers for reading menus. The tests prepare the fake board's answers
// and the stored settings first, then open the panel and connect, because the rows are built from
// what those two hold.
class DvbTxSectionTest : public DvbPanelTest {
protected:
    // A board this station is paired with, so the time-out is read.
    std::unique_ptr<FakeBoard> pairedBoard() {
        // Both sides need the same token: the board lists it among its paired stations, and this
        // station stores it under the board's uuid. It has to be in place before connecting, when
        // the panel reads the time-out with it.
        auto board = boardOn8087();
        const std::string token(64, 'c');
        board->pairing.paired[token] = {"cafe0001", "Test station"};
        runTask(StationSettings::saveBoardPairing(
            board->identity.uuid, SdrPairing(token, "cafe0001", "Test station", board->host().toStdString())));
        return board;
    }
    QComboBox* timeoutBox() { return find<QComboBox>("dvb-tx-timeout"); }
    QStringList entries(QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    }
    // A combo box has no call for whether an entry is enabled; its default model is a
    // QStandardItemModel, whose items carry that flag.
    static bool itemEnabled(QComboBox* box, int i) {
        return qobject_cast<QStandardItemModel*>(box->model())->item(i)->isEnabled();
    }
};

TEST_F(DvbTxSectionTest, WithoutAStatusOnlyTheParametersShow) {
    // Nothing connects here, so everything that depends on a status stays hidden. The port row is
    // the exception: a stored port 2 shows it even then, so that a choice other than 1 stays
    // visible and can be changed.
    for (int port : {1, 2}) {
        SCOPED_TRACE(port);
        settings.dvbtTx = DvbTxConfig(437.75, 2, "2/3", "1/32", "QPSK", port);
        open();
        EXPECT_EQ(find<QLineEdit>("dvb-tx-frequency")->text(), "437.750");
        EXPECT_FALSE(shown("dvb-tx-summary"));
        EXPECT_FALSE(shown("dvb-tx-timeout-line"));
        EXPECT_FALSE(shown("dvb-attenuation"));
        EXPECT_FALSE(shown("dvb-inhibit"));
        EXPECT_FALSE(shown("dvb-stop"));
        EXPECT_EQ(shown("settings-tx-port"), port == 2);
        // The capacity comes from the parameters alone, so it is shown without a board and is the
        // same for both ports.
        EXPECT_EQ(find<QLabel>("dvb-capacity")->text(),
                  "Channel capacity 2011 kbps; the selected profile needs about 995 kbps.");
    }
}

TEST_F(DvbTxSectionTest, ParametersEditTheCopiesOnly) {
    settings.dvbtTx = DvbTxConfig(435.25, 2, "2/3", "1/32", "QPSK", 1);
    auto& panel = open();
    // Position 0 is the narrowest bandwidth and the lowest code rate, position 3 the longest guard
    // interval, which together make the slowest mode for QPSK.
    choose(find<QComboBox>("dvb-Bandwidth"), 0);  // 1 MHz
    choose(find<QComboBox>("dvb-Code rate (FEC)"), 0);
    choose(find<QComboBox>("dvb-Guard interval"), 3);
    // A reference to the panel's own copy, read after the three choices above have been written to
    // it.
    const auto& config = panel.state().txConfig;
    EXPECT_EQ(config.bandwidthMhz(), 1.0);
    EXPECT_EQ(config.fecRate(), "1/2");
    EXPECT_EQ(config.guardInterval(), "1/4");
    EXPECT_EQ(find<QLabel>("dvb-Bandwidth-help")->text(),
              "Only 2 and 6 MHz keep the board receiving while it transmits.");
    EXPECT_EQ(
        find<QLabel>("dvb-capacity")->text(),
        "Channel capacity 622 kbps; the selected profile needs about 995 kbps. Choose a lower profile or a faster "
        "mode, or the picture will break up.");
    EXPECT_EQ(find<QComboBox>("dvb-Bandwidth")->property("identityKey").toString(), "dvb-Bandwidth-1 MHz");

    // The channel menu writes the field and the copy.
    auto* menu = find<QToolButton>("dvb-tx-channels")->menu();
    // Triggering the action takes the same path as a click in the menu without having to open it.
    menu->findChild<QAction*>("dvb-tx-channel-upper")->trigger();
    EXPECT_EQ(find<QLineEdit>("dvb-tx-frequency")->text(), "437.750");
    EXPECT_EQ(panel.state().txConfig.frequencyMhz(), 437.75);
    // Typing updates the copy as well, so the field and the copy agree without waiting for the
    // save.
    typeInto(find<QLineEdit>("dvb-tx-frequency"), "1255.5");
    EXPECT_EQ(panel.state().txConfig.frequencyMhz(), 1255.5);

    click(find<QCheckBox>("dvb-hevc"));
    click(find<QCheckBox>("dvb-udp"));
    EXPECT_TRUE(panel.state().hevc);
    EXPECT_TRUE(panel.state().udp);
    // Saved into a second record: the changed values must arrive there while the one the dialog
    // was opened on keeps its own.
    StationSettings saved;
    ASSERT_TRUE(panel.state().applyTo(saved));
    // Modulation and port were not touched and come through as they were opened.
    EXPECT_EQ(saved.dvbtTx, DvbTxConfig(1255.5, 1, "1/2", "1/4", "QPSK", 1));
    EXPECT_TRUE(saved.dvbtHevc);
    EXPECT_TRUE(saved.dvbtUdp);
    EXPECT_FALSE(settings.dvbtHevc) << "the settings the dialog edits are untouched";
}

// While the field is shown the check refuses a frequency no board takes; while hidden (an RTL-SDR receives)
// such a text never replaces the frequency the dialog opened with.
TEST_F(DvbTxSectionTest, TheFrequencyRangeHoldsOnSave) {
    struct Case {
        QString text;
        bool valid;
    };
    // Both ends of the range are valid, a tenth outside is not, and blanks around a number are
    // dropped. An empty field counts as no frequency rather than as unchanged.
    const std::vector<Case> cases{{"abc", false}, {"69.9", false}, {"6000.1", false},  {"", false},
                                  {"70", true},   {"6000", true},  {" 1255.25 ", true}};
    settings.dvbtTx = DvbTxConfig(437.75, 2, "2/3", "1/32", "QPSK", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Opened anew for each text, so every round starts from 437.75 with the field in view and
        // no message left over.
        auto& panel = open();
        typeInto(find<QLineEdit>("dvb-tx-frequency"), c.text);
        EXPECT_EQ(panel.validateForSave(), c.valid);
        EXPECT_EQ(shown("dvb-tx-frequency-error"), !c.valid);
        if (!c.valid) {
            EXPECT_EQ(find<QLabel>("dvb-tx-frequency-error")->text(), "Enter 70-6000 MHz.");
        }
        // txConfigToSave() does not rely on the check having stopped the save: for a refused text
        // it gives back 437.75 by itself.
        const double saved = panel.state().txConfigToSave().frequencyMhz();
        EXPECT_EQ(saved, c.valid ? c.text.trimmed().toDouble() : 437.75);

        // The same text with the section hidden.
        choose(find<QComboBox>("dvb-rx-source"), 2);  // RTL-SDR on USB
        ASSERT_FALSE(shown("dvb-tx-section"));
        // An operator could not see or correct a field that is hidden, so it must not block the
        // save. A valid text is still taken, though.
        EXPECT_TRUE(panel.validateForSave());
        EXPECT_EQ(panel.state().txConfigToSave().frequencyMhz(), c.valid ? c.text.trimmed().toDouble() : 437.75);
    }
}

TEST_F(DvbTxSectionTest, TheStatusShapesTheRows) {
    auto board = boardOn8087();
    // An older FPGA, no RF port choice, the weakest attenuation only, a latency line.
    board->script("/api/tx/status", Reply::json(200, txStatusReply("", {{"max_atten_db", -89},
                                                                        {"fpga", {{"v5", false}}},
                                                                        {"latency", {{"ingest_backlog_ms", 13}}}})));
    // The stored values are chosen against this status: a modulation beyond QPSK, an attenuation
    // above the board's limit and a hardware profile.
    settings.dvbtTx = DvbTxConfig(435.25, 2, "2/3", "1/32", "16QAM", 1);
    settings.dvbtAttenuationDb = -20;
    settings.dvbtProfile = DvbProfile::intelQsv720;
    auto& panel = open();
    connectTo(*board);
    ASSERT_TRUE(panel.state().txStatus);
    EXPECT_EQ(find<QLabel>("dvb-tx-summary")->text(), "Transmitter ready");
    auto* modulation = find<QComboBox>("dvb-Modulation");
    EXPECT_EQ(entries(modulation), (QStringList{"QPSK", "16-QAM", "64-QAM"}));
    EXPECT_TRUE(itemEnabled(modulation, 0));
    // The stored 16-QAM stays selectable although the FPGA sends QPSK only, so the menu can show
    // what is set; 64-QAM, which is not stored, is disabled.
    EXPECT_TRUE(itemEnabled(modulation, 1));
    EXPECT_FALSE(itemEnabled(modulation, 2));
    EXPECT_EQ(find<QLabel>("dvb-Modulation-help")->text(), "This board's FPGA sends QPSK only.");
    EXPECT_FALSE(shown("settings-tx-port"));
    auto* attenuation = find<DvbGainSlider>("dvb-attenuation");
    // With -89 dB as the highest level allowed there is nothing to slide over. The stored -20 dB
    // is above that limit and shown as -89.0.
    EXPECT_FALSE(attenuation->slider()->isEnabled());
    EXPECT_EQ(find<QLabel>("dvb-attenuation-value")->text(), "-89.0 dB");
    EXPECT_TRUE(shown("dvb-latency"));
    EXPECT_TRUE(find<QLabel>("dvb-latency")->text().startsWith("Backlog 13 ms"));

    // The stored Quick Sync profile is listed as unavailable; no other Intel profile is offered.
    QStringList intel;
    // Collects the entries that name an Intel encoder by any of three words, so an entry offered
    // by mistake would raise the count above one.
    for (const QString& text : entries(find<QComboBox>("dvb-profile"))) {
        if (text.contains("VA-API") || text.contains("QSV") || text.contains("Quick")) intel << text;
    }
    ASSERT_EQ(intel.size(), 1) << intel.join(" | ").toStdString();
    EXPECT_TRUE(intel[0].endsWith(" (unavailable)"));
    // The unavailable profile remains the current one; opening the dialog does not switch the
    // stored choice to another.
    EXPECT_EQ(find<QComboBox>("dvb-profile")->currentText(), intel[0]);
    screenshot("dvb-transmitter");
}

TEST_F(DvbTxSectionTest, SlidersAndTheAutomaticProfileLabels) {
    auto board = boardOn8087();  // max attenuation -10 dB
    board->script("/api/tx/status", Reply::json(200, txStatusReply("On duty")));
    settings.dvbtAttenuationDb = -20;
    auto& panel = open();
    connectTo(*board);
    auto* slider = find<DvbGainSlider>("dvb-attenuation")->slider();
    EXPECT_TRUE(slider->isEnabled());
    // The keys act on the slider with the focus, and End takes it to the upper limit reported by
    // the board, -10 dB, rather than to a fixed one.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_DOUBLE_EQ(panel.state().attenuationDb, -10.0);
    EXPECT_EQ(find<QLabel>("dvb-attenuation-value")->text(), "-10.0 dB");
    auto* iq = find<DvbGainSlider>("dvb-iq-gain")->slider();
    iq->setFocus();
    // One key press is one whole decibel.
    QTest::keyClick(iq, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(panel.state().iqGainDb, 1.0);

    QStringList automatic;
    for (const QString& text : entries(find<QComboBox>("dvb-profile"))) {
        if (text.contains("kbps")) automatic << text;
    }
    // Joined into one text because only the rates matter here, not which entry carries which or in
    // what order they stand.
    const QString all = automatic.join(" | ");
    EXPECT_TRUE(all.contains("830")) << all.toStdString();
    EXPECT_TRUE(all.contains("1,250")) << all.toStdString();
    EXPECT_TRUE(all.contains("1,670")) << all.toStdString();
}

TEST_F(DvbTxSectionTest, TheTimeOutPickerFollowsTheBoard) {
    struct Case {
        int boardSeconds;
        QString shownText;
        bool offAllowed;
    };
    // The three cases are a value between the minute steps, a value on one of them, and no limit
    // at all, for which the board reports 0.
    for (const Case& c : {Case{90, "90 s", false}, Case{300, "5 min", false}, Case{0, "Off", true}}) {
        SCOPED_TRACE(c.boardSeconds);
        auto board = pairedBoard();
        board->tx.maxTxSec = c.boardSeconds;
        auto& panel = open();
        connectTo(*board);
        ASSERT_TRUE(panel.state().txTimeoutSec);
        auto* box = timeoutBox();
        EXPECT_EQ(box->currentText(), c.shownText);
        const QStringList list = entries(box);
        if (c.boardSeconds == 90) {
            EXPECT_EQ(list.indexOf("90 s"), list.indexOf("1 min") + 1);
            EXPECT_EQ(list.indexOf("2 min"), list.indexOf("90 s") + 1);
        }
        // 90 leaves a remainder of 30 and adds its own entry, making 61. 300 is already among the
        // 60. 0 leaves no remainder but adds Off, which makes 61 again.
        EXPECT_EQ(list.size(), 60 + (c.boardSeconds % 60 != 0 ? 1 : 0) + (c.offAllowed ? 1 : 0));
        auto* off = find<QCheckBox>("dvb-tx-timeout-off");
        EXPECT_EQ(off->isChecked(), c.offAllowed);
        // While the board's own value is off, the box is ticked and locked: clearing it would
        // remove the entry that is selected.
        EXPECT_EQ(off->isEnabled(), c.boardSeconds != 0);
        EXPECT_EQ(find<QLabel>("dvb-tx-timeout-help")->text(),
                  c.boardSeconds == 0
                      ? "The board transmits until you stop it."
                      : "The board stops transmitting after this long on the air. Applies immediately.");
        // The value already shown sends nothing.
        choose(box, box->currentIndex());
        spinFor(50ms);
        EXPECT_EQ(board->requests("/api/admin/tx_rf").size(), 1u) << "only the read";
    }
}

TEST_F(DvbTxSectionTest, ChangingTheTimeOutAndTheBoardsAnswer) {
    auto board = pairedBoard();
    board->tx.maxTxSec = 300;
    // This board keeps at least two minutes.
    board->handle("/api/admin/tx_rf", [&](const fake::Request& request) {
        // The handler serves the read and the change alike. A read may have no JSON body, so an
        // empty object stands in for it, and either way the reply carries the value the board now
        // holds.
        const Json body = request.json().value_or(Json::object());
        if (request.method == "POST" && body.contains("max_tx_sec"))
            board->tx.maxTxSec = std::max(120, body["max_tx_sec"].get<int>());
        return Reply::json(200, Json{{"ok", true}, {"max_tx_sec", board->tx.maxTxSec}});
    });
    auto& panel = open();
    connectTo(*board);
    auto* box = timeoutBox();
    // The panel asks for 60 seconds, the board keeps the larger of 120 and 60 and answers 120.
    choose(box, box->findText("1 min"));
    ASSERT_TRUE(waitUntil([&] { return !panel.state().txTimeoutBusy; }));
    // The panel takes the value from the answer, not the one it sent, and the message tells the
    // operator why the picker moved.
    EXPECT_EQ(panel.state().txTimeoutSec, 120);
    EXPECT_EQ(timeoutBox()->currentText(), "2 min");
    EXPECT_EQ(find<QLabel>("dvb-tx-timeout-error")->text(), "The board stored 2 min instead.");
    EXPECT_TRUE(shown("dvb-tx-timeout-error"));
    // Allowing off adds the entry only.
    click(find<QCheckBox>("dvb-tx-timeout-off"));
    EXPECT_EQ(timeoutBox()->itemText(0), "Off");
    screenshot("dvb-transmitter-timeout");
}

TEST_F(DvbTxSectionTest, OnAirTheChangeIsAskedFirst) {
    auto board = pairedBoard();
    board->tx.maxTxSec = 300;
    // On the air for 200 seconds with 100.2 left. The remainder is rounded up to 101 seconds and
    // shown as 1:41.
    board->script(
        "/api/tx/status",
        Reply::json(
            200,
            txStatusReply("On air", {{"on_air", true},
                                     {"safety", {{"max_tx_sec", 300}, {"tot_rem_s", 100.2}, {"on_air_sec", 200}}}})));
    auto& panel = open();
    connectTo(*board);
    EXPECT_EQ(find<QLabel>("dvb-tx-timeout-help")->text(),
              "The board stops transmitting after this long on the air. Applies immediately. Time left now: 1:41.");
    struct Case {
        QString choice;
        QString text;
        bool change;
    };
    // 2 min is 120 seconds and less than the 200 already on the air, so the text says that
    // transmission stops. Off is stored as 0 but must not count as shorter than 200, so it gets
    // the general text, as does 10 min.
    const std::vector<Case> cases{
        {"2 min",
         "The board applies the new time-out (2 min) immediately. It has been on the air longer than that, so "
         "transmission stops at once.",
         false},
        {"Off",
         "The board applies the new time-out (off) immediately. If it is shorter than the time already on the air, "
         "transmission stops at once.",
         false},
        {"10 min",
         "The board applies the new time-out (10 min) immediately. If it is shorter than the time already on the air, "
         "transmission stops at once.",
         true},
    };
    // The order matters: the two refused changes leave 5 min in place for the next round, and the
    // accepted one comes last because it changes the stored value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.toStdString());
        // The Off entry is missing until the box is ticked, and ticking it a second time would
        // take it away again.
        if (c.choice == "Off" && timeoutBox()->findText("Off") < 0) click(find<QCheckBox>("dvb-tx-timeout-off"));
        // The list also holds the read made at connecting, so each round compares with the count
        // taken just before its choice.
        const auto posts = board->requests("/api/admin/tx_rf").size();
        choose(timeoutBox(), timeoutBox()->findText(c.choice));
        // The question is modal and opens from the event loop, so it is waited for and then
        // answered by its named buttons.
        ASSERT_TRUE(waitUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        EXPECT_EQ(question->windowTitle(), "Change the time-out while on air?");
        EXPECT_EQ(question->text(), c.text);
        click(findNamed<QPushButton>(question, c.change ? "dvb-timeout-change" : "dvb-timeout-cancel"));
        // Both the question and the busy flag have to be gone before the result is judged.
        ASSERT_TRUE(waitUntil([&] { return !panel.state().txTimeoutBusy && !QApplication::activeModalWidget(); }));
        spinFor(50ms);
        if (c.change) {
            // The answer may still be on its way on a slow machine.
            waitUntil([&] { return panel.state().txTimeoutSec == 600; });
            EXPECT_EQ(board->requests("/api/admin/tx_rf").size(), posts + 1);
            EXPECT_EQ(panel.state().txTimeoutSec, 600);
        } else {
            EXPECT_EQ(board->requests("/api/admin/tx_rf").size(), posts) << "nothing sent";
            EXPECT_EQ(timeoutBox()->currentText(), "5 min") << "the picker shows the stored value again";
        }
    }
}

TEST_F(DvbTxSectionTest, ABoardThatNoLongerAcceptsThePairingAsksToPairAgain) {
    auto board = pairedBoard();
    // The board still has the pairing in its list, but this reply refuses the token, as after a
    // removal on the board's side.
    board->script("/api/admin/tx_rf", Reply::json(401, Json{{"ok", false}, {"auth_required", true}}));
    auto& panel = open();
    // Taken before connecting, because the refusal raises it while the panel connects.
    const int generation = panel.state().pairingGeneration;
    connectTo(*board);
    ASSERT_TRUE(waitUntil([&] { return panel.state().txTimeoutError.has_value(); }));
    EXPECT_EQ(*panel.state().txTimeoutError, "The board no longer accepts this app. Pair it again above.");
    EXPECT_EQ(find<QLabel>("dvb-tx-timeout-line")->text(),
              "The board no longer accepts this app. Pair it again above.");
    // After the refusal there is no time-out to show, so the line with the message takes the
    // picker's place.
    EXPECT_FALSE(panel.state().txTimeoutSec);
    // Raised exactly once for one refusal, which lets a part of the dialog that compares it see
    // that the pairing has changed.
    EXPECT_EQ(panel.state().pairingGeneration, generation + 1);
    // The client stops sending the refused token at once, even though the stored pairing is still
    // there.
    EXPECT_TRUE(client_->authHeaders(board->url("/api/tx/status")).empty());
    // The stored pairing goes with the dialog's save.
    const auto stored = runTask(StationSettings::loadBoardPairing(board->identity.uuid));
    ASSERT_TRUE(stored);
    // The token is noted together with the uuid, which identifies the very pairing that was
    // refused and not just the board.
    EXPECT_EQ(panel.state().pairingsToForget.at(board->identity.uuid), stored->token());
    runTask(forgetRefusedPairings(panel.state().pairingsToForget));
    EXPECT_FALSE(runTask(StationSettings::loadBoardPairing(board->identity.uuid)));
}

TEST_F(DvbTxSectionTest, AFailedReadIsShownInPlaceOfThePicker) {
    auto board = pairedBoard();
    // A reply that says ok but lacks the number counts as a failed read. Taking it as 0 would show
    // Off for a board that may well have a limit.
    board->script("/api/admin/tx_rf", Reply::json(200, Json{{"ok", true}}));  // no max_tx_sec
    auto& panel = open();
    connectTo(*board);
    ASSERT_TRUE(waitUntil([&] { return panel.state().txTimeoutError.has_value(); }));
    EXPECT_EQ(*panel.state().txTimeoutError,
              "Could not read the time-out timer: The DVB board did not report its time-out timer.");
    EXPECT_TRUE(shown("dvb-tx-timeout-line"));
}

TEST_F(DvbTxSectionTest, InhibitAndStopActOnTheBoardAtOnce) {
    // This board is not paired: stop and inhibit work here without a pairing, unlike the time-out.
    auto board = boardOn8087();
    board->tx.onAir = true;
    auto& panel = open();
    connectTo(*board);
    auto* inhibit = find<QCheckBox>("dvb-inhibit");
    EXPECT_FALSE(inhibit->isChecked());
    click(inhibit);
    // The tick follows the status read back from the board, so the wait is for that status and not
    // for the click.
    ASSERT_TRUE(waitUntil([&] { return panel.state().txStatus && panel.state().txStatus->inhibit; }));
    EXPECT_TRUE(board->tx.inhibit);
    // Looked up again instead of using the earlier pointer, since the row may have been built anew
    // with the new status.
    EXPECT_TRUE(find<QCheckBox>("dvb-inhibit")->isChecked());

    click(find<QPushButton>("dvb-stop"));
    ASSERT_TRUE(waitUntil([&] { return board->requestCount("/api/tx/stop") == 1; }));
    // Scripted only after the first stop has arrived, so one press proves the success and the next
    // one the failure.
    board->script("/api/tx/stop", Reply::json(500, Json{{"ok", false}, {"error", "dma stuck"}}));
    click(find<QPushButton>("dvb-stop"));
    ASSERT_TRUE(waitUntil([&] { return panel.state().boardError.has_value(); }));
    EXPECT_TRUE(panel.state().boardError->starts_with("Could not stop DVB transmission: "))
        << *panel.state().boardError;
    board->script("/api/tx/inhibit", Reply::json(500, Json{{"ok", false}, {"error", "locked"}}));
    // The board has inhibit on, so this click asks to turn it off.
    click(find<QCheckBox>("dvb-inhibit"));
    // The error of the failed stop is still set at this point; the wait is for its text to be
    // replaced by the new one.
    ASSERT_TRUE(waitUntil([&] { return panel.state().boardError->starts_with("Could not change TX inhibit: "); }));
    EXPECT_TRUE(find<QCheckBox>("dvb-inhibit")->isChecked()) << "the board's flag, not the click";
}
