/*
 * Offers a found release to the operator and carries out the answer. UpdateCheckSection runs the
 * check and shows its outcome; its action button either opens the download page or calls
 * showUpdatePrompt, which picks the installer dialog or a plain question. WindowsUpdateDialog
 * downloads the installer, passes it to the install callback and removes the staged file on
 * failure. Both widgets keep their state in members that sync() copies to the controls, so each
 * change of state is followed by a sync(). Work that waits holds a lifetime watch and tests it
 * before touching the widget again.
 */
#include "services/update_prompt.h"

#include "core/app_log.h"
#include "core/child_process.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "services/dialog_wait.h"
#include "widgets/glyph_icon.h"
#include "widgets/station_style.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace telvor {

namespace {

// Takes an optional because a failed version read leaves the installed version absent.
QString versionLabel(const std::optional<AppVersion>& version) {
    return version ? QString::fromStdString(version->label()) : QStringLiteral("unknown");
}

QString typeNameOf(const std::exception_ptr& error) {
    return classifyError(
        error, [](const std::exception* e) { return QString::fromUtf8(e ? errorTypeName(*e).data() : "Exception"); });
}

// The two buttons of the update questions: the first closes, the second is the emphasised answer.
std::pair<QPushButton*, QPushButton*> addButtons(QBoxLayout* layout, QWidget* parent, const QString& laterName,
                                                 const QString& mainText, const QString& mainName) {
    auto* row = new QHBoxLayout();
    row->addStretch();
    auto* later = new QPushButton(QStringLiteral("Later"), parent);
    later->setObjectName(laterName);
    // With autoDefault off, Enter goes to the emphasised button even while "Later" has the focus.
    later->setAutoDefault(false);
    auto* main = new QPushButton(mainText, parent);
    main->setObjectName(mainName);
    main->setDefault(true);
    setFilled(main);
    row->addWidget(later);
    row->addWidget(main);
    layout->addLayout(row);
    return {later, main};
}

}  // namespace

// Works on a copy and replaces only empty callbacks, so calling it again on a filled set changes
// nothing. messageBar gets no default, which is why its caller tests it first.
UpdateActions UpdateActions::withDefaults() const {
    UpdateActions actions = *this;
    if (!actions.download) {
        actions.download = [](WindowsUpdateAsset asset, UpdateProgress onProgress, std::chrono::milliseconds timeout,
                              CancelToken cancel) {
            WindowsUpdateDownloadOptions options;
            options.timeout = timeout;
            // Passes on the dialog's token, so destroying the dialog can abort the transfer.
            options.cancel = cancel;
            return downloadWindowsUpdate(std::move(asset), std::move(onProgress), options);
        };
    }
    if (!actions.openUrl) actions.openUrl = [](QUrl address) { return openUpdateUrl(std::move(address)); };
    if (!actions.installerEdition) actions.installerEdition = [] { return supportsWindowsInstallUpdate(); };
    return actions;
}

QCoro::Task<> openUpdateUrl(QUrl address) {
    // Checked before any process starts. As this is a coroutine, the error reaches the caller
    // through co_await.
    if (!isAllowedUpdateUrl(address)) throw ArgumentError("uri", "is not an allowed update URL");
    QStringList arguments;
    // The address is one separate argument and no shell is involved, so characters such as & in a
    // query need no quoting.
    arguments << address.toString(QUrl::FullyEncoded);
    // Success means that xdg-open was launched; a browser that fails afterwards is not noticed
    // here.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), arguments)) {
        throw ProcessStartError("xdg-open could not be started.");
    }
    co_return;
}

std::string updateInstallErrorText(const std::exception_ptr& error) {
    // Known failures get a sentence the operator can act on, and the first match wins. Status,
    // format and state errors bring their own message. Anything else is named by its type, for
    // example "Could not complete the update (Exception). ...", with advice to restart, because
    // the install step may already have begun the shutdown.
    return classifyError(error, [](const std::exception* e) -> std::string {
        if (e) {
            if (isTimeoutFailure(*e)) return "The installer download timed out. Try again.";
            if (isSocketFailure(*e)) return "The installer could not be downloaded. Check your connection.";
            if (isTlsFailure(*e)) return "The installer server could not be authenticated.";
            if (isHttpStatusFailure(*e)) return static_cast<const TelvorError*>(e)->message();
            if (const auto* format = dynamic_cast<const FormatError*>(e)) return format->message();
            if (const auto* state = dynamic_cast<const StateError*>(e)) return state->message();
        }
        return "Could not complete the update (" + std::string(e ? errorTypeName(*e) : "Exception") +
               "). Restart TELVOR before retrying if shutdown began.";
    });
}

bool isInstallerCapable(const UpdateCheckResult& result, const UpdateActions& actions) {
    // Without a manifest or an x64 installer in it the edition does not matter, so it is asked
    // last.
    if (!result.manifest || !result.manifest->installer("x64")) return false;
    // The fallback lets this work on actions that have not been through withDefaults().
    return actions.installerEdition ? actions.installerEdition() : supportsWindowsInstallUpdate();
}

void removeStagedInstaller(const QString& installer) {
    // The path is still empty when the download itself failed, so there is no file to remove.
    if (installer.isEmpty()) return;
    // For example, /tmp/telvor-update-ab12/setup.exe takes its whole folder with it, while
    // /home/op/setup.exe loses just the file.
    const QFileInfo info(installer);
    QFile::remove(installer);
    // The download's own private folder goes with it; any other folder is left alone.
    if (info.dir().dirName().startsWith(QStringLiteral("telvor-update-"))) info.dir().removeRecursively();
}

// ---- the question ----------------------------------------------------------------------------------

QCoro::Task<> showUpdatePrompt(QWidget* context, UpdateCheckResult result, UpdateChecker checker,
                               UpdateInstallStep onInstall, UpdateActions actions) {
    // Callers may pass partly empty actions; from here on download, openUrl and installerEdition
    // are set.
    actions = actions.withDefaults();
    // The caller must pass a result that holds a manifest: it is dereferenced without a test.
    // UpdateCheckSection::act() checks this before calling.
    const UpdateManifest manifest = *result.manifest;
    // The context may be destroyed while the question is open, and this pointer then turns null.
    QPointer<QWidget> shown(context);

    if (isInstallerCapable(result, actions)) {
        const WindowsUpdateAsset asset = *manifest.installer("x64");
        // A QPointer, because the dialog is a child of context and may be deleted along with it
        // during the wait.
        QPointer<WindowsUpdateDialog> dialog =
            new WindowsUpdateDialog(result, asset, actions.download, std::move(onInstall), context);
        co_await openAndAwait(dialog);
        if (dialog) dialog->deleteLater();
        co_return;
    }

    QPointer<QDialog> prompt = new QDialog(context);
    prompt->setObjectName(QStringLiteral("update-prompt"));
    prompt->setWindowTitle(QStringLiteral("Update TELVOR?"));
    auto* layout = new QVBoxLayout(prompt);
    const QString text = QStringLiteral("A new version of TELVOR is available.\n\nInstalled: ") +
                         versionLabel(result.installed) + QStringLiteral("\nAvailable: ") +
                         versionLabel(manifest.version) +
                         QStringLiteral(
                             "\n\nThis installation uses the download page. Automatic installation is "
                             "available for Windows installer editions when the release includes "
                             "verified installer metadata.");
    layout->addWidget(plainLabel(text, QStringLiteral("update-prompt-text"), prompt));
    auto [later, view] = addButtons(layout, prompt, QStringLiteral("update-later"),
                                    QStringLiteral("View download page"), QStringLiteral("update-view-page"));
    // Escape and the window's close button reject the dialog as well, so they count as "Later".
    QObject::connect(later, &QPushButton::clicked, prompt, &QDialog::reject);
    QObject::connect(view, &QPushButton::clicked, prompt, &QDialog::accept);

    const std::optional<int> answer = co_await openAndAwait(prompt);
    if (prompt) prompt->deleteLater();
    if (answer == QDialog::Accepted) {
        try {
            // A failure to open the page ends here: it is logged in any case, and shown only if
            // the context still exists and a message bar was given.
            co_await actions.openUrl(manifest.downloadPage);
        } catch (...) {
            AppLog::log("update", "open download page failed: " + typeNameOf(std::current_exception()).toStdString());
            if (shown && actions.messageBar) {
                actions.messageBar(QString::fromUtf8(operator_text::downloadPageOpenFailed), std::chrono::seconds(4));
            }
        }
        co_return;
    }
    // Reached when the page was not asked for; the version is then stored as declined.
    co_await checker.dismiss(manifest);
}

// ---- installer dialog ------------------------------------------------------------------------------

WindowsUpdateDialog::WindowsUpdateDialog(UpdateCheckResult result, WindowsUpdateAsset asset, UpdateDownload download,
                                         UpdateInstallStep onInstall, QWidget* parent)
    : QDialog(parent),
      result_(std::move(result)),
      asset_(std::move(asset)),
      download_(std::move(download)),
      onInstall_(std::move(onInstall)) {
    setObjectName(QStringLiteral("update-installer-dialog"));
    setWindowTitle(QStringLiteral("Update TELVOR?"));
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    // Text, progress and error scroll, while the buttons are added to the outer layout and stay
    // visible however long the error text is.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    const QString text =
        QStringLiteral("Installed: ") + versionLabel(result_.installed) + QStringLiteral("\nAvailable: ") +
        versionLabel(result_.manifest ? std::optional<AppVersion>(result_.manifest->version) : std::nullopt) +
        QStringLiteral(
            "\n\nUpdate now downloads and verifies the Windows installer, closes TELVOR, installs the "
            "update and restarts TELVOR. Your settings are retained.\n\nWindows may ask you to allow "
            "the installer. Check the publisher Windows shows; builds made before code signing was "
            "enabled are unsigned. Integrity verification does not replace that check.");
    layout->addWidget(plainLabel(text, QStringLiteral("update-installer-text"), content));
    statusLabel_ = plainLabel({}, QStringLiteral("update-status"), content);
    layout->addWidget(statusLabel_);
    progressBar_ = new QProgressBar(content);
    progressBar_->setObjectName(QStringLiteral("update-progress"));
    progressBar_->setTextVisible(false);
    layout->addWidget(progressBar_);
    percentLabel_ = plainLabel({}, QStringLiteral("update-percent"), content);
    layout->addWidget(percentLabel_);
    errorLabel_ = plainLabel({}, QStringLiteral("update-error"), content);
    setFailureLook(errorLabel_, true);
    layout->addWidget(errorLabel_);
    layout->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll);
    std::tie(later_, updateNow_) = addButtons(outer, this, QStringLiteral("update-later"), QStringLiteral("Update now"),
                                              QStringLiteral("update-now"));
    // reject() is virtual, so the click arrives at the override below and is refused while busy.
    connect(later_, &QPushButton::clicked, this, &QDialog::reject);
    connect(updateNow_, &QPushButton::clicked, this, [this] {
        // A second download would share busy_, progress_ and the cancel token with the first, so a
        // click is dropped while one runs.
        if (!busy_) spawn(update(), "update download");
    });
    resize(480, 360);
    // Applies the idle state at once: status, progress and error hidden, both buttons enabled.
    sync();
}

WindowsUpdateDialog::~WindowsUpdateDialog() {
    // Closed before cancelling, so that code resumed by the cancellation finds the watch ended and
    // leaves the members alone.
    lifetime_.close();
    // A transfer still running is aborted; the download then deletes its staging folder.
    cancel_.cancel();
}

void WindowsUpdateDialog::reject() {
    // Holds the dialog open during download and installation, for Escape as well as for "Later".
    // accept() does not pass through here, so a successful update can still close it.
    if (busy_) return;
    QDialog::reject();
}

void WindowsUpdateDialog::closeEvent(QCloseEvent* event) {
    if (busy_) {
        // Ignoring the event keeps the window open when the window manager asks it to close.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void WindowsUpdateDialog::sync() {
    statusLabel_->setText(status_);
    statusLabel_->setVisible(busy_);
    progressBar_->setVisible(busy_);
    if (progress_) {
        progressBar_->setRange(0, 1000);
        // The bar counts in thousandths and the label in whole percent, both rounded down: 0.4567
        // gives 456 and "45%". So 100% appears only once the received bytes reach the expected
        // number.
        progressBar_->setValue(static_cast<int>(std::floor(*progress_ * 1000)));
        percentLabel_->setText(QString::number(static_cast<int>(std::floor(*progress_ * 100))) + QStringLiteral("%"));
    } else {
        progressBar_->setRange(0, 0);  // running without a value
    }
    // A label text from an earlier phase may remain, but it is hidden whenever there is no
    // progress value.
    percentLabel_->setVisible(busy_ && progress_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    later_->setEnabled(!busy_);
    updateNow_->setEnabled(!busy_);
}

QCoro::Task<> WindowsUpdateDialog::update() {
    // The watch is a local in the coroutine frame, so it can still be asked after the dialog is
    // gone.
    const LifetimeWatch live = lifetime_.watch();
    // Set before the first wait, so the buttons are already disabled when control returns to the
    // event loop. An earlier error is cleared for the retry.
    busy_ = true;
    error_.reset();
    progress_.reset();
    status_ = QStringLiteral("Downloading update...");
    sync();
    // Declared outside the try so the handler knows which file to remove.
    QString installer;
    try {
        // A named callable: GCC 12 destroys a temporary argument of a co_await expression twice.
        UpdateProgress onProgress = [this, live](std::int64_t received, std::int64_t expected) {
            // With an unknown size the division has no meaning, so progress_ stays empty and the
            // bar keeps moving without a value. With 30 of 120 bytes it becomes 0.25, shown as 250
            // on the bar and "25%".
            if (!live || expected <= 0) return;
            progress_ = static_cast<double>(received) / static_cast<double>(expected);
            sync();
        };
        // The callbacks are called from copies: the dialog may be destroyed while one waits, and a callback
        // coroutine reads the captures of its closure when it resumes.
        const UpdateDownload download = download_;
        // The whole download may take up to 600 seconds, that is ten minutes.
        installer = co_await download(asset_, std::move(onProgress), std::chrono::seconds(600), cancel_);
        if (!live) {
            // Closed while the last bytes came in: nothing is installed, nothing stays behind.
            removeStagedInstaller(installer);
            co_return;
        }
        status_ = QStringLiteral("Closing station and starting installer...");
        // The install step reports no progress, so the bar goes back to running without a value.
        progress_.reset();
        sync();
        const UpdateInstallStep install = onInstall_;
        co_await install(installer, asset_);
        // busy_ is still set here; the dialog closes without ever enabling its buttons again.
        if (live) accept();
    } catch (...) {
        // Text, log entry and file removal use no members, so they also happen when the dialog has
        // been destroyed.
        const std::string text = updateInstallErrorText(std::current_exception());
        AppLog::log("update", "install failed: " + text);
        // Also covers a failed install step, so a retry downloads the installer afresh.
        removeStagedInstaller(installer);
        if (live) {
            // Enables both buttons again: the operator can retry or leave with "Later".
            busy_ = false;
            error_ = QString::fromStdString(text);
            sync();
        }
    }
}

// ---- update block ----------------------------------------------------------------------------------

UpdateCheckSection::UpdateCheckSection(UpdateChecker checker, UpdateInstallStep onInstall, UpdateActions actions,
                                       QWidget* parent)
    : QWidget(parent),
      checker_(std::move(checker)),
      onInstall_(std::move(onInstall)),
      actions_(actions.withDefaults()) {
    setObjectName(QStringLiteral("update-section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    checkButton_ = new QPushButton(glyphIcon(Glyph::update), QStringLiteral("Check for updates"), this);
    checkButton_->setObjectName(QStringLiteral("update-check"));
    resultLabel_ = plainLabel({}, QStringLiteral("update-result"), this);
    actionButton_ = new QPushButton(this);
    actionButton_->setObjectName(QStringLiteral("update-action"));
    layout->addWidget(checkButton_, 0, Qt::AlignLeft);
    layout->addWidget(resultLabel_);
    layout->addWidget(actionButton_, 0, Qt::AlignLeft);
    connect(checkButton_, &QPushButton::clicked, this, [this] {
        // Keeps a single check running at a time, so an older answer cannot overwrite a newer one.
        if (!checking_) spawn(check(), "update check");
    });
    connect(actionButton_, &QPushButton::clicked, this, [this] { spawn(act(), "update action"); });
    sync();
}

// A running check goes on with its own copies of the options; check() then sees the ended watch
// and drops the result.
UpdateCheckSection::~UpdateCheckSection() { lifetime_.close(); }

void UpdateCheckSection::sync() {
    checkButton_->setText(checking_ ? QStringLiteral("Checking for updates...") : QStringLiteral("Check for updates"));
    checkButton_->setEnabled(!checking_);
    // An earlier result is hidden during a new check, so the action button cannot act on it
    // meanwhile.
    const bool showResult = !checking_ && result_.has_value();
    resultLabel_->setVisible(showResult);
    actionButton_->setVisible(showResult && result_->status == UpdateStatus::available);
    if (!showResult) return;
    const UpdateCheckResult& r = *result_;
    QString line;
    switch (r.status) {
        case UpdateStatus::upToDate:
            line = QStringLiteral("TELVOR ") + versionLabel(r.installed) + QStringLiteral(" is up to date.");
            break;
        case UpdateStatus::available:
            // An available result carries its manifest, because runCheck sets that status only
            // after comparing the manifest's version.
            line = QStringLiteral("Update available: ") + versionLabel(r.manifest->version) +
                   QStringLiteral(" (installed ") + versionLabel(r.installed) + QStringLiteral(").");
            break;
        case UpdateStatus::failed:
            // A failed status has two sources here, the check and the opening of the page, and
            // openFailed_ tells them apart.
            line = openFailed_ ? QString::fromUtf8(operator_text::downloadPageOpenFailed)
                               : QStringLiteral("Could not check for updates. Check your network and try again.");
            break;
    }
    resultLabel_->setText(line);
    setFailureLook(resultLabel_, r.status == UpdateStatus::failed);
    if (r.status == UpdateStatus::available) {
        // The same test decides in act(), so the button's text matches what a click does.
        actionButton_->setText(isInstallerCapable(r, actions_) ? QStringLiteral("Update now")
                                                               : QStringLiteral("View download page"));
    }
}

QCoro::Task<> UpdateCheckSection::check() {
    const LifetimeWatch live = lifetime_.watch();
    checking_ = true;
    sync();
    UpdateCheckResult result = co_await checker_.check();
    // The section was destroyed during the check; its members must not be touched any more.
    if (!live) co_return;
    checking_ = false;
    // A new answer replaces an earlier failure to open the page, whose text would otherwise appear
    // for a failed check.
    openFailed_ = false;
    result_ = std::move(result);
    sync();
}

QCoro::Task<> UpdateCheckSection::act() {
    if (!result_ || result_->status != UpdateStatus::available || !result_->manifest) co_return;
    const LifetimeWatch live = lifetime_.watch();
    // A copy, because a new check may replace result_ while this coroutine waits.
    const UpdateCheckResult result = *result_;
    if (isInstallerCapable(result, actions_)) {
        co_await showUpdatePrompt(this, result, checker_, onInstall_, actions_);
        co_return;
    }
    try {
        co_await actions_.openUrl(result.manifest->downloadPage);
    } catch (...) {
        AppLog::log("update", "open download page failed: " + typeNameOf(std::current_exception()).toStdString());
        if (!live) co_return;
        // Replaces the available result with a failed one, which shows the error text and hides
        // the action button until another check finds the release again.
        result_ = UpdateCheckResult{UpdateStatus::failed, std::nullopt, std::nullopt,
                                    std::string(operator_text::downloadPageOpenFailed)};
        openFailed_ = true;
        sync();
    }
}

}  // namespace telvor
