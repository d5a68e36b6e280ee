// The pairing block inside the DVB board block, against the fake board's pairing interface and the real
// keyring: the states it shows, pairing with and without a code, the refusals, unpairing, and a stored pairing
// the board no longer knows. The token never appears on screen.
#include "dvb_panel_fixture.h"
#include "settings_dialog/sdr_pairing_panel.h"
#include "support/keyring_session.h"
#include "support/private_display.h"

#include <QLabel>
#include <QMessageBox>

using namespace telvor;
using namespace telvor::testing;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

namespace {

std::optional<SdrPairing> storedPairing(const FakeBoard& board) {
    return runTask(StationSettings::loadBoardPairing(board.identity.uuid));
}

// Every text a label or field of the window shows.
QStringList shownTexts(QWidget* root) {
    QStringList texts;
    for (auto* label : root->findChildren<QLabel*>()) texts << label->text();
    for (auto* field : root->findChildren<QLineEdit*>()) texts << field->text();
    return texts;
}

}  // namespace

class DvbPairingPanelTest : public DvbPanelTest {
protected:
    SdrPairingPanel* pairing() { return panel_->pairingPanel(); }
    void waitIdle() {
        ASSERT_TRUE(waitUntil([&] {
            return pairing() && !pairing()->loading() && !pairing()->working() && !panel_->state().connecting;
        }));
    }
    QString stateText() { return find<QLabel>("sdr-pair-state")->text(); }
    QString errorText() { return shown("sdr-pair-error") ? find<QLabel>("sdr-pair-error")->text() : QString(); }
    // Unpair, and the answer to its question.
    void unpair(bool confirm) {
        click(find<QPushButton>("sdr-unpair"));
        ASSERT_TRUE(waitUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }));
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        EXPECT_EQ(question->windowTitle(), "Unpair from this board?");
        click(findNamed<QPushButton>(question, confirm ? "sdr-unpair-confirm" : "sdr-unpair-cancel"));
        ASSERT_TRUE(waitUntil([] { return !QApplication::activeModalWidget(); }));
        // The unpairing runs once the answer is in: until the panel has ended it.
        if (confirm) {
            ASSERT_TRUE(waitUntil([&] { return stateText() == "Not paired" || !errorText().isEmpty(); }));
        }
    }
};

TEST_F(DvbPairingPanelTest, PairingTurnedOffNeedsNothing) {
    auto board = boardOn8087();
    board->pairing.enabled = false;
    open();
    connectTo(*board);
    waitIdle();
    EXPECT_EQ(stateText(), "Pairing not required") << errorText().toStdString();
    EXPECT_FALSE(shown("sdr-pair-name"));
    EXPECT_FALSE(shown("sdr-pair"));
    EXPECT_FALSE(shown("sdr-unpair"));
    EXPECT_TRUE(shown("sdr-pair-refresh"));
}

TEST_F(DvbPairingPanelTest, PairingWithACodeIsUsedAtOnceForTheTransmitter) {
    auto board = boardOn8087();
    board->pairing.codeRequired = true;
    board->requireToken = true;
    board->tx.maxTxSec = 300;
    auto& panel = open();
    connectTo(*board);
    waitIdle();
    // Unpaired, the transmitter refuses: the board is not paired, which is no failure of the read.
    ASSERT_TRUE(panel.state().boardError);
    EXPECT_EQ(*panel.state().boardError, "Not paired. Pair this app with the board below.");
    EXPECT_EQ(stateText(), "Not paired");
    EXPECT_TRUE(shown("sdr-pair-name"));
    EXPECT_EQ(find<QLineEdit>("sdr-pair-name")->text(), "TELVOR on Linux");
    ASSERT_TRUE(shown("sdr-pair-code"));
    const QString page = "http://" + board->host() + ":8087/pair";
    EXPECT_EQ(find<QLabel>("sdr-pair-page")->text(), "Open " + page + " in a browser on your network to see the code");
    screenshot("dvb-pairing-code");

    // A five-digit code is refused here.
    typeInto(find<QLineEdit>("sdr-pair-code"), "12345");
    click(find<QPushButton>("sdr-pair"));
    EXPECT_EQ(errorText(), "Enter the 6-digit code from " + page + ".");
    EXPECT_EQ(board->requestCount("/api/pair"), 0);

    typeInto(find<QLineEdit>("sdr-pair-code"), QString::fromStdString(board->pairing.code));
    click(find<QPushButton>("sdr-pair"));
    waitIdle();
    ASSERT_EQ(board->requestCount("/api/pair"), 1);
    EXPECT_EQ(board->requests("/api/pair")[0].json()->value("name", ""), "TELVOR on Linux");
    const auto stored = storedPairing(*board);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stateText(), "Paired as TELVOR on Linux");
    EXPECT_TRUE(shown("sdr-unpair"));
    EXPECT_FALSE(shown("sdr-pair-code"));
    EXPECT_TRUE(find<QLineEdit>("sdr-pair-code")->text().isEmpty());
    // The reselection read the transmitter and its time-out with the new token.
    ASSERT_TRUE(waitUntil([&] { return panel.state().txTimeoutSec.has_value() && !panel.state().connecting; }));
    EXPECT_EQ(*panel.state().txTimeoutSec, 300);
    EXPECT_TRUE(panel.state().txStatus);
    EXPECT_FALSE(panel.state().boardError);
    const auto statusReads = board->requests("/api/tx/status");
    EXPECT_EQ(statusReads.back().header("authorization"), QByteArray::fromStdString("Bearer " + stored->token()));
    for (const QString& text : shownTexts(window_.get()))
        EXPECT_FALSE(text.contains(QString::fromStdString(stored->token())));
    screenshot("dvb-pairing-paired");
}

TEST_F(DvbPairingPanelTest, NamesAreCleanedAndAnEmptyOneIsRefused) {
    auto board = boardOn8087();
    open();
    connectTo(*board);
    waitIdle();
    for (const QString& name : {QString("   "), QString::fromUtf8("\u00e9\u00e8")}) {
        typeInto(find<QLineEdit>("sdr-pair-name"), name);
        click(find<QPushButton>("sdr-pair"));
        EXPECT_EQ(errorText(), "Enter a device name.");
    }
    EXPECT_EQ(board->requestCount("/api/pair"), 0);
    // The field takes 39 characters; the cleaned name is what the board hears and the pairing keeps.
    typeInto(find<QLineEdit>("sdr-pair-name"), QString(" ") + QString(45, 'x'));
    click(find<QPushButton>("sdr-pair"));
    waitIdle();
    ASSERT_EQ(board->requestCount("/api/pair"), 1);
    EXPECT_EQ(board->requests("/api/pair")[0].json()->value("name", ""), std::string(38, 'x'));
    EXPECT_EQ(stateText(), "Paired as " + QString(38, 'x'));
}

TEST_F(DvbPairingPanelTest, RefusalsShowTheBoardsReasonWithTheWait) {
    struct Case {
        int retryAfter;
        QString wait;
    };
    for (const Case& c : {Case{90, "90 s"}, Case{150, "3 min"}, Case{120, "2 min"}}) {
        SCOPED_TRACE(c.retryAfter);
        auto board = boardOn8087();
        board->pairing.codeRequired = true;
        board->pairing.maxWrongCodes = 0;
        board->pairing.retryAfterSec = c.retryAfter;
        open();
        connectTo(*board);
        waitIdle();
        typeInto(find<QLineEdit>("sdr-pair-code"), "000000");
        click(find<QPushButton>("sdr-pair"));
        waitIdle();
        EXPECT_TRUE(errorText().endsWith(" Try again in " + c.wait + ".")) << errorText().toStdString();
        EXPECT_FALSE(storedPairing(*board));
    }
}

TEST_F(DvbPairingPanelTest, ACodeRefusalSwitchesToCodeEntry) {
    auto board = boardOn8087();
    // The status says no code is needed, but the board then asks for one.
    board->script(
        "/api/pair/status",
        Reply::json(200, Json{{"pairing", true}, {"paired", false}, {"devices", 0}, {"code_required", false}}));
    board->pairing.codeRequired = true;
    open();
    connectTo(*board);
    waitIdle();
    EXPECT_FALSE(shown("sdr-pair-code"));
    click(find<QPushButton>("sdr-pair"));
    waitIdle();
    EXPECT_TRUE(shown("sdr-pair-code"));
    EXPECT_FALSE(errorText().isEmpty());
}

TEST_F(DvbPairingPanelTest, AStoredPairingTheBoardForgotIsDeletedWhenTheDialogSaves) {
    auto board = boardOn8087();
    const SdrPairing old(std::string(64, 'a'), "0badc0de", "Old station", board->host().toStdString());
    runTask(StationSettings::saveBoardPairing(board->identity.uuid, old));
    auto& panel = open();
    connectTo(*board);
    waitIdle();
    EXPECT_EQ(stateText(), "Not paired");
    // The board panel heard of it and no longer sends the old token.
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting; }));
    EXPECT_TRUE(client_->authHeaders(board->url("/api/tx/status")).empty());
    // Still stored until the operator saves; a refresh does not bring it back.
    EXPECT_EQ(storedPairing(*board), old);
    EXPECT_EQ(panel.state().pairingsToForget,
              (std::map<std::string, std::string>{{board->identity.uuid, old.token()}}));
    click(find<QAbstractButton>("sdr-pair-refresh"));
    waitIdle();
    EXPECT_EQ(stateText(), "Not paired");
    runTask(forgetRefusedPairings(panel.state().pairingsToForget));
    EXPECT_FALSE(storedPairing(*board));
}

TEST_F(DvbPairingPanelTest, UnpairingForgetsThePairingAlsoWhenTheBoardForgotItFirst) {
    auto board = boardOn8087();
    open();
    connectTo(*board);
    waitIdle();
    click(find<QPushButton>("sdr-pair"));
    waitIdle();
    ASSERT_TRUE(storedPairing(*board));
    EXPECT_FALSE(client_->authHeaders(board->url("/api/tx/status")).empty());
    board->pairing.paired.clear();  // the board forgot this station
    unpair(true);
    waitIdle();
    EXPECT_EQ(stateText(), "Not paired");
    EXPECT_FALSE(errorText().size()) << errorText().toStdString();
    EXPECT_TRUE(client_->authHeaders(board->url("/api/tx/status")).empty());
    EXPECT_TRUE(shown("sdr-pair"));
    // Deleted from the store by the dialog's save.
    const auto stored = storedPairing(*board);
    ASSERT_TRUE(stored);
    EXPECT_EQ(panel_->state().pairingsToForget.at(board->identity.uuid), stored->token());
    runTask(forgetRefusedPairings(panel_->state().pairingsToForget));
    EXPECT_FALSE(storedPairing(*board));
}

// Unpair asks first: Cancel keeps the pairing and sends nothing; Unpair unpairs, and the board that now wants a
// token is shown as not paired, not as a failed read.
TEST_F(DvbPairingPanelTest, UnpairAsksFirstAndThenSaysNotPaired) {
    auto board = boardOn8087();
    board->requireToken = true;
    auto& panel = open();
    connectTo(*board);
    waitIdle();
    click(find<QPushButton>("sdr-pair"));
    waitIdle();
    ASSERT_TRUE(storedPairing(*board));
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting; }));
    EXPECT_FALSE(panel.state().boardError);

    unpair(false);
    waitIdle();
    EXPECT_EQ(board->requestCount("/api/pair/unpair"), 0);
    EXPECT_TRUE(stateText().startsWith("Paired as ")) << stateText().toStdString();
    EXPECT_TRUE(shown("sdr-unpair"));

    unpair(true);
    waitIdle();
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting; }));
    EXPECT_EQ(stateText(), "Not paired");
    ASSERT_TRUE(panel.state().boardError);
    EXPECT_EQ(*panel.state().boardError, "Not paired. Pair this app with the board below.");
    for (const QString& text : shownTexts(panel_))
        EXPECT_FALSE(text.contains("TX status failed")) << text.toStdString();
    screenshot("dvb-pairing-unpaired");
}

TEST_F(DvbPairingPanelTest, APairingWithoutNameShowsItsId) {
    auto board = boardOn8087();
    const std::string token(64, 'b');
    board->pairing.paired[token] = {"1234abcd", ""};
    runTask(StationSettings::saveBoardPairing(board->identity.uuid,
                                              SdrPairing(token, "1234abcd", "", board->host().toStdString())));
    open();
    connectTo(*board);
    waitIdle();
    EXPECT_EQ(stateText(), "Paired as 1234abcd");
}

TEST_F(DvbPairingPanelTest, AnUnreachableBoardShowsOnlyTheStatusRowAndRetries) {
    auto board = boardOn8087();
    board->script("/api/pair/status", Reply::json(503, Json{{"ok", false}, {"error", "busy"}}));
    open();
    connectTo(*board);
    waitIdle();
    EXPECT_FALSE(errorText().isEmpty());
    EXPECT_FALSE(shown("sdr-pair"));
    EXPECT_FALSE(shown("sdr-pair-name"));
    board->script(
        "/api/pair/status",
        Reply::json(200, Json{{"pairing", true}, {"paired", false}, {"devices", 0}, {"code_required", false}}));
    click(find<QAbstractButton>("sdr-pair-refresh"));
    waitIdle();
    EXPECT_TRUE(errorText().isEmpty());
    EXPECT_TRUE(shown("sdr-pair"));
}

// The keyring holding this station's pairing is locked, and its prompt could not show: the block says that the
// pairing could not be read rather than that there is none, offers no new pairing, and the transmitter's refusal
// sends the operator to the keyring. Unlocked at the prompt of the next refresh, the pairing is read and used.
TEST_F(DvbPairingPanelTest, APairingInALockedKeyringIsNotReadAsNoPairing) {
    RUN_IN_OWN_SESSION(SecretService::keyring);
    auto board = boardOn8087();
    const std::string token(64, 'd');
    board->requireToken = true;
    board->tokens.insert(token);
    board->pairing.paired[token] = {"5eed5eed", "Station"};
    runTask(StationSettings::saveBoardPairing(board->identity.uuid,
                                              SdrPairing(token, "5eed5eed", "Station", board->host().toStdString())));
    ASSERT_TRUE(setPrompterDisplay(""));
    ASSERT_TRUE(lockLoginKeyring());
    auto& panel = open();
    connectTo(*board);
    waitIdle();
    EXPECT_EQ(stateText(), "Pairing not readable");
    EXPECT_TRUE(errorText().startsWith("Could not read pairing: ")) << errorText().toStdString();
    EXPECT_FALSE(shown("sdr-pair-name"));
    EXPECT_FALSE(shown("sdr-pair"));
    ASSERT_TRUE(panel.state().boardError);
    EXPECT_EQ(*panel.state().boardError,
              "Connected to board, but TX status failed: The board pairing could not be read from the keyring. "
              "Unlock your keyring, then refresh the pairing above.");
    screenshot("dvb-pairing-unreadable");

    // The operator refreshes; the keyring asks for its password, which the operator gives.
    PrivateDisplay prompter;
    ASSERT_TRUE(prompter.ready());
    XcbClient x(prompter.name().constData());
    ASSERT_TRUE(setPrompterDisplay(prompter.name()));
    click(find<QAbstractButton>("sdr-pair-refresh"));
    std::optional<xcb_window_t> prompt;
    ASSERT_TRUE(waitUntil([&] { return (prompt = unlockPrompt(x)).has_value(); }, 60s));
    ASSERT_TRUE(answerUnlockPrompt(x, *prompt, true));
    ASSERT_TRUE(waitUntil([&] { return stateText() == "Paired as Station"; }, 60s)) << stateText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting && panel.state().txStatus.has_value(); }, 30s));
    EXPECT_FALSE(panel.state().boardError) << panel.state().boardError.value_or("");
    EXPECT_EQ(client_->authHeaders(board->url("/api/tx/status")).size(), 1u);
    screenshot("dvb-pairing-unlocked");
}

// The same board (one uuid) reached at another address gets a pairing block of its own: pairing then goes to
// the address in use, not to the one the block was first made for.
TEST_F(DvbPairingPanelTest, TheSameBoardAtAnotherAddressPairsThere) {
    auto first = boardOn8087();
    auto second = boardOn8087();
    ASSERT_TRUE(first && second);
    second->identity.uuid = first->identity.uuid;
    open();
    connectTo(*first);
    waitIdle();
    connectTo(*second);
    waitIdle();
    ASSERT_TRUE(shown("sdr-pair"));
    click(find<QPushButton>("sdr-pair"));
    waitIdle();
    EXPECT_EQ(second->requestCount("/api/pair"), 1);
    EXPECT_EQ(first->requestCount("/api/pair"), 0);
    EXPECT_TRUE(storedPairing(*second).has_value());
}
