// Sending a reviewed support report to the maker's diagnostics intake, only with the operator's consent, and
// the consent dialog that shows what the report holds and then the support code the intake answered with.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "services/diagnostics_report.h"
#include "services/online_client.h"

#include <QDialog>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;

namespace telvor {

// A refusal or failure of the upload, with the operator's message.
class DiagnosticsUploadException : public TelvorError {
public:
    using TelvorError::TelvorError;
    std::string_view typeName() const noexcept override { return "DiagnosticsUploadException"; }
};

// "https://<service host>/diagnostics/api/v1/reports".
QUrl diagnosticsEndpoint();

// The request object, keys in the intake's order; the note trimmed and cut to 5,000 UTF-16 units without
// splitting a surrogate pair.
Json diagnosticsUploadBody(const std::string& note, const std::string& platform, const std::string& report,
                           const std::string& version);

// The message of a refused upload.
std::string diagnosticsUploadError(int status, const std::optional<std::string>& error);

// Uploads and returns the support code; raises DiagnosticsUploadException.
QCoro::Task<std::string> uploadDiagnostics(std::string note, std::string platform, std::string report,
                                           std::string version, HttpClientFactory clientFactory = {});

using DiagnosticsUpload = std::function<QCoro::Task<std::string>(std::string note, std::string platform,
                                                                 std::string report, std::string version)>;
using DiagnosticsMessageBar = std::function<void(const QString& text, std::chrono::milliseconds duration)>;

// "Send diagnostics": review, note and consent, then the support code. Finishes accepted after "Done"
// (supportCode() then holds the code) or rejected.
class DiagnosticsUploadDialog : public QDialog {
    Q_OBJECT
public:
    DiagnosticsUploadDialog(CollectedDiagnostics diagnostics, DiagnosticsUpload upload = {},
                            DiagnosticsMessageBar messageBar = {}, QWidget* parent = nullptr);
    ~DiagnosticsUploadDialog() override;

    const std::optional<std::string>& supportCode() const { return supportCode_; }
    bool isSending() const { return sending_; }
    void reject() override;

private:
    QCoro::Task<> send();
    void sync();
    // Scrolls the form so `target` is in view once the layout has settled (the consent line after the report
    // opened above it, the error line after a failed send).
    void reveal(QWidget* target);

    CollectedDiagnostics diagnostics_;
    DiagnosticsUpload upload_;
    DiagnosticsMessageBar messageBar_;

    bool consent_ = false;
    bool reviewOpen_ = false;
    bool sending_ = false;
    std::optional<QString> error_;
    std::optional<std::string> supportCode_;

    QStackedWidget* pages_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QLabel* noteCounter_ = nullptr;
    QPushButton* review_ = nullptr;
    QPlainTextEdit* reportView_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QCheckBox* consentBox_ = nullptr;
    QWidget* consentRow_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
    QLabel* codeLabel_ = nullptr;
    // "Support code copied" for a while, where no message bar of the station shows it.
    QLabel* copiedNote_ = nullptr;
    QTimer* copiedTimer_ = nullptr;
    Lifetime lifetime_;
};

}  // namespace telvor
