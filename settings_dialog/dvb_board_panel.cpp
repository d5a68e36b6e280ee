/*
 * Finds, connects to and pairs with a DVB board, and shows the outcome. A typed host and a
 * discovery both end in selectBoard, which reads the stored pairing, gives the client its token
 * and then reads the transmitter's status. This work runs in coroutines over one shared state;
 * each takes a lifetime watch first and checks it after a wait before touching the panel. Two
 * counters let a later run win over an earlier one that is still waiting. Changes to the state are
 * followed by changed(), which redraws the controls and tells the owner.
 */
#include "settings_dialog/dvb_board_panel.h"

#include "core/errors.h"
#include "dvb/iq_radio.h"
#include "services/dialog_wait.h"
#include "settings_dialog/sdr_pairing_panel.h"
#include "settings_dialog/dvb_rx_section.h"
#include "settings_dialog/dvb_tx_section.h"
#include "widgets/chip.h"
#include "widgets/spinner.h"
#include "widgets/station_theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <map>

namespace telvor {

namespace {

// The board's stored pairing, or none; `unreadable` when the store could not be read, which is not the same as
// no pairing stored.
struct StoredPairing {
    std::optional<SdrPairing> pairing;
    bool unreadable = false;
};

// A failed read becomes a flag instead of an exception, so callers carry on without a pairing and
// can still explain why. The uuid is taken by value because it has to survive the wait.
QCoro::Task<StoredPairing> storedPairing(std::string uuid) {
    StoredPairing stored;
    try {
        stored.pairing = co_await StationSettings::loadBoardPairing(uuid);
    } catch (const std::exception&) {
        stored.unreadable = true;
    }
    co_return stored;
}

// A board refused for want of a token that the keyring would hold: it says nothing about the pairing.
bool refusedForWantOfToken(const std::exception& error) {
    // The pointer cast gives null for other kinds of exception, so a network failure is not
    // counted as a refusal.
    const auto* refusal = dynamic_cast<const DvbApiException*>(&error);
    return refusal && refusal->statusCode() == 401;
}

// Light enough for the chip's text to stand 4.5:1 from its own tint.
const QColor kConnected(0x66, 0xBB, 0x6A);
// Also the mark by which selectBoard recognises its own earlier message and withdraws it; the
// message must keep starting with this text.
constexpr std::string_view kStatusFailed = "Connected to board, but TX status failed: ";
constexpr const char* kPairingUnreadable =
    "The board pairing could not be read from the keyring. Unlock your keyring, then refresh the pairing above.";

}  // namespace

// The icon is drawn at the row's device pixel ratio, so its 18 pixels stay sharp on a scaled
// screen.
QWidget* dvbSectionTitle(QWidget* parent, Glyph glyph, const QString& title, const QString& objectName) {
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    const QColor primary = stationColors().primary;
    auto* icon = new QLabel(row);
    icon->setObjectName(objectName + "-icon");
    icon->setPixmap(glyphPixmap(glyph, primary, 18, false, row->devicePixelRatioF()));
    auto* text = new QLabel(title, row);
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, primary);
    text->setPalette(palette);
    layout->addWidget(icon);
    layout->addWidget(text, 1);
    return row;
}

NoticeLine* dvbWarning(QWidget* parent, const QString& objectName) {
    return new NoticeLine(Glyph::warning, warningColor(), objectName, parent);
}

QWidget* dvbBusyIndicator(QWidget* parent, const QString& objectName) {
    auto* busy = new Spinner(parent, 16);
    busy->setObjectName(objectName);
    busy->setFixedSize(16, 16);
    return busy;
}

// The receive and transmit sections are handed the panel itself. The closing sync touches every
// control, so it has to come after all of them are built; it is sync and not changed() because
// there is nothing yet to report to an owner.
DvbBoardPanel::DvbBoardPanel(const StationSettings& settings, DvbClient& client, DvbBoardPanelOptions options,
                             QWidget* parent)
    : QFrame(parent), state_(settings), client_(client), options_(std::move(options)) {
    setObjectName("dvb-board-panel");
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);

    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(dvbSectionTitle(this, Glyph::antenna, "DVB-T board", "dvb-board-title"), 1);
    chip_ = new Chip({}, Qt::gray, this);
    chip_->setObjectName("dvb-board-chip");
    titleRow->addWidget(chip_);
    column->addLayout(titleRow);

    boardLine_ = plainLabel({}, "dvb-board-line", this);
    // Room for two lines of text and a little slack; sync shortens the text to the same two lines.
    boardLine_->setMaximumHeight(boardLine_->fontMetrics().lineSpacing() * 2 + 4);
    column->addWidget(boardLine_);

    pairingSlot_ = new QVBoxLayout;
    column->addLayout(pairingSlot_);

    boardsRow_ = new QWidget(this);
    auto* boardsColumn = new QVBoxLayout(boardsRow_);
    boardsColumn->setContentsMargins(0, 0, 0, 0);
    boardsColumn->addWidget(new QLabel("Discovered DVB board", boardsRow_));
    boardsBox_ = new QComboBox(boardsRow_);
    boardsBox_->setObjectName("board");
    boardsColumn->addWidget(boardsBox_);
    column->addWidget(boardsRow_);

    column->addWidget(new QLabel("Board IP address or hostname", this));
    hostField_ = new QLineEdit(state_.boardHost, this);
    hostField_->setObjectName("dvb-board-host");
    column->addWidget(hostField_);

    auto* buttons = new QHBoxLayout;
    answerLine_ = plainLabel({}, "dvb-board-result", this);
    setFailureLook(answerLine_, true);
    answerLine_->setWordWrap(true);
    answerLine_->hide();
    buttons->addWidget(answerLine_, 1);
    buttons->addStretch(0);
    discoverBusy_ = dvbBusyIndicator(this, "dvb-discover-busy");
    discoverButton_ = new QPushButton(glyphIcon(Glyph::radar), "Discover boards", this);
    discoverButton_->setObjectName("dvb-discover");
    connectBusy_ = dvbBusyIndicator(this, "dvb-connect-busy");
    connectButton_ = new QPushButton(glyphIcon(Glyph::link), "Connect", this);
    connectButton_->setObjectName("dvb-connect");
    buttons->addWidget(discoverBusy_);
    buttons->addWidget(discoverButton_);
    buttons->addWidget(connectBusy_);
    buttons->addWidget(connectButton_);
    column->addLayout(buttons);

    rxWarning_ = dvbWarning(this, "dvb-warning-rx");
    txWarning_ = dvbWarning(this, "dvb-warning-tx");
    conflictWarning_ = dvbWarning(this, "dvb-warning-conflict");
    column->addWidget(conflictWarning_);
    column->addWidget(rxWarning_);
    column->addWidget(txWarning_);

    rx_ = new DvbRxSection(*this, this);
    tx_ = new DvbTxSection(*this, this);
    column->addWidget(rx_);
    column->addWidget(tx_);
    // Height beyond what the rows need goes below them, never between a label and its field.
    column->addStretch(1);

    // textEdited reports typing only, so the setText in sync does not come back here as an edit.
    connect(hostField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.boardHost = text;
        changed();
    });
    // The entries are filled in the order of the found boards, so the index serves for both. The
    // board is passed by value, which keeps it intact if a later discovery replaces the list
    // during the wait.
    connect(boardsBox_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(state_.boards.size())) return;
        spawn(selectBoard(state_.boards[static_cast<std::size_t>(index)]), "board selection");
    });
    connect(discoverButton_, &QPushButton::clicked, this, [this] { spawn(discoverBoards(), "board discovery"); });
    connect(connectButton_, &QPushButton::clicked, this, [this] { spawn(connectBoard(), "board connection"); });
    // Enter goes through the button, so it does nothing while saving or connecting has the button
    // disabled.
    connect(hostField_, &QLineEdit::returnPressed, this, [this] {
        if (connectButton_->isEnabled()) connectButton_->click();
    });

    sync();
}

// Coroutines may still be waiting. Once the lifetime is closed, their next check fails and they
// return without touching the destroyed panel.
DvbBoardPanel::~DvbBoardPanel() { lifetime_.close(); }

void DvbBoardPanel::setSaving(bool saving) {
    state_.saving = saving;
    changed();
}

// The panel's own controls are brought up to date before the owner is told, so the owner's handler
// finds them matching the state.
void DvbBoardPanel::changed() {
    sync();
    if (onChanged) onChanged();
}

// Uuid and host must both match: the same uuid answering at another address is not the selected
// board.
bool DvbBoardPanel::stillSelected(const DvbDevice& board) const {
    return state_.board && state_.board->uuid() == board.uuid() && state_.board->host() == board.host();
}

// The token is filed under the host of the board's status address, not under board.host().
void DvbBoardPanel::useToken(const DvbDevice& board, const std::string& token) {
    client_.setToken(board.txStatusUri().host().toStdString(), token);
}

// Connecting runs can overlap, so each takes a number and only the newest may clear the flag.
// connectBoard takes 1, say, and the selectBoard inside it takes 2: ending 2 clears the flag and
// the later end of 1 does nothing. If the connection fails before selectBoard is reached, 1 is
// still the newest and clears it.
int DvbBoardPanel::beginConnecting() {
    state_.connecting = true;
    return ++connectingTicket_;
}

void DvbBoardPanel::endConnecting(int ticket) {
    if (ticket == connectingTicket_) state_.connecting = false;
}

// Uses `given` when there is one, otherwise the typed host. A malformed host ends the run before
// the connecting flag is set and before anything is sent.
QCoro::Task<> DvbBoardPanel::connectBoard(std::optional<std::string> given) {
    const auto live = lifetime_.watch();
    std::string host;
    try {
        host = dvbValidatedHost(given ? *given : state_.boardHost.toStdString());
    } catch (const FormatError&) {
        state_.boardError = "Enter a board IP address or hostname.";
        answer_ = state_.boardError;
        changed();
        co_return;
    }
    const int ticket = beginConnecting();
    state_.boardError.reset();
    answer_.reset();
    changed();
    try {
        // The address is put together part by part, so the host is not parsed as a piece of a
        // longer address.
        QUrl address;
        address.setScheme("http");
        address.setHost(QString::fromStdString(host));
        address.setPort(kDvbBoardPort);
        address.setPath("/device.json");
        // The answer is held locally until selectBoard takes it, so a failed attempt leaves the
        // earlier selection in the state.
        DvbDevice board = co_await client_.connect(address);
        if (!live.exists()) co_return;
        co_await selectBoard(std::move(board));
        if (!live.exists()) co_return;
    } catch (const std::exception&) {
        if (!live.exists()) co_return;
        // Meant for a failed connection. A failed transmitter status is caught and worded inside
        // selectBoard and does not arrive here.
        state_.boardError = "Could not connect to a DVB board at " + host + ". Check the address and network.";
        answer_ = state_.boardError;
        // An earlier board may still be selected; this flag makes the chip say "Not connected" all
        // the same. The next selectBoard clears it.
        connectFailed_ = true;
    }
    endConnecting(ticket);
    changed();
}

// The discovering flag stays set through the search, the pairing reads and the selection that
// follows. The early returns skip clearing it, but they are taken only when the panel is gone.
QCoro::Task<> DvbBoardPanel::discoverBoards() {
    const auto live = lifetime_.watch();
    state_.discovering = true;
    state_.boardError.reset();
    state_.boardConflict.reset();
    answer_.reset();
    changed();
    try {
        // GCC 12 mishandles co_await inside a conditional expression: one branch each.
        const auto discover = options_.discover;
        std::vector<DvbDevice> found;
        if (discover) {
            found = co_await discover();
        } else {
            found = co_await client_.discover();
        }
        if (!live.exists()) co_return;
        state_.boards = found;
        // The host each found board's stored pairing was made with: a device elsewhere that answers with the
        // uuid is no reason to hand it the token, nor to select it.
        std::map<std::string, std::string> pairedHosts;
        for (const auto& board : found) {
            // One uuid may answer from several hosts; its pairing is read from the store once.
            if (pairedHosts.contains(board.uuid())) continue;
            const StoredPairing stored = co_await storedPairing(board.uuid());
            if (!live.exists()) co_return;
            const std::optional<SdrPairing>& pairing = stored.pairing;
            // No pairing and an unreadable store both enter as an empty host; boardConflict is not
            // told which it was.
            pairedHosts[board.uuid()] = pairing ? pairing->host() : std::string();
        }
        state_.boardConflict = boardConflict(found, pairedHosts);
        if (found.empty()) {
            state_.boardError = "No DVB boards found. Enter the board IP address below to connect manually.";
            answer_ = state_.boardError;
        } else if (state_.boardConflict) {
            changed();  // the operator chooses
        } else {
            // Prefers the board already selected, then the stored one, then the first found. With
            // A and B found and B stored, B is chosen; with C stored, A is. The list cannot be
            // empty here, so front() is valid.
            const std::string wanted = state_.board ? state_.board->uuid() : state_.storedUuid;
            DvbDevice chosen = found.front();
            for (const auto& board : found) {
                if (board.uuid() == wanted) {
                    chosen = board;
                    break;
                }
            }
            // Discovery still counts as running during this wait, so the board list and the
            // discover button stay disabled until the selection is finished.
            co_await selectBoard(std::move(chosen));
            if (!live.exists()) co_return;
        }
    } catch (const std::exception&) {
        if (!live.exists()) co_return;
        state_.boardError = "Network discovery is unavailable. Enter the board IP address below to connect manually.";
        answer_ = state_.boardError;
    }
    state_.discovering = false;
    changed();
}

// Makes the board current at once and fills in what must be read afterwards. Its own number in
// selection_ is compared after the waits: if another selection has begun meanwhile, this one no
// longer writes its results.
QCoro::Task<> DvbBoardPanel::selectBoard(DvbDevice board) {
    const auto live = lifetime_.watch();
    if (!live) co_return;
    const int mine = ++selection_;
    const int ticket = beginConnecting();
    // Everything read from the previous board is dropped before the first wait, so its transmitter
    // status and timeout are not shown under the new board's name. The host field takes over the
    // board's own host.
    state_.board = board;
    connectFailed_ = false;
    answer_.reset();
    state_.boardHost = QString::fromStdString(board.host());
    state_.txStatus.reset();
    state_.txTimeoutSec.reset();
    state_.txTimeoutError.reset();
    changed();

    StoredPairing stored = co_await storedPairing(board.uuid());
    if (!live.exists()) co_return;
    std::optional<SdrPairing> pairing = std::move(stored.pairing);
    // The token goes only to the host the pairing was made with; a device elsewhere with the board's uuid
    // gets none.
    if (pairing && !state_.pairingUsableWith(*pairing, board.uuid(), board.host())) pairing.reset();
    // A later selection has set the token it read; an older pairing must not replace it.
    if (selection_ == mine) useToken(board, pairing ? pairing->token() : std::string());

    try {
        // Comes after the token was set, because the board may refuse the status without it. A
        // board without a transmitter is not asked.
        if (selection_ == mine && board.txPresent()) {
            DvbTxStatus status = co_await client_.txStatus(board);
            if (!live.exists()) co_return;
            // Checked again, since another board may have been selected while the status was on
            // its way.
            if (selection_ == mine) {
                state_.txStatus = std::move(status);
                // A read that works again (after pairing) takes back what an earlier one reported.
                if (state_.boardError && state_.boardError->starts_with(kStatusFailed)) state_.boardError.reset();
                changed();
                // The transmit timeout is read only with a pairing that passed the host check
                // above.
                if (pairing) {
                    co_await tx_->loadTxTimeout(board);
                    if (!live.exists()) co_return;
                }
            }
        }
    } catch (const std::exception& e) {
        if (!live.exists()) co_return;
        if (selection_ == mine) {
            // When the keyring could not be read and the board answers 401, the text points to the
            // keyring, as the refusal follows from the missing token. Any other failure shows its
            // own message.
            state_.boardError = std::string(kStatusFailed) +
                                (stored.unreadable && refusedForWantOfToken(e) ? kPairingUnreadable : e.what());
            // Also beside the board's own buttons: the dialog's error line is at the foot of the form, out of
            // sight while the operator looks at the board.
            answer_ = state_.boardError;
        }
    }
    // Outdated selections come through here too. If number 1 ends while number 2 is still reading,
    // the ticket does not match and the busy sign stays.
    endConnecting(ticket);
    changed();
}

// Only noted in the state; nothing is deleted here. A second pairing dropped for the same uuid
// replaces the first token.
void DvbBoardPanel::forgetOnSave(const std::string& uuid, const SdrPairing& pairing) {
    state_.pairingsToForget[uuid] = pairing.token();
}

// A new pairing withdraws a planned removal for that board. The token is updated even if the board
// is no longer selected. If it still is, it is selected again, after the token change, so that
// status and timeout are read with the new rights.
void DvbBoardPanel::onPairingChanged(const DvbDevice& board, const std::optional<SdrPairing>& pairing) {
    if (pairing) state_.pairingsToForget.erase(board.uuid());
    useToken(board, pairing ? pairing->token() : std::string());
    if (stillSelected(board)) spawn(selectBoard(board), "board selection");
}

// changed() runs whatever the result, so that messages set by the check become visible.
bool DvbBoardPanel::validateForSave() {
    const bool ok = tx_->validate();
    changed();
    return ok;
}

// The pairing panel belongs to one board at one host and one pairing generation. While that key
// stays the same, the panel and whatever it is doing are kept; raising the generation forces a new
// one. Without a board the key is empty and the old panel goes.
void DvbBoardPanel::syncPairingPanel() {
    const QString key = state_.board
                            ? QString::fromStdString("pair-" + state_.board->uuid() + "-" + state_.board->host() + "-" +
                                                     std::to_string(state_.pairingGeneration))
                            : QString();
    if (key != pairingKey_) {
        if (pairing_) {
            // Its own coroutines may be on the stack: it goes at the next turn, out of sight and out of reach.
            pairing_->hide();
            pairing_->setParent(nullptr);
            pairing_->deleteLater();
            pairing_ = nullptr;
        }
        pairingKey_ = key;
        if (state_.board) {
            // A copy, so the handlers keep speaking of the board this panel was made for even
            // after another has been selected.
            const DvbDevice board = *state_.board;
            const auto live = lifetime_.watch();
            // The handler may run after the panel is gone (a pairing stored just before): it then does nothing.
            auto handler = [this, live, board](const std::optional<SdrPairing>& pairing) {
                if (live.exists()) onPairingChanged(board, pairing);
            };
            auto dropped = [this, live, board](const SdrPairing& pairing) {
                if (live.exists()) forgetOnSave(board.uuid(), pairing);
            };
            auto usable = [this, live, board](const SdrPairing& pairing) {
                return live.exists() && state_.pairingUsableWith(pairing, board.uuid(), board.host());
            };
            pairing_ = new SdrPairingPanel(
                sdrBoardOrigin(board.txStatusUri()), board.uuid(),
                SdrPairingPanel::Handlers{std::move(handler), std::move(dropped), std::move(usable)},
                options_.pairingClient, this);
            pairing_->setProperty("identityKey", key);
            pairingSlot_->addWidget(pairing_);
        }
    }
    // Applied at each sync, so a panel created during a save is disabled as well.
    if (pairing_) pairing_->setSaving(state_.saving);
}

// Setting controls and syncing the sections can lead back here through changed(); such a nested
// call returns at once instead of starting another round.
void DvbBoardPanel::sync() {
    if (syncing_) return;
    syncing_ = true;
    const auto& s = state_;
    if (s.board && !connectFailed_) {
        chip_->set("Connected", kConnected, Glyph::check);
    } else {
        chip_->set("Not connected", stationColors().onSurfaceVariant, Glyph::linkOff);
    }
    boardLine_->setVisible(s.board.has_value());
    if (s.board) {
        const QString line = QString::fromStdString(s.board->friendlyName() + " \u2022 " + s.board->host());
        // Before the first layout the label has no width, so 320 is assumed, and a very narrow
        // label counts as 80. The text may fill two lines less 16 pixels lost to wrapping: 320
        // gives 624.
        const int width = std::max(80, boardLine_->width() > 0 ? boardLine_->width() : 320);
        boardLine_->setText(boardLine_->fontMetrics().elidedText(line, Qt::ElideRight, width * 2 - 16));
    }
    syncPairingPanel();

    // With a single board there is nothing to choose between.
    boardsRow_->setVisible(s.boards.size() >= 2);
    {
        const QSignalBlocker block(boardsBox_);
        const QString key = QString::fromStdString("board-" + (s.board ? s.board->uuid() : std::string()));
        QStringList entries;
        for (const auto& board : s.boards) {
            entries << QString::fromStdString(board.friendlyName() + " (" + board.host() + ")");
        }
        QStringList shown;
        for (int i = 0; i < boardsBox_->count(); ++i) shown << boardsBox_->itemText(i);
        // Refilled only when the selected uuid or the texts differ, so an unrelated change does
        // not disturb a list the operator has open.
        if (boardsBox_->property("identityKey").toString() != key || shown != entries) {
            boardsBox_->clear();
            boardsBox_->addItems(entries);
            boardsBox_->setProperty("identityKey", key);
        }
        // Stays -1 when the selected board is not among the found ones, for example after
        // connecting by a typed address.
        int current = -1;
        for (std::size_t i = 0; i < s.boards.size(); ++i) {
            if (s.board && stillSelected(s.boards[i])) {
                current = static_cast<int>(i);
                break;
            }
        }
        boardsBox_->setCurrentIndex(current);
        boardsBox_->setEnabled(!s.saving && !s.discovering);
    }

    // Setting the text moves the cursor to the end, so it is left alone when equal; otherwise
    // typing in the middle of the host would jump after each key.
    if (hostField_->text() != s.boardHost) hostField_->setText(s.boardHost);
    hostField_->setEnabled(!s.saving);
    discoverButton_->setText(s.discovering ? "Searching..." : "Discover boards");
    discoverButton_->setEnabled(!s.saving && !s.discovering);
    discoverBusy_->setVisible(s.discovering);
    // A running discovery does not block connecting; the tickets and the selection number sort out
    // the overlap.
    connectButton_->setEnabled(!s.saving && !s.connecting);
    connectBusy_->setVisible(s.connecting);
    answerLine_->setText(answer_ ? QString::fromStdString(*answer_) : QString());
    answerLine_->setVisible(answer_.has_value());

    const bool noRx = s.board && !s.board->rxPresent();
    rxWarning_->setText(!noRx                ? QString()
                        : s.board->isPluto() ? "Board receiver is unavailable. This app can demodulate the board's IQ "
                                               "samples instead (Receiver below)."
                                             : "Board receiver is unavailable.");
    // No warning when the receive source is an RTL one, even if the board lacks a transmitter.
    const bool noTx = s.board && !s.board->txPresent() && !DvbPanelState::isRtlSource(s.rxSource);
    txWarning_->setText(noTx ? "Board transmitter is unavailable." : "");
    conflictWarning_->setText(QString::fromStdString(s.boardConflict.value_or("")));

    rx_->sync();
    // The section is synced even while hidden, so it is already current when it appears.
    tx_->setVisible(s.transmitterShown());
    tx_->sync();
    syncing_ = false;
}

}  // namespace telvor
