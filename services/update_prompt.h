// Turning an update check into an action: the question after the start-up check (showUpdatePrompt), the
// installer-update dialog with its download progress, the "Check for updates" block of the settings dialog,
// and opening the download page in the browser.
#pragma once

#include "core/async.h"
#include "services/update_checker.h"
#include "services/windows_update.h"

#include <QDialog>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace telvor {

// The station's install step: takes the verified installer and its asset; normally ends the process.
using UpdateInstallStep = std::function<QCoro::Task<>(QString installer, WindowsUpdateAsset asset)>;
// Downloads an installer (downloadWindowsUpdate by default); `cancel` aborts the transfer.
using UpdateDownload = std::function<QCoro::Task<QString>(WindowsUpdateAsset asset, UpdateProgress onProgress,
                                                          std::chrono::milliseconds timeout, CancelToken cancel)>;
using UpdateUrlOpener = std::function<QCoro::Task<>(QUrl address)>;
// The caller's message bar: shows a transient text for the given time.
using UpdateMessageBar = std::function<void(const QString& text, std::chrono::milliseconds duration)>;

// Everything the prompt and the block need besides the checker and the install step; defaults when empty.
struct UpdateActions {
    UpdateDownload download;                 // downloadWindowsUpdate
    UpdateUrlOpener openUrl;                 // openUpdateUrl
    std::function<bool()> installerEdition;  // supportsWindowsInstallUpdate
    UpdateMessageBar messageBar;             // none: failures are only logged

    UpdateActions withDefaults() const;
};

// Opens `address` with the desktop's browser (a detached xdg-open). Refuses an address that
// isAllowedUpdateUrl refuses with ArgumentError("uri").
QCoro::Task<> openUpdateUrl(QUrl address);

// The operator's line for a failed download or hand-over.
std::string updateInstallErrorText(const std::exception_ptr& error);

// Installer-capable: an installer edition and a manifest with an x64 installer.
bool isInstallerCapable(const UpdateCheckResult& result, const UpdateActions& actions);

// The question after the start-up check; completes when the dialog it opened has closed. `result` must
// carry a manifest.
QCoro::Task<> showUpdatePrompt(QWidget* context, UpdateCheckResult result, UpdateChecker checker,
                               UpdateInstallStep onInstall, UpdateActions actions = {});

// Downloads, verifies and hands over to the station's install step. Cannot be closed while busy;
// destroying it aborts a running download and deletes what it had staged.
class WindowsUpdateDialog : public QDialog {
    Q_OBJECT
public:
    WindowsUpdateDialog(UpdateCheckResult result, WindowsUpdateAsset asset, UpdateDownload download,
                        UpdateInstallStep onInstall, QWidget* parent = nullptr);
    ~WindowsUpdateDialog() override;

    bool isBusy() const { return busy_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QCoro::Task<> update();
    void sync();

    UpdateCheckResult result_;
    WindowsUpdateAsset asset_;
    UpdateDownload download_;
    UpdateInstallStep onInstall_;

    bool busy_ = false;
    std::optional<double> progress_;
    std::optional<QString> error_;
    QString status_;
    CancelToken cancel_;
    QString staged_;  // a downloaded installer not handed over yet

    QLabel* statusLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* percentLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* updateNow_ = nullptr;
    Lifetime lifetime_;
};

// The "Check for updates" block of the settings dialog.
class UpdateCheckSection : public QWidget {
    Q_OBJECT
public:
    UpdateCheckSection(UpdateChecker checker, UpdateInstallStep onInstall, UpdateActions actions = {},
                       QWidget* parent = nullptr);
    ~UpdateCheckSection() override;

    bool isChecking() const { return checking_; }
    const std::optional<UpdateCheckResult>& result() const { return result_; }

private:
    QCoro::Task<> check();
    QCoro::Task<> act();
    void sync();

    UpdateChecker checker_;
    UpdateInstallStep onInstall_;
    UpdateActions actions_;

    bool checking_ = false;
    std::optional<UpdateCheckResult> result_;
    bool openFailed_ = false;

    QPushButton* checkButton_ = nullptr;
    QLabel* resultLabel_ = nullptr;
    QPushButton* actionButton_ = nullptr;
    Lifetime lifetime_;
};

// The deletion of what a download staged: the installer and its private folder.
void removeStagedInstaller(const QString& installer);

}  // namespace telvor
