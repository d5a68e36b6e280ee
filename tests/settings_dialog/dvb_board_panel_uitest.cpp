// The DVB board block driven as an operator would: connecting by address, discovering, choosing among the
// boards found, the warnings, and overlapping selections. Discovery is injected except in one case, which runs
// the real SSDP search inside a private network namespace.
#include "dvb_panel_fixture.h"
#include "core/preferences.h"
#include "settings_dialog/sdr_pairing_panel.h"
#include "support/private_network.h"
#include "widgets/chip.h"

#include <QLabel>

#include <map>

using namespace telvor;
using namespace telvor::testing;
using fake::FakeBoard;
using fake::Json;
using fake::Reply;

namespace {

// A discovery that answers after `delay` with the given boards.
DvbBoardPanelOptions discovering(std::vector<DvbDevice> found, std::chrono::milliseconds delay = 0ms) {
    DvbBoardPanelOptions options;
    // The captures are copies, so the list outlives the test's temporary. A coroutine lambda reads
    // its captures through the closure object, so options.discover has to stay alive until the
    // task it started has ended.
    options.discover = [found, delay]() -> QCoro::Task<std::vector<DvbDevice>> {
        // With the default delay of 0 the coroutine never suspends: a QCoro task starts at once,
        // so the answer is already there when discover() returns. A test that wants to look at the
        // panel during the search has to pass a delay.
        if (delay.count() > 0) co_await sleepFor(delay);
        co_return found;
    };
    return options;
}

// The error is raised inside the task and surfaces where the panel awaits it, as it would from a
// search that cannot send.
DvbBoardPanelOptions failingDiscovery() {
    DvbBoardPanelOptions options;
    options.discover = []() -> QCoro::Task<std::vector<DvbDevice>> {
        throw SocketError("Could not send the search.");
        // Never reached, but it makes the lambda a coroutine. Without a co_ keyword the throw
        // would leave the call of discover() itself instead of being kept in the task and rethrown
        // at the co_await.
        co_return std::vector<DvbDevice>{};
    };
    return options;
}

}  // namespace

// Adds no state of its own; it gives these tests their suite name on top of the shared fixture.
class DvbBoardPanelTest : public DvbPanelTest {};

TEST_F(DvbBoardPanelTest, RefusesHostsThatAreNotAnAddressOrNameWithoutAnyRequest) {
    auto board = boardOn8087();
    auto& panel = open();
    // The field takes a bare host and the port is fixed at 8087, so even the right port typed
    // after the address is refused.
    const QString port = board->host() + ":8087";
    // Empty, blank, host with port, a full URL and a name with a space. Three of them contain
    // something that could be read as a host, so the refusal must look at the whole text and not
    // pick a part of it.
    for (const QString& host :
         {QString(), QString("   "), port, QString("http://") + board->host() + "/", QString("my board")}) {
        SCOPED_TRACE(host.toStdString());
        typeInto(find<QLineEdit>("dvb-board-host"), host);
        click(find<QPushButton>("dvb-connect"));
        EXPECT_EQ(panel.state().boardError, "Enter a board IP address or hostname.");
        // Checked straight after the click, without a wait: the refusal happens in the click
        // itself and no selection is ever started.
        EXPECT_FALSE(panel.state().connecting);
    }
    // The absence of a request cannot be waited for, so the event loop runs for a while to let a
    // wrongly sent one reach the board before the count is read.
    spinFor(100ms);
    EXPECT_TRUE(board->requests().empty());
    EXPECT_EQ(find<Chip>("dvb-board-chip")->text(), "Not connected");
    EXPECT_EQ(find<Chip>("dvb-board-chip")->glyph(), Glyph::linkOff);
}

TEST_F(DvbBoardPanelTest, ConnectingSelectsTheBoardAndReadsItsTransmitter) {
    auto board = boardOn8087();
    // Has to be set before connecting, because the name shown later comes from the description the
    // board gives at that moment.
    board->identity.friendlyName = "Rooftop board";
    auto& panel = open();
    connectTo(*board);

    const auto& s = panel.state();
    // An ASSERT, because the next lines dereference the optional board.
    ASSERT_TRUE(s.board);
    EXPECT_EQ(s.board->uuid(), board->identity.uuid);
    EXPECT_FALSE(s.boardError);
    EXPECT_EQ(find<Chip>("dvb-board-chip")->text(), "Connected");
    EXPECT_EQ(find<Chip>("dvb-board-chip")->glyph(), Glyph::check) << "the chip's check mark";
    {
        // Its text reads on its own tint.
        auto* chip = find<Chip>("dvb-board-chip");
        const QImage image = chip->grab().toImage();
        // Row 2 in the middle of the chip lies above the letters, so this pixel is the tint the
        // text is drawn on.
        const QColor tint = image.pixelColor(chip->width() / 2, 2);
        // The crop leaves out the outer edges, 22 px on the left and 8 px on the right, so that
        // they do not count as text. A ratio of 4.5 to 1 is the WCAG minimum for text of normal
        // size.
        EXPECT_GE(strongestContrast(image, image.rect().adjusted(22, 2, -8, -2), tint), 4.5);
    }
    EXPECT_EQ(find<QLabel>("dvb-board-line")->text(), "Rooftop board \u2022 " + board->host());
    ASSERT_TRUE(s.txStatus);
    EXPECT_EQ(find<QLabel>("dvb-tx-summary")->text(), "Transmitter ready");
    // Unpaired: the time-out is not read and the block asks to pair.
    EXPECT_FALSE(s.txTimeoutSec);
    // The time-out sits behind an admin path, and an unpaired station has no token to send there,
    // so it must not even try.
    EXPECT_EQ(board->requestCount("/api/admin/tx_rf"), 0);
    EXPECT_EQ(find<QLabel>("dvb-tx-timeout-line")->text(), "Pair with the board to change its TX time-out timer.");
    EXPECT_TRUE(shown("sdr-pairing"));
    EXPECT_FALSE(shown("board")) << "one board: no dropdown";
    EXPECT_TRUE(find<QPushButton>("dvb-connect")->isEnabled());
    EXPECT_TRUE(panel.state().hostMatches());
    // Besides saving the picture, this resizes the window to its size hint, at least 300 px high.
    // The geometry checks below depend on that size, so they have to come after it.
    screenshot("dvb-board-connected");

    // The picture is as high as the panel's hint, which is more than its wrapped rows need at this width: each
    // label still sits on its field.
    auto* host = find<QLineEdit>("dvb-board-host");
    const QLabel* label = nullptr;
    // The label is looked up by its text. If the wording changes, the pointer stays null and the
    // ASSERT below stops the test before it is dereferenced.
    for (auto* l : panel.findChildren<QLabel*>()) {
        if (l->text() == "Board IP address or hostname") label = l;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_LE(label->height(), label->sizeHint().height() + 4) << "the label is stretched";
    // The gap from the label's bottom to the field's top. A label at y 100 with height 17 and a
    // field at y 121 give 121 - 117 = 4, which passes; spare height put between the two rows would
    // push it over 12.
    EXPECT_LE(host->y() - (label->y() + label->height()), 12);
}

TEST_F(DvbBoardPanelTest, AFailedConnectionKeepsThePreviousBoard) {
    auto board = boardOn8087();
    auto& panel = open();
    connectTo(*board);
    // The probe that found this address is gone once silentHost() returns, so nothing listens
    // there. It cannot be the board's own address, because the probe could not have taken a port
    // already in use.
    const QString silent = silentHost();
    typeInto(find<QLineEdit>("dvb-board-host"), silent);
    click(find<QPushButton>("dvb-connect"));
    // A refused connection ends this quickly; a host that stays mute ends it after the client's
    // connect limit of 1.5 s.
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting; }));
    EXPECT_EQ(panel.state().boardError,
              "Could not connect to a DVB board at " + silent.toStdString() + ". Check the address and network.");
    // The state and the chip part ways here: the earlier board stays selected, while the chip
    // speaks about the host now in the field.
    ASSERT_TRUE(panel.state().board);
    EXPECT_EQ(panel.state().board->host(), board->host().toStdString());
    EXPECT_FALSE(panel.state().hostMatches()) << "the field holds the failed host";
    // The answer is at the button, and the header no longer says the board asked for is connected.
    expectAnswerBeside(
        find<QPushButton>("dvb-connect"), "dvb-board-result",
        "Could not connect to a DVB board at " + silent.toStdString() + ". Check the address and network.");
    EXPECT_EQ(find<Chip>("dvb-board-chip")->text(), "Not connected");
    EXPECT_EQ(find<Chip>("dvb-board-chip")->glyph(), Glyph::linkOff);
    screenshot("dvb-board-connect-failed");
    // Connecting to it again makes it the connected board.
    connectTo(*board);
    EXPECT_EQ(find<Chip>("dvb-board-chip")->text(), "Connected");
    EXPECT_FALSE(shown("dvb-board-result"));
}

TEST_F(DvbBoardPanelTest, StartUpConnectUsesTheStoredHost) {
    auto board = boardOn8087();
    // Set before open(), because the field is filled from the settings when the panel is built.
    settings.dvbtHost = board->host().toStdString();
    auto& panel = open();
    EXPECT_EQ(find<QLineEdit>("dvb-board-host")->text(), board->host());
    spawn(panel.connectBoard(settings.dvbtHost));
    // Read before the event loop runs again: the panel must be busy from the moment the connection
    // starts, not from the first reply.
    EXPECT_TRUE(panel.state().busy());
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting; }));
    EXPECT_TRUE(panel.state().board);
}

TEST_F(DvbBoardPanelTest, DiscoveryChoosesWhichBoardToSelect) {
    auto a = boardOn8087();
    // The first board holds its address on port 8087, so this call moves on to the next free one.
    // Both answer on the same port at different loopback addresses.
    auto b = boardOn8087();
    a->identity.friendlyName = "Board A";
    b->identity.friendlyName = "Board B";
    // deviceOf() takes a snapshot of the description, so the friendly names have to be set above
    // it.
    const DvbDevice deviceA = deviceOf(*a), deviceB = deviceOf(*b);

    struct Case {
        const char* name;
        std::vector<DvbDevice> found;
        std::string storedUuid;
        std::string expected;
        bool dropdown;
    };
    // The second case differs from the first in the stored uuid alone, and that moves the choice
    // from A to B although A is still found first.
    const std::vector<Case> cases{
        {"first found without a stored board", {deviceA, deviceB}, "", deviceA.uuid(), true},
        {"the stored board is preferred", {deviceA, deviceB}, deviceB.uuid(), deviceB.uuid(), true},
        {"a single board, no dropdown", {deviceB}, "", deviceB.uuid(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before open(), so that the panel of this round starts with this stored board.
        settings.dvbtUuid = c.storedUuid;
        auto& panel = open(discovering(c.found));
        click(find<QPushButton>("dvb-discover"));
        // A search that finds boards goes on to select one. Waiting for the end of the search
        // alone could read the state while that selection is still under way.
        ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering && !panel.state().connecting; }));
        ASSERT_TRUE(panel.state().board);
        EXPECT_EQ(panel.state().board->uuid(), c.expected);
        EXPECT_EQ(shown("board"), c.dropdown);
        EXPECT_EQ(find<QLineEdit>("dvb-board-host")->text().toStdString(), panel.state().board->host());
        if (c.dropdown) {
            auto* box = find<QComboBox>("board");
            EXPECT_EQ(box->count(), 2);
            // The entries keep the order in which the boards were found, whichever of them is
            // selected.
            EXPECT_EQ(box->itemText(0), "Board A (" + a->host() + ")");
            EXPECT_EQ(box->property("identityKey").toString().toStdString(), "board-" + c.expected);
            // The closing bracket is added after the choice. When B is expected this compares with
            // "Board B (", B's address and ")".
            EXPECT_EQ(
                box->currentText().toStdString(),
                (c.expected == deviceA.uuid() ? "Board A (" + a->host() : "Board B (" + b->host()).toStdString() + ")");
        }
    }
}

TEST_F(DvbBoardPanelTest, ADiscoveryReselectsTheSelectedBoardAndTheDropdownSwitchesBoards) {
    auto a = boardOn8087();
    auto b = boardOn8087();
    a->script("/api/tx/status", Reply::json(200, txStatusReply("A ready")));
    b->script("/api/tx/status", Reply::json(200, txStatusReply("B ready")));
    auto& panel = open(discovering({deviceOf(*a), deviceOf(*b)}));
    // B is selected first although the search lists A first. A panel that simply took the first
    // board found would end on A and fail the check below.
    connectTo(*b);
    click(find<QPushButton>("dvb-discover"));
    ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering && !panel.state().connecting; }));
    EXPECT_EQ(panel.state().board->uuid(), b->identity.uuid);
    EXPECT_EQ(find<QLabel>("dvb-tx-summary")->text(), "B ready");
    screenshot("dvb-board-discovered");

    choose(find<QComboBox>("board"), 0);
    // Waits for the status as well, since the summary label below is filled from it.
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting && panel.state().txStatus; }));
    EXPECT_EQ(panel.state().board->uuid(), a->identity.uuid);
    EXPECT_EQ(find<QLabel>("dvb-tx-summary")->text(), "A ready");
    EXPECT_EQ(find<QComboBox>("board")->currentIndex(), 0);
    EXPECT_EQ(find<QLineEdit>("dvb-board-host")->text(), a->host());
}

TEST_F(DvbBoardPanelTest, DiscoveryMessages) {
    {
        auto& panel = open(discovering({}));
        click(find<QPushButton>("dvb-discover"));
        // No selection follows an empty or failed search, so the end of the search is enough to
        // wait for here.
        ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering; }));
        EXPECT_EQ(panel.state().boardError,
                  "No DVB boards found. Enter the board IP address below to connect manually.");
        expectAnswerBeside(find<QPushButton>("dvb-discover"), "dvb-board-result",
                           "No DVB boards found. Enter the board IP address below to connect manually.");
        screenshot("dvb-board-none-found");
    }
    {
        // The text of the SocketError is not shown. The operator gets a message that differs from
        // the one for an empty search, so "nothing there" and "could not look" stay
        // distinguishable.
        auto& panel = open(failingDiscovery());
        click(find<QPushButton>("dvb-discover"));
        ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering; }));
        EXPECT_EQ(panel.state().boardError,
                  "Network discovery is unavailable. Enter the board IP address below to connect manually.");
    }
    {
        // The 300 ms keep the search open long enough to read the button's interim state; with no
        // delay it would be over when click() returns.
        auto& panel = open(discovering({}, 300ms));
        click(find<QPushButton>("dvb-discover"));
        EXPECT_EQ(find<QPushButton>("dvb-discover")->text(), "Searching...");
        EXPECT_FALSE(find<QPushButton>("dvb-discover")->isEnabled());
        EXPECT_TRUE(panel.state().busy());
        ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering; }));
        EXPECT_EQ(find<QPushButton>("dvb-discover")->text(), "Discover boards");
    }
}

TEST_F(DvbBoardPanelTest, WarningsForMissingReceiverOrTransmitter) {
    struct Case {
        const char* name;
        std::string model;
        bool rx, tx;
        DvbRxSource source;
        // nullopt means that the warning must be hidden, not that it is shown empty.
        std::optional<std::string> rxWarning, txWarning;
    };
    const std::vector<Case> cases{
        {"Pluto without receiver", "PLUTO+", false, true, DvbRxSource::automatic,
         "Board receiver is unavailable. This app can demodulate the board's IQ samples instead (Receiver below).",
         std::nullopt},
        {"other board without receiver", "Zynq", false, true, DvbRxSource::automatic, "Board receiver is unavailable.",
         std::nullopt},
        {"no transmitter", "PlutoSDR", true, false, DvbRxSource::automatic, std::nullopt,
         "Board transmitter is unavailable."},
        {"no transmitter, receiving from an RTL-SDR", "PlutoSDR", true, false, DvbRxSource::rtlSdr, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, with its identity filled in before connectTo() reads it.
        auto board = boardOn8087();
        board->identity.model = c.model;
        board->identity.rxPresent = c.rx;
        board->identity.txPresent = c.tx;
        // The source is the one argument that varies between the cases. It decides whether the
        // board's transmitter matters at all.
        settings.dvbtRx = DvbIqReceive(c.source, 1255, 2, std::nullopt, "", "", false, std::nullopt);
        auto& panel = open();
        connectTo(*board);
        EXPECT_EQ(shown("dvb-warning-rx"), c.rxWarning.has_value());
        if (c.rxWarning) {
            EXPECT_EQ(find<QLabel>("dvb-warning-rx")->text().toStdString(), *c.rxWarning);
            EXPECT_FALSE(find<QLabel>("dvb-warning-rx-icon")->pixmap().isNull()) << "the warning glyph";
        }
        EXPECT_EQ(shown("dvb-warning-tx"), c.txWarning.has_value());
        if (c.txWarning) {
            EXPECT_EQ(find<QLabel>("dvb-warning-tx")->text().toStdString(), *c.txWarning);
        }
        // Without a transmitter the panel must not ask for its status. An unanswered or failed
        // request would otherwise add an error to what is simply a missing part.
        if (!c.tx) {
            EXPECT_FALSE(panel.state().txStatus);
            EXPECT_EQ(board->requestCount("/api/tx/status"), 0);
            EXPECT_EQ(board->requestCount("/api/admin/tx_rf"), 0);
            EXPECT_FALSE(shown("dvb-stop"));
        }
        // The section depends on the chosen source, not on the board. A board without a
        // transmitter still shows it under "automatic", next to the warning; with an RTL-SDR as
        // source both the section and the warning are gone.
        EXPECT_EQ(shown("dvb-tx-section"), !DvbPanelState::isRtlSource(c.source));
    }
}

TEST_F(DvbBoardPanelTest, AStatusFailureKeepsTheBoardSelected) {
    auto board = boardOn8087();
    board->script("/api/tx/status", Reply::json(500, Json{{"ok", false}, {"error", "fpga busy"}}));
    auto& panel = open();
    connectTo(*board);
    ASSERT_TRUE(panel.state().board);
    ASSERT_TRUE(panel.state().boardError);
    // The rest of the message is the client's own wording of the failure, so the fixed beginning
    // is all that is compared.
    EXPECT_TRUE(panel.state().boardError->starts_with("Connected to board, but TX status failed: "))
        << *panel.state().boardError;
    EXPECT_FALSE(panel.state().txStatus);
}

// The connecting flag belongs to the selection made last: an older one that ends first does not clear it,
// and its late status is dropped.
TEST_F(DvbBoardPanelTest, OverlappingSelectionsTheLatestDecides) {
    auto a = boardOn8087();
    auto b = boardOn8087();
    // B is connected by address and its status takes 1.5 s; the discovery answers once B's status has been
    // asked for, with A, whose status takes 2.5 s. A's selection is the later one.
    Reply slowB = Reply::json(200, txStatusReply("B ready"));
    slowB.delay = 1500ms;
    b->script("/api/tx/status", slowB);
    Reply slowA = Reply::json(200, txStatusReply("A ready"));
    // Both delays stay below the client's limit of 3 s for the head of a reply, so these are slow
    // answers and not time-outs.
    slowA.delay = 2500ms;
    a->script("/api/tx/status", slowA);
    DvbBoardPanelOptions options;
    const DvbDevice deviceA = deviceOf(*a);
    // A plain pointer, valid as long as b lives. The search has to end before the test body
    // returns, and the last wait on `discovering` makes sure of that.
    FakeBoard* boardB = b.get();
    options.discover = [deviceA, boardB]() -> QCoro::Task<std::vector<DvbDevice>> {
        while (boardB->requestCount("/api/tx/status") < 1) co_await sleepFor(20ms);
        co_return std::vector<DvbDevice>{deviceA};
    };

    auto& panel = open(std::move(options));
    // Discover goes first but cannot finish until B's status has been requested. That fixes the
    // order of the two selections without relying on the speed of the machine.
    click(find<QPushButton>("dvb-discover"));
    typeInto(find<QLineEdit>("dvb-board-host"), b->host());
    click(find<QPushButton>("dvb-connect"));
    ASSERT_TRUE(waitUntil([&] { return a->requestCount("/api/tx/status") == 1; }));
    // The board changes as soon as A is selected, before its status is in.
    EXPECT_EQ(panel.state().board->uuid(), a->identity.uuid);
    // B's status comes while A's selection still waits: still connecting, and B's status is dropped.
    spinFor(1700ms);
    EXPECT_TRUE(panel.state().connecting);
    EXPECT_FALSE(panel.state().txStatus);
    EXPECT_FALSE(find<QPushButton>("dvb-connect")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !panel.state().connecting && !panel.state().discovering; }, 5s));
    EXPECT_EQ(panel.state().board->uuid(), a->identity.uuid);
    // An ASSERT, because the summary is read through the optional on the next line.
    ASSERT_TRUE(panel.state().txStatus);
    EXPECT_EQ(panel.state().txStatus->summary, "A ready");
}

TEST_F(DvbBoardPanelTest, AnOlderSelectionEndingLateChangesNothing) {
    auto a = boardOn8087();
    auto b = boardOn8087();
    // A, connected by address, has a slow status; a discovery meanwhile finds only B, which is quick.
    Reply slowA = Reply::json(200, txStatusReply("A ready"));
    slowA.delay = 1500ms;
    a->script("/api/tx/status", slowA);
    b->script("/api/tx/status", Reply::json(200, txStatusReply("B ready")));
    auto& panel = open(discovering({deviceOf(*b)}));
    typeInto(find<QLineEdit>("dvb-board-host"), a->host());
    click(find<QPushButton>("dvb-connect"));
    // Discovery may start only when A's selection is waiting for its status; otherwise A's would
    // not be the older selection still under way.
    ASSERT_TRUE(waitUntil([&] { return a->requestCount("/api/tx/status") == 1; }));
    click(find<QPushButton>("dvb-discover"));
    // Waits for B's own summary and not just for the end of a selection, so that the checks below
    // are made after the quick one has finished and while A's reply is still outstanding.
    ASSERT_TRUE(waitUntil([&] { return panel.state().txStatus && panel.state().txStatus->summary == "B ready"; }));
    EXPECT_FALSE(panel.state().connecting) << "the latest selection has ended";
    EXPECT_FALSE(panel.state().discovering);
    spinFor(1700ms);  // A's status has come by now, and is dropped
    EXPECT_EQ(panel.state().board->uuid(), b->identity.uuid);
    EXPECT_EQ(panel.state().txStatus->summary, "B ready");
    EXPECT_FALSE(panel.state().connecting);
    // The dropped selection must not leave an error behind either.
    EXPECT_FALSE(panel.state().boardError);
}

TEST_F(DvbBoardPanelTest, ClosingWhileASelectionWaitsDropsItsResult) {
    auto board = boardOn8087();
    Reply slow = Reply::json(200, txStatusReply("late"));
    slow.delay = 400ms;
    board->script("/api/tx/status", slow);
    open();
    typeInto(find<QLineEdit>("dvb-board-host"), board->host());
    click(find<QPushButton>("dvb-connect"));
    // The dialog has to close while the panel's coroutine is suspended on the reply, so the
    // request must be out before the window is reset.
    ASSERT_TRUE(waitUntil([&] { return board->requestCount("/api/tx/status") == 1; }));
    window_.reset();  // the dialog closes; the panel goes with it
    // Longer than the 400 ms delay. The client lives on until TearDown, so the reply still arrives
    // and resumes whatever was waiting for it.
    spinFor(700ms);
    // The panel is gone and leaves no state to check: the test passes by getting here without a
    // crash.
    SUCCEED();
}

// The dialog's real discovery: two fake boards answer the SSDP search inside a private network namespace.
TEST_F(DvbBoardPanelTest, RealDiscoveryFindsTwoBoardsInAPrivateNetwork) {
    // Comes first because a socket belongs to the network namespace in which it was created; one
    // opened earlier would stay in the outer network.
    RUN_IN_PRIVATE_NETWORK();
    std::vector<std::unique_ptr<FakeBoard>> boards;
    for (int n : {2, 3}) {
        auto board = std::make_unique<FakeBoard>();
        board->identity.uuid = "cccccccc-0000-0000-0000-00000000000" + std::to_string(n);
        board->identity.friendlyName = "Board " + std::to_string(n);
        ASSERT_TRUE(board->listen(net(n), 8087));
        ASSERT_TRUE(board->startSsdp());
        boards.push_back(std::move(board));
    }
    // Index 1 is the board at 10.211.0.3. Either board may answer first, and storing this uuid
    // makes the choice independent of that.
    settings.dvbtUuid = boards[1]->identity.uuid;
    // No options are passed, so the panel uses the client's own search, with the fixture's window
    // of 600 ms.
    auto& panel = open();
    click(find<QPushButton>("dvb-discover"));
    ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering && !panel.state().connecting; }, 15s));
    ASSERT_EQ(panel.state().boards.size(), 2u);
    ASSERT_TRUE(panel.state().board);
    EXPECT_EQ(panel.state().board->uuid(), boards[1]->identity.uuid);
    EXPECT_EQ(panel.state().board->host(), "10.211.0.3");
    EXPECT_TRUE(shown("board"));
    // The board that was not selected must have seen the search too, which shows that the list
    // came from the network.
    EXPECT_GE(boards[0]->searchesSeen(), 1);
}

// Any device on the LAN can answer the search with the paired board's uuid. Board A (10.211.0.2) is paired;
// a device at 10.211.0.3 claims A's uuid. One press of "Discover boards" sends A's token nowhere but A, shows
// the conflict, selects nothing by itself and keeps A's pairing; choosing the impostor by hand gives it no
// token either, and its "not paired" answer drops nothing.
TEST_F(DvbBoardPanelTest, ADeviceClaimingThePairedBoardsUuidGetsNoTokenAndWipesNothing) {
    RUN_IN_PRIVATE_NETWORK();
    const std::string uuid = "dddddddd-0000-0000-0000-00000000000a";
    const std::string token(64, 'e');
    struct Case {
        const char* what;
        bool boardAnswers;    // A answers the search too
        bool pairingHasHost;  // stored with its host, or as pairings were stored before (the settings' host)
        std::string conflict;
    };
    const std::string rest = " Nothing was selected: choose your board or connect to it by its address.";
    QTemporaryDir prefsDir;
    // Points the preferences at a file in the temporary directory, so the write below does not
    // touch the user's own.
    ScopedPreferencesFile prefs(prefsDir.filePath("preferences.json"));
    // The settings as the station saved them: a pairing of before is their board's.
    ASSERT_TRUE(Preferences().write(
        {{"dvbtHost", QVariant("10.211.0.2")}, {"dvbtUuid", QVariant(QString::fromStdString(uuid))}}));
    // The two flags in all four combinations. The text depends on who answers, not on how the
    // pairing was stored: without a host of its own the pairing takes the one in the settings,
    // 10.211.0.2.
    const std::vector<Case> cases{
        {"both answer", true, true,
         "More than one device answers as the board \"Roof board\" (at 10.211.0.2, 10.211.0.3)." + rest},
        {"both answer, a pairing of before", true, false,
         "More than one device answers as the board \"Roof board\" (at 10.211.0.2, 10.211.0.3)." + rest},
        {"only the impostor answers", false, true,
         "A device at 10.211.0.3 answers as the board \"Roof board\", which this station paired at 10.211.0.2." + rest},
        {"only the impostor answers, a pairing of before", false, false,
         "A device at 10.211.0.3 answers as the board \"Roof board\", which this station paired at 10.211.0.2." + rest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto board = std::make_unique<FakeBoard>();
        board->identity.uuid = uuid;
        board->identity.friendlyName = "Roof board";
        board->pairing.paired[token] = {"a0a0a0a0", "Shack"};
        board->requireToken = true;
        board->tokens = {token};
        ASSERT_TRUE(board->listen(net(2), 8087));
        if (c.boardAnswers) {
            // When this is skipped the board is missing from the search but still listens, so it
            // can be reached by address at the end of the round.
            ASSERT_TRUE(board->startSsdp());
        }
        auto impostor = std::make_unique<FakeBoard>();
        // Copies uuid and name but not the pairing or the token, so to the station it looks like
        // the same board, yet it knows no pairing.
        impostor->identity = board->identity;
        ASSERT_TRUE(impostor->listen(net(3), 8087));
        ASSERT_TRUE(impostor->startSsdp());

        const SdrPairing pairing(token, "a0a0a0a0", "Shack", c.pairingHasHost ? "10.211.0.2" : "");
        runTask(StationSettings::saveBoardPairing(uuid, pairing));
        settings.dvbtUuid = uuid;
        settings.dvbtHost = "10.211.0.2";
        auto& panel = open();
        click(find<QPushButton>("dvb-discover"));
        ASSERT_TRUE(waitUntil([&] { return !panel.state().discovering && !panel.state().connecting; }, 15s));
        // Two devices with one uuid must both stay in the list; merging them by uuid would hide
        // the conflict.
        EXPECT_EQ(panel.state().boards.size(), c.boardAnswers ? 2u : 1u);
        EXPECT_FALSE(panel.state().board) << "nothing is selected by itself";
        EXPECT_EQ(panel.state().boardConflict, c.conflict);
        EXPECT_TRUE(shown("dvb-warning-conflict"));
        EXPECT_EQ(find<QLabel>("dvb-warning-conflict")->text().toStdString(), c.conflict);
        if (c.boardAnswers) screenshot("dvb-board-conflict");

        // The impostor, chosen by hand, gets no token and its answer drops nothing.
        if (c.boardAnswers) {
            auto* box = find<QComboBox>("board");
            // Both entries carry the same name and uuid, so the host in the text is what tells
            // them apart. findText() gives -1 when the entry is missing, and choose() fails on
            // that.
            const int at = box->findText("Roof board (10.211.0.3)");
            choose(box, at);
        } else {
            typeInto(find<QLineEdit>("dvb-board-host"), "10.211.0.3");
            click(find<QPushButton>("dvb-connect"));
        }
        // The pairing block loads on its own after the selection, so its flags are waited for too;
        // before that the label could still show an interim state.
        ASSERT_TRUE(waitUntil([&] {
            auto* p = panel.pairingPanel();
            return panel.state().board && !panel.state().connecting && p && !p->loading() && !p->working();
        }));
        EXPECT_EQ(panel.state().board->host(), "10.211.0.3");
        EXPECT_EQ(find<QLabel>("sdr-pair-state")->text(), "Not paired");
        // Asks the client what it would send to this address; the loop below checks what the
        // device has in fact received.
        EXPECT_TRUE(client_->authHeaders(impostor->url("/api/tx/status")).empty());
        EXPECT_TRUE(panel.state().pairingsToForget.empty());
        for (const auto& request : impostor->requests()) {
            EXPECT_FALSE(request.header("authorization").has_value())
                << request.method.toStdString() << " " << request.target.toStdString();
        }
        EXPECT_EQ(runTask(StationSettings::loadBoardPairing(uuid)), pairing.withHost("10.211.0.2"));

        // The paired board itself still gets its token.
        typeInto(find<QLineEdit>("dvb-board-host"), "10.211.0.2");
        click(find<QPushButton>("dvb-connect"));
        // The other device is still the selected board at first, so the host has to be part of the
        // condition.
        ASSERT_TRUE(waitUntil([&] {
            auto* p = panel.pairingPanel();
            return panel.state().board && panel.state().board->host() == "10.211.0.2" && !panel.state().connecting &&
                   p && !p->loading() && !p->working();
        }));
        EXPECT_EQ(find<QLabel>("sdr-pair-state")->text(), "Paired as Shack");
        EXPECT_TRUE(panel.state().txStatus.has_value());
        ASSERT_FALSE(board->requests("/api/tx/status").empty());
        EXPECT_EQ(board->requests("/api/tx/status").back().header("authorization"),
                  QByteArray::fromStdString("Bearer " + token));
        // Checked again, because the token has been in use since the first check and must still
        // have gone to A alone.
        for (const auto& request : impostor->requests()) EXPECT_FALSE(request.header("authorization").has_value());

        // The panel is closed before its pairing is cleared, so that the next round starts with
        // nothing but the pairing it stores itself.
        window_.reset();
        runTask(StationSettings::clearBoardPairing(uuid));
    }
}

// boardConflict() is called directly with made-up devices: no fixture, panel or network is
// involved.
TEST(DvbBoardConflict, NamesTheHostsThatClaimOneUuid) {
    const auto device = [](const std::string& uuid, const std::string& host) {
        return DvbDevice(uuid, "B", host, "", true, true, QUrl("http://" + QString::fromStdString(host) + "/rx"),
                         QUrl("http://" + QString::fromStdString(host) + "/rx.ts"),
                         QUrl("http://" + QString::fromStdString(host) + "/tx"),
                         QUrl("http://" + QString::fromStdString(host) + "/api/tx/"),
                         QUrl("rtmp://" + QString::fromStdString(host) + "/live"));
    };
    const std::string u1 = "11111111-0000-0000-0000-000000000001", u2 = "22222222-0000-0000-0000-000000000002";
    const std::string rest = " Nothing was selected: choose your board or connect to it by its address.";
    struct Case {
        const char* what;
        std::vector<DvbDevice> found;
        // Maps a uuid to the host it was paired at. An empty map means no pairing; an empty host
        // means a pairing that cannot say where its board was, which is no conflict by itself.
        std::map<std::string, std::string> paired;
        std::optional<std::string> conflict;
    };
    const std::vector<Case> cases{
        {"distinct boards", {device(u1, "10.0.0.1"), device(u2, "10.0.0.2")}, {}, std::nullopt},
        {"the paired board at its host", {device(u1, "10.0.0.1")}, {{u1, "10.0.0.1"}}, std::nullopt},
        {"the paired board, host in other case", {device(u1, "board.LAN")}, {{u1, "board.lan"}}, std::nullopt},
        {"a board without a host of its pairing", {device(u1, "10.0.0.1")}, {{u1, ""}}, std::nullopt},
        {"one uuid at three hosts",
         {device(u1, "10.0.0.1"), device(u1, "10.0.0.2"), device(u2, "10.0.0.4"), device(u1, "10.0.0.3")},
         {},
         "More than one device answers as the board \"B\" (at 10.0.0.1, 10.0.0.2, 10.0.0.3)." + rest},
        {"the paired uuid at a new host",
         {device(u2, "10.0.0.4"), device(u1, "10.0.0.9")},
         {{u1, "10.0.0.1"}},
         "A device at 10.0.0.9 answers as the board \"B\", which this station paired at 10.0.0.1." + rest},
    };
    for (const auto& c : cases) EXPECT_EQ(boardConflict(c.found, c.paired), c.conflict) << c.what;
}
