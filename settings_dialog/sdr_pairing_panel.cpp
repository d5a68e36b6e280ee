/*
 * Keeps one board's pairing with this station: it loads the stored pairing, asks the board whether
 * it still holds, and lets the operator pair or unpair. The coroutines refresh(), pair() and
 * unpair() write shared state (pairing, status, error text and busy flags), and sync() turns that
 * state into what the widgets show. Other parts of the dialog learn of a gained or lost pairing
 * through the handlers. A new pairing is stored at once, while a lost one is reported and its
 * token remembered, so a stored copy is not taken up again. After a co_await, the lifetime watch
 * is tested before members are touched, because the panel may have been closed meanwhile.
 */
#include "settings_dialog/sdr_pairing_panel.h"

#include "core/station_settings.h"
#include "services/dialog_wait.h"
#include "widgets/dialog_await.h"
#include "widgets/glyph_icon.h"
#include "widgets/spinner.h"
#include "widgets/station_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace telvor {

namespace {

// The device name this station offers the board until the operator types another.
constexpr const char* kDefaultDeviceName = "TELVOR on Linux";

// The two flags are separate because a board that needs no pairing shows the joined link in the
// normal text colour; green is kept for a pairing that is really held.
QPixmap statusIcon(bool linked, bool green, qreal ratio) {
    const QColor color = green ? QColor(0x43, 0xA0, 0x47) : stationColors().onSurface;
    return glyphPixmap(linked ? Glyph::link : Glyph::linkOff, color, 18, false, ratio);
}

}  // namespace

SdrPairingPanel::SdrPairingPanel(QUrl origin, std::string boardUuid, Handlers handlers,
                                 SdrBoardClientOptions clientOptions, QWidget* parent)
    : QWidget(parent),
      origin_(std::move(origin)),
      boardUuid_(std::move(boardUuid)),
      handlers_(std::move(handlers)),
      clientOptions_(clientOptions),
      deviceName_(kDefaultDeviceName) {
    setObjectName("sdr-pairing");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    auto* row = new QHBoxLayout;
    icon_ = new QLabel(this);
    icon_->setObjectName("sdr-pair-icon");
    stateText_ = plainLabel({}, "sdr-pair-state", this);
    // Room for two lines of text plus a small margin, so a long device name cannot stretch the
    // row.
    stateText_->setMaximumHeight(stateText_->fontMetrics().lineSpacing() * 2 + 4);
    busy_ = new Spinner(this, 18);
    busy_->setObjectName("sdr-pair-busy");
    busy_->setFixedSize(18, 18);
    refreshButton_ = new QToolButton(this);
    refreshButton_->setObjectName("sdr-pair-refresh");
    refreshButton_->setIcon(glyphIcon(Glyph::refresh));
    refreshButton_->setToolTip("Refresh pairing status");
    row->addWidget(icon_);
    row->addWidget(stateText_, 1);
    row->addWidget(busy_);
    row->addWidget(refreshButton_);
    column->addLayout(row);

    fields_ = new QWidget(this);
    auto* fieldColumn = new QVBoxLayout(fields_);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->addWidget(new QLabel("Device name", fields_));
    nameField_ = new QLineEdit(deviceName_, fields_);
    nameField_->setObjectName("sdr-pair-name");
    nameField_->setMaxLength(39);
    fieldColumn->addWidget(nameField_);
    codeRow_ = new QWidget(fields_);
    auto* codeColumn = new QVBoxLayout(codeRow_);
    codeColumn->setContentsMargins(0, 0, 0, 0);
    codeColumn->addWidget(new QLabel("Pairing code", codeRow_));
    codeField_ = new QLineEdit(codeRow_);
    codeField_->setObjectName("sdr-pair-code");
    // Matches the six digits that pair() demands. The input hint below merely suggests a digit
    // keyboard and does not stop letters, so pair() still checks the code.
    codeField_->setMaxLength(6);
    codeField_->setInputMethodHints(Qt::ImhDigitsOnly);
    codeColumn->addWidget(codeField_);
    pageHint_ =
        plainLabel("Open " + pairPage() + " in a browser on your network to see the code", "sdr-pair-page", codeRow_);
    QFont small = pageHint_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    pageHint_->setFont(small);
    codeColumn->addWidget(pageHint_);
    fieldColumn->addWidget(codeRow_);
    column->addWidget(fields_);

    errorLine_ = plainLabel({}, "sdr-pair-error", this);
    setFailureLook(errorLine_, true);
    column->addWidget(errorLine_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    pairButton_ = new QPushButton(glyphIcon(Glyph::link), "Pair", this);
    pairButton_->setObjectName("sdr-pair");
    unpairButton_ = new QPushButton(glyphIcon(Glyph::linkOff), "Unpair", this);
    unpairButton_->setObjectName("sdr-unpair");
    buttons->addWidget(pairButton_);
    buttons->addWidget(unpairButton_);
    column->addLayout(buttons);

    // textEdited fires for typing but not for setText(), so sync() can write the fields without
    // these handlers running in return.
    connect(nameField_, &QLineEdit::textEdited, this, [this](const QString& text) { deviceName_ = text; });
    connect(codeField_, &QLineEdit::textEdited, this, [this](const QString& text) { pairingCode_ = text; });
    // Return in the code (or the name) pairs, as the Pair button would.
    const auto pairOnReturn = [this] {
        // click() would also work on a hidden button, hence the visibility test: Return does
        // nothing once a pairing is held or before the board's status is known.
        if (pairButton_->isVisible() && pairButton_->isEnabled()) pairButton_->click();
    };
    connect(codeField_, &QLineEdit::returnPressed, this, pairOnReturn);
    connect(nameField_, &QLineEdit::returnPressed, this, pairOnReturn);
    connect(refreshButton_, &QToolButton::clicked, this, [this] { spawn(refresh(), "pairing refresh"); });
    connect(pairButton_, &QPushButton::clicked, this, [this] { spawn(pair(), "pairing"); });
    connect(unpairButton_, &QPushButton::clicked, this, [this] { spawn(unpair(), "unpairing"); });

    // No status is known yet, so this first pass hides the fields and both pairing buttons; they
    // can appear once the refresh below has an answer.
    sync();
    spawn(refresh(), "pairing refresh");
}

SdrPairingPanel::~SdrPairingPanel() {
    // Requests in flight end with the client (a child of this panel); their results are dropped.
    lifetime_.close();
}

SdrBoardClient& SdrPairingPanel::client() {
    // Made on first use and then shared by all requests. The panel is its Qt parent and deletes
    // it, so callers must not keep the reference beyond the panel's life.
    if (!client_) client_ = new SdrBoardClient(origin_, clientOptions_, this);
    return *client_;
}

QString SdrPairingPanel::pairPage() const {
    QUrl page = origin_;
    page.setPath("/pair");
    return page.toString();
}

// Rounds up, so the operator is not told to retry too early: 1 ms gives "1 s" and 90000 ms gives
// "90 s". From 120 seconds on it counts in minutes, also rounded up, so 121 s becomes (121 + 59) /
// 60 = "3 min". A negative wait counts as 0.
std::string SdrPairingPanel::waitText(std::chrono::milliseconds wait) {
    const auto ms = std::max<std::int64_t>(0, wait.count());
    const std::int64_t seconds = (ms + 999) / 1000;
    if (seconds < 120) return std::to_string(seconds) + " s";
    return std::to_string((seconds + 59) / 60) + " min";
}

// Locks the inputs while the dialog saves. A request already running is not cancelled and still
// updates the panel when it ends.
void SdrPairingPanel::setSaving(bool saving) {
    saving_ = saving;
    sync();
}

// Reads the stored pairing first and then asks the board with its token, or with an empty one if
// there is no usable pairing. If the board request fails, the earlier pairing and status stay in
// place and just the error is shown.
QCoro::Task<> SdrPairingPanel::refresh() {
    const auto live = lifetime_.watch();
    loading_ = true;
    error_.reset();
    sync();
    try {
        // A store that cannot be read is no missing pairing: the board's status is still read (it may need no
        // pairing at all), but the panel offers no new pairing over one the keyring may hold.
        std::optional<SdrPairing> stored;
        std::optional<std::string> storeError;
        try {
            stored = co_await StationSettings::loadBoardPairing(boardUuid_);
        } catch (const std::exception& e) {
            storeError = e.what();
        }
        if (!live.exists()) co_return;
        // Taken before the flag is overwritten, since the handler call further down needs to see
        // the change from unreadable to readable.
        const bool wasUnreadable = unreadable_;
        unreadable_ = storeError.has_value();
        // A pairing made with another host is not this device's: its token is not sent here, and this
        // device's answer does not drop it.
        if (stored && !usable(*stored)) stored.reset();
        // Named first: GCC 12 mishandles a conditional inside a co_await operand.
        const std::string token = stored ? stored->token() : std::string();
        const SdrPairStatus status = co_await client().status(token);
        if (!live.exists()) co_return;
        // The board asks for pairing but does not accept this token, so the pairing is dead. When
        // the board needs no pairing, a stored one is kept even if it reports unpaired.
        if (stored && status.pairing && !status.paired) {
            forget(*stored);
            stored.reset();
        }
        pairing_ = stored;
        status_ = status;
        if (storeError) error_ = "Could not read pairing: " + *storeError;
        // Readable again (the keyring was unlocked): the board panel takes the token it could not have before.
        if (wasUnreadable && !unreadable_ && pairing_ && handlers_.changed) handlers_.changed(pairing_);
    } catch (const SdrBoardException& e) {
        if (!live.exists()) co_return;
        error_ = e.what();
    } catch (const std::exception& e) {
        if (!live.exists()) co_return;
        error_ = std::string("Could not read pairing: ") + e.what();
    }
    // Reached after success and after failure alike; the early returns above happen when the panel
    // is gone and has no flag left to clear.
    loading_ = false;
    sync();
}

// Checks the input, asks the board for a pairing, stores it and then announces it. Both input
// checks return before the busy flag is set, so they need no clean-up.
QCoro::Task<> SdrPairingPanel::pair() {
    const auto live = lifetime_.watch();
    const QString code = pairingCode_.trimmed();
    const bool codeRequired = status_ && status_->codeRequired;
    const std::string name = sdrDeviceName(deviceName_.toStdString());
    if (name.empty()) {
        error_ = "Enter a device name.";
        sync();
        co_return;
    }
    static const QRegularExpression sixDigits("^[0-9]{6}$");
    if (codeRequired && !sixDigits.match(code).hasMatch()) {
        error_ = "Enter the 6-digit code from " + pairPage().toStdString() + ".";
        sync();
        co_return;
    }
    working_ = true;
    error_.reset();
    sync();
    // The handler is kept in the frame: the panel may be gone when the pairing has just been stored.
    const PairingChanged tell = handlers_.changed;
    try {
        // Stays empty when the board asks for no code, even if the hidden field still holds one.
        std::optional<std::string> sentCode;
        if (codeRequired) sentCode = code.toStdString();
        const SdrPairing answered = co_await client().pair(sentCode, name);
        if (!live.exists()) co_return;
        // Bound to the host it was made with: the token goes to no other device that claims this uuid.
        const SdrPairing made = answered.withHost(origin_.host().toStdString());
        // Otherwise usable() would refuse the new pairing at the next refresh if the board handed
        // out the same token that was dropped earlier.
        dropped_.clear();
        // A copy in the coroutine's frame, which stays valid if the panel is closed during the
        // save.
        const std::string uuid = boardUuid_;
        co_await StationSettings::saveBoardPairing(uuid, made);
        // Comes after the save, so a failed save announces nothing, and before the lifetime test,
        // so a stored pairing is announced even if the panel has closed.
        if (tell) tell(made);
        if (!live.exists()) co_return;
        pairingCode_.clear();
        pairing_ = made;
    } catch (const SdrBoardException& e) {
        if (!live.exists()) co_return;
        // The board wants a code although the last status did not say so. Changing the status
        // makes sync() show the code field, and the next attempt then insists on six digits.
        if (e.kind() == SdrBoardError::codeRequired && status_) {
            SdrPairStatus asking = *status_;
            asking.paired = false;
            asking.codeRequired = true;
            status_ = asking;
        }
        std::string message = e.what();
        if (e.retryAfter()) message += " Try again in " + waitText(*e.retryAfter()) + ".";
        error_ = message;
    } catch (const std::exception& e) {
        if (!live.exists()) co_return;
        error_ = std::string("Could not save the pairing: ") + e.what();
    }
    working_ = false;
    sync();
}

// A dropped token is refused before anything else, because the store may still hold it. After that
// the handler's rule, if given, replaces the plain host comparison.
bool SdrPairingPanel::usable(const SdrPairing& pairing) const {
    if (pairing.token() == dropped_) return false;
    if (handlers_.usable) return handlers_.usable(pairing);
    return pairing.madeWith(origin_.host().toStdString());
}

// Leaves pairing_ alone; the callers reset it themselves.
void SdrPairingPanel::forget(const SdrPairing& pairing) {
    // Deleting from the store waits for the dialog's save, so a cancelled dialog keeps it.
    dropped_ = pairing.token();
    if (handlers_.dropped) handlers_.dropped(pairing);
    if (handlers_.changed) handlers_.changed(std::nullopt);
}

QCoro::Task<> SdrPairingPanel::unpair() {
    if (!pairing_) co_return;
    const auto live = lifetime_.watch();
    // Asked first: the board forgets this station at once, and pairing again may need the board's code.
    const SdrPairing asked = *pairing_;
    auto* question = new QMessageBox(QMessageBox::NoIcon, "Unpair from this board?",
                                     "The board forgets this app at once, and the station can no longer transmit "
                                     "through it until it is paired again.",
                                     QMessageBox::NoButton, this);
    question->setObjectName("sdr-unpair-question");
    question->setTextFormat(Qt::PlainText);
    QPushButton* keep = question->addButton("Cancel", QMessageBox::RejectRole);
    keep->setObjectName("sdr-unpair-cancel");
    QPushButton* confirm = question->addButton("Unpair", QMessageBox::AcceptRole);
    confirm->setObjectName("sdr-unpair-confirm");
    // Return pressed by habit cancels instead of unpairing.
    question->setDefaultButton(keep);
    co_await openAndAwait(question);
    // Must come before the question is touched, as it is a child of the panel and is deleted with
    // it.
    if (!live.exists()) co_return;
    const bool yes = question->clickedButton() == confirm;
    question->deleteLater();
    if (!yes || !pairing_ || pairing_->token() != asked.token()) co_return;
    working_ = true;
    error_.reset();
    sync();
    try {
        // The inner try turns one refusal into success; other errors go on to the outer handlers,
        // and the pairing is kept.
        try {
            const std::string token = pairing_->token();
            co_await client().unpair(token);
        } catch (const SdrBoardException& e) {
            // The board no longer knows this token: it is unpaired already.
            if (e.kind() != SdrBoardError::authRequired) throw;
        }
        if (!live.exists()) co_return;
        const SdrPairing unpaired = *pairing_;
        forget(unpaired);
        pairing_.reset();
        // Fetches a fresh status, so the panel knows whether pairing again takes a code. working_
        // stays set meanwhile, which keeps the buttons disabled when refresh() clears its own
        // flag.
        co_await refresh();
        if (!live.exists()) co_return;
    } catch (const SdrBoardException& e) {
        if (!live.exists()) co_return;
        error_ = e.what();
    } catch (const std::exception& e) {
        if (!live.exists()) co_return;
        error_ = std::string("Could not unpair: ") + e.what();
    }
    working_ = false;
    sync();
}

// Derives the whole display from the state, so it can be called at any time and in any order. Code
// that changes the state has to call it for the change to show.
void SdrPairingPanel::sync() {
    const bool required = pairingRequired();
    QString text;
    if (!required) {
        text = "Pairing not required";
    } else if (!pairing_ && unreadable_) {
        text = "Pairing not readable";
    } else if (!pairing_) {
        text = "Not paired";
    } else {
        text = "Paired as " + QString::fromStdString(pairing_->name().empty() ? pairing_->id() : pairing_->name());
    }
    stateText_->setText(text);
    icon_->setPixmap(statusIcon(pairing_ || !required, pairing_.has_value(), devicePixelRatioF()));
    const bool busy = loading_ || working_;
    busy_->setVisible(busy);
    refreshButton_->setVisible(!busy);
    refreshButton_->setEnabled(!saving_);

    // An unreadable store hides the fields as well, since pairing anew could replace a pairing
    // that is still there.
    fields_->setVisible(status_ && required && !pairing_ && !unreadable_);
    codeRow_->setVisible(status_ && status_->codeRequired);
    // setText() moves the cursor to the end, so it is skipped when the text already matches and
    // typing is not disturbed.
    if (nameField_->text() != deviceName_) nameField_->setText(deviceName_);
    if (codeField_->text() != pairingCode_) codeField_->setText(pairingCode_);
    nameField_->setEnabled(!saving_);
    codeField_->setEnabled(!saving_);

    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_ ? QString::fromStdString(*error_) : QString());

    const bool buttons = status_ && required;
    // The two conditions on pairing_ exclude each other, so Pair and Unpair are not shown
    // together.
    pairButton_->setVisible(buttons && !pairing_ && !unreadable_);
    unpairButton_->setVisible(buttons && pairing_);
    // Disabled during a refresh too, so that its late answer does not overwrite the result of a
    // pairing or unpairing started meanwhile.
    pairButton_->setEnabled(!busy && !saving_);
    unpairButton_->setEnabled(!busy && !saving_);
}

}  // namespace telvor
