// The settings dialog's DVB board block: finds a DVB-T board by discovery or by address, shows which one is
// selected, hosts the board's pairing block and the receiver and transmitter sections, and keeps the
// selected board's transmitter status. It talks to boards through the dialog's own board client only.
// Nothing here is stored until the dialog saves (DvbPanelState::applyTo).
#pragma once

#include "core/async.h"
#include "dvb/dvb_client.h"
#include "dvb/iq_radio.h"
#include "dvb/sdr_board_client.h"
#include "settings_dialog/dvb_panel_state.h"
#include "widgets/glyph_icon.h"
#include "widgets/notice_line.h"

#include <QFrame>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace telvor {

class Chip;
class DvbRxSection;
class DvbTxSection;
class SdrPairingPanel;

struct DvbBoardPanelOptions {
    // The board search; default: the board client's SSDP search.
    std::function<QCoro::Task<std::vector<DvbDevice>>()> discover;
    // The RTL-SDR listing; default: onair-cli --list-devices, found the usual way.
    std::function<QCoro::Task<std::vector<OnAirDevice>>()> listRtlSdrs;
    // The pairing block's client.
    SdrBoardClientOptions pairingClient;
};

class DvbBoardPanel : public QFrame {
    Q_OBJECT

public:
    // `client` is the dialog's own board client; it outlives the panel.
    DvbBoardPanel(const StationSettings& settings, DvbClient& client, DvbBoardPanelOptions options = {},
                  QWidget* parent = nullptr);
    ~DvbBoardPanel() override;

    DvbPanelState& state() { return state_; }
    const DvbPanelState& state() const { return state_; }
    DvbClient& client() { return client_; }
    const DvbBoardPanelOptions& options() const { return options_; }

    // Told after every change of the state, so the dialog can follow (Save button, message line, radio source).
    std::function<void()> onChanged;
    // The dialog's own message (the RTL-SDR finder reports there); none clears it.
    std::function<void(const std::optional<std::string>&)> setDialogError;

    // The dialog saves: every control is disabled meanwhile.
    void setSaving(bool saving);
    // Copies the state into the widgets and tells the dialog.
    void changed();

    // Connects to the board at `host`, or at the host field's text.
    QCoro::Task<> connectBoard(std::optional<std::string> host = std::nullopt);
    QCoro::Task<> discoverBoards();
    QCoro::Task<> selectBoard(DvbDevice board);

    // The form check the dialog runs before it saves: the shown transmit frequency must be one a board takes.
    bool validateForSave();

    // The same board (by uuid and host) is still the selected one.
    bool stillSelected(const DvbDevice& board) const;
    // Gives the client the token for the host of the board's transmitter status address.
    void useToken(const DvbDevice& board, const std::string& token);
    // The board refused the stored pairing (or it was unpaired): the dialog's save deletes it.
    void forgetOnSave(const std::string& uuid, const SdrPairing& pairing);

    SdrPairingPanel* pairingPanel() const { return pairing_; }
    DvbTxSection* txSection() const { return tx_; }
    DvbRxSection* rxSection() const { return rx_; }

private:
    void onPairingChanged(const DvbDevice& board, const std::optional<SdrPairing>& pairing);
    // Takes the connecting flag for a new selection or connection; the flag clears only when the latest one
    // that took it ends.
    int beginConnecting();
    void endConnecting(int ticket);
    void sync();
    void syncPairingPanel();

    Lifetime lifetime_;
    DvbPanelState state_;
    DvbClient& client_;
    DvbBoardPanelOptions options_;
    int connectingTicket_ = 0;
    int selection_ = 0;
    bool syncing_ = false;
    // The answer of the last Connect or Discover boards, shown beside those buttons.
    std::optional<std::string> answer_;
    // The last Connect failed: the previous board stays selected, but the board asked for is not connected.
    bool connectFailed_ = false;

    Chip* chip_;
    QLabel* boardLine_;
    QVBoxLayout* pairingSlot_;
    SdrPairingPanel* pairing_ = nullptr;
    QString pairingKey_;
    QWidget* boardsRow_;
    QComboBox* boardsBox_;
    QLineEdit* hostField_;
    QPushButton* discoverButton_;
    QWidget* discoverBusy_;
    QPushButton* connectButton_;
    QWidget* connectBusy_;
    QLabel* answerLine_;
    NoticeLine* conflictWarning_;
    NoticeLine* rxWarning_;
    NoticeLine* txWarning_;
    DvbRxSection* rx_;
    DvbTxSection* tx_;
};

// A section's title row: an 18 px glyph and the title, both in the theme's primary colour.
QWidget* dvbSectionTitle(QWidget* parent, Glyph glyph, const QString& title, const QString& objectName);
// An orange warning row: the warning glyph and the text, hidden while the text is empty.
NoticeLine* dvbWarning(QWidget* parent, const QString& objectName);
// A small indeterminate progress circle.
QWidget* dvbBusyIndicator(QWidget* parent, const QString& objectName);

}  // namespace telvor
