// The pairing block inside the DVB board panel: whether this station is paired with the selected board, and
// pairing (under a device name and, when the board asks, the code from its pairing page) or unpairing. The
// board's token goes to the secure store and to the panel's handler; it is never shown or logged.
#pragma once

#include "core/async.h"
#include "dvb/sdr_board_client.h"
#include "dvb/sdr_pairing.h"

#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace telvor {

class SdrPairingPanel : public QWidget {
    Q_OBJECT

public:
    using PairingChanged = std::function<void(const std::optional<SdrPairing>&)>;
    struct Handlers {
        // After a pairing was stored, and with none after the pairing was dropped.
        PairingChanged changed;
        // The paired board refused the stored pairing, or it was unpaired: the store is left alone here (the
        // dialog's save deletes it).
        std::function<void(const SdrPairing&)> dropped;
        // Whether the stored pairing's token may go to this board's origin; default: made with its host.
        std::function<bool(const SdrPairing&)> usable;
    };

    // Starts reading the stored pairing and the board's status at once. `origin` is the board's origin
    // (scheme, host and port); every pairing request goes to a path on it, and a stored pairing made with
    // another host is neither sent there nor dropped on its word.
    SdrPairingPanel(QUrl origin, std::string boardUuid, Handlers handlers, SdrBoardClientOptions clientOptions = {},
                    QWidget* parent = nullptr);
    ~SdrPairingPanel() override;

    // Reads the stored pairing and the board's pairing status again.
    QCoro::Task<> refresh();
    QCoro::Task<> pair();
    QCoro::Task<> unpair();

    // The board's pairing page: the origin with the path "/pair".
    QString pairPage() const;
    // "90 s" below two minutes, else whole minutes rounded up ("3 min").
    static std::string waitText(std::chrono::milliseconds wait);

    // Everything is disabled while the dialog saves.
    void setSaving(bool saving);

    bool loading() const { return loading_; }
    bool working() const { return working_; }
    const std::optional<SdrPairing>& pairing() const { return pairing_; }
    const std::optional<SdrPairStatus>& pairStatus() const { return status_; }
    // The last read of the stored pairing failed: the board may be paired with a pairing the keyring holds.
    bool storeUnreadable() const { return unreadable_; }

private:
    SdrBoardClient& client();
    void forget(const SdrPairing& pairing);
    bool usable(const SdrPairing& pairing) const;
    bool pairingRequired() const { return !status_ || status_->pairing; }
    void sync();

    Lifetime lifetime_;
    QUrl origin_;
    std::string boardUuid_;
    Handlers handlers_;
    std::string dropped_;  // the token dropped in this panel: a stored copy of it no longer counts
    SdrBoardClientOptions clientOptions_;
    SdrBoardClient* client_ = nullptr;

    QString deviceName_;
    QString pairingCode_;
    std::optional<SdrPairing> pairing_;
    std::optional<SdrPairStatus> status_;
    bool loading_ = true;
    bool unreadable_ = false;
    bool working_ = false;
    bool saving_ = false;
    std::optional<std::string> error_;

    QLabel* icon_;
    QLabel* stateText_;
    QWidget* busy_;
    QToolButton* refreshButton_;
    QWidget* fields_;
    QLineEdit* nameField_;
    QWidget* codeRow_;
    QLineEdit* codeField_;
    QLabel* pageHint_;
    QLabel* errorLine_;
    QPushButton* pairButton_;
    QPushButton* unpairButton_;
};

}  // namespace telvor
