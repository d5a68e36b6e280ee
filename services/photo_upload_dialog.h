// "Upload photo": choose a photo, check the callsign, add a caption, confirm the right to publish and upload
// with progress and a cancel button; a success view links to the gallery.
#pragma once

#include "core/async.h"
#include "services/photo_upload.h"

#include <QDialog>
#include <QPixmap>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace telvor {

enum class PhotoUploadDialogResult { uploaded, openStreamKey };

struct PhotoUploadDialogActions {
    std::function<QCoro::Task<QUrl>(std::shared_ptr<PhotoUploadCancellation>, PhotoUploadForm,
                                    std::function<void(double)>)>
        upload;                                                                   // uploadPhoto
    std::function<QCoro::Task<bool>()> hasStreamKey;                              // StationSettings::hasStreamKey
    std::function<QCoro::Task<std::optional<QByteArray>>(QWidget* parent)> pick;  // a file-open dialog for images
    std::function<QCoro::Task<PhotoUploadImage>(QByteArray)> prepare;             // preparePhotoForUpload
    std::function<void(const QUrl&)> open;                                        // a detached xdg-open
};

class PhotoUploadDialog : public QDialog {
    Q_OBJECT
public:
    PhotoUploadDialog(const QString& initialCallsign, PhotoUploadDialogActions actions = {}, QWidget* parent = nullptr);
    ~PhotoUploadDialog() override;

    // Set when the dialog finished with an answer ("Done", or the missing-key notice).
    const std::optional<PhotoUploadDialogResult>& answer() const { return answer_; }
    bool isUploading() const { return cancellation_ != nullptr; }

private:
    QCoro::Task<> askForKey();
    QCoro::Task<> pick();
    QCoro::Task<> send();
    void cancelUpload();
    void finishWith(PhotoUploadDialogResult result);
    void sync();
    static QPixmap previewOf(const QByteArray& bytes);

    PhotoUploadDialogActions actions_;
    std::optional<bool> hasKey_;
    bool consent_ = false;
    bool picking_ = false;
    std::optional<PhotoUploadImage> image_;
    QPixmap previewPicture_;  // the chosen photo as the 88 px preview shows it; null when it does not decode
    std::shared_ptr<PhotoUploadCancellation> cancellation_;
    double progress_ = 0;
    std::optional<QString> error_;
    std::optional<QUrl> success_;
    std::optional<PhotoUploadDialogResult> answer_;

    QStackedWidget* pages_ = nullptr;
    QFrame* missingKey_ = nullptr;
    QLabel* preview_ = nullptr;
    QWidget* pickingSpinner_ = nullptr;
    QLabel* size_ = nullptr;
    QPushButton* pick_ = nullptr;
    QLineEdit* callsign_ = nullptr;
    QLabel* callsignError_ = nullptr;
    QPlainTextEdit* caption_ = nullptr;
    QLabel* captionCounter_ = nullptr;
    QCheckBox* consentBox_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
    Lifetime lifetime_;
};

}  // namespace telvor
