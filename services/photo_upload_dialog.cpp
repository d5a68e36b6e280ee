#include "services/photo_upload_dialog.h"

#include "core/number_text.h"
#include "core/operator_texts.h"
#include "core/station_settings.h"
#include "services/dialog_wait.h"
#include "widgets/file_dialog_folder.h"
#include "widgets/glyph_icon.h"
#include "widgets/spinner.h"
#include "widgets/station_style.h"
#include "widgets/station_theme.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace telvor {

namespace {

const int maxCaption = 240;
const int previewSide = 88;

// What the preview box shows without a picture: the glyph over its label, in the muted text colour.
QPixmap placeholder(Glyph glyph, const QString& label, const QFont& font, qreal ratio) {
    const int side = previewSide - 2;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    const QColor ink = stationColors().onSurfaceVariant;
    p.drawPixmap(QPoint((side - 28) / 2, 10), glyphPixmap(glyph, ink, 28, false, ratio));
    QFont small = font;
    small.setPointSizeF(font.pointSizeF() * 0.85);
    p.setFont(small);
    p.setPen(ink);
    p.drawText(QRect(4, 42, side - 8, side - 46), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, label);
    return pixmap;
}

QCoro::Task<std::optional<QByteArray>> pickWithFileDialog(QWidget* parent) {
    QPointer<QFileDialog> dialog =
        new QFileDialog(parent, QStringLiteral("Choose photo"), fileDialogFolder(FileDialogKind::pictures));
    useStationFileDialog(dialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.heic *.heif)"));
    const std::optional<int> result = co_await openAndAwait(dialog);
    std::optional<QByteArray> bytes;
    if (dialog && result == QDialog::Accepted && dialog->selectedFiles().size() == 1) {
        rememberFileDialogChoice(FileDialogKind::pictures, dialog->selectedFiles().front());
        QFile file(dialog->selectedFiles().front());
        if (!file.open(QIODevice::ReadOnly)) throw StateError("Could not read the photo.");
        bytes = file.readAll();
    }
    if (dialog) dialog->deleteLater();
    co_return bytes;
}

}  // namespace

PhotoUploadDialog::PhotoUploadDialog(const QString& initialCallsign, PhotoUploadDialogActions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
    if (!actions_.upload) {
        actions_.upload = [](std::shared_ptr<PhotoUploadCancellation> c, PhotoUploadForm f,
                             std::function<void(double)> p) {
            return uploadPhoto(std::move(c), std::move(f), std::move(p), PhotoUploadOptions());
        };
    }
    if (!actions_.hasStreamKey) actions_.hasStreamKey = [] { return StationSettings::hasStreamKey(); };
    if (!actions_.pick) actions_.pick = [](QWidget* p) { return pickWithFileDialog(p); };
    if (!actions_.prepare) actions_.prepare = [](QByteArray b) { return preparePhotoForUpload(std::move(b)); };
    if (!actions_.open) {
        actions_.open = [](const QUrl& url) {
            QStringList arguments;
            arguments << url.toString(QUrl::FullyEncoded);
            QProcess::startDetached(QStringLiteral("xdg-open"), arguments);
        };
    }
    setObjectName(QStringLiteral("photo-dialog"));
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    auto* formPage = new QWidget(pages_);
    auto* formOuter = new QVBoxLayout(formPage);
    formOuter->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(formPage);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setMinimumWidth(480);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(plainLabel(QStringLiteral("Share a photo in the public TELVOR gallery. It is published with your "
                                                "callsign; location and camera details are removed."),
                                 QStringLiteral("photo-intro"), content));

    missingKey_ = new QFrame(content);
    missingKey_->setObjectName(QStringLiteral("photo-missing-key"));
    missingKey_->setStyleSheet(
        QStringLiteral("QFrame#photo-missing-key { background: rgba(255, 179, 0, 36); border: 1px solid #ffb300; "
                       "border-radius: 8px; }"));
    auto* keyLayout = new QVBoxLayout(missingKey_);
    keyLayout->addWidget(plainLabel(QStringLiteral("Add your stream key in Settings to upload photos."),
                                    QStringLiteral("photo-missing-key-text"), missingKey_));
    auto* openKey = new QPushButton(QStringLiteral("Open stream key settings"), missingKey_);
    openKey->setObjectName(QStringLiteral("photo-open-stream-key"));
    openKey->setIcon(glyphIcon(Glyph::key));
    keyLayout->addWidget(openKey, 0, Qt::AlignLeft);
    connect(openKey, &QPushButton::clicked, this, [this] { finishWith(PhotoUploadDialogResult::openStreamKey); });
    layout->addWidget(missingKey_);

    auto* photoRow = new QHBoxLayout();
    preview_ = new QLabel(content);
    preview_->setObjectName(QStringLiteral("photo-preview"));
    preview_->setFixedSize(previewSide, previewSide);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setTextFormat(Qt::PlainText);
    preview_->setWordWrap(true);
    const StationColors colors = stationColors();
    preview_->setStyleSheet(QStringLiteral("QLabel#photo-preview { background: %1; border: 1px solid %2; "
                                           "border-radius: 6px; }")
                                .arg(colors.surface.name(), colors.outlineVariant.name()));
    pickingSpinner_ = new Spinner(preview_, 28);
    pickingSpinner_->setGeometry((previewSide - 28) / 2, (previewSide - 28) / 2, 28, 28);
    pickingSpinner_->hide();
    // The box and its button share their top edge.
    photoRow->addWidget(preview_, 0, Qt::AlignTop);
    auto* pickColumn = new QVBoxLayout();
    pick_ = new QPushButton(content);
    pick_->setObjectName(QStringLiteral("photo-pick"));
    connect(pick_, &QPushButton::clicked, this, [this] { spawn(pick(), "photo pick"); });
    pickColumn->addWidget(pick_, 0, Qt::AlignLeft);
    size_ = plainLabel({}, QStringLiteral("photo-size"), content);
    pickColumn->addWidget(size_);
    // Top-aligned rather than stretched: a stretch here would hand the row the form's spare height.
    photoRow->addLayout(pickColumn, 1);
    photoRow->setAlignment(pickColumn, Qt::AlignTop);
    layout->addLayout(photoRow);

    layout->addWidget(plainLabel(QStringLiteral("Callsign"), QStringLiteral("photo-callsign-label"), content));
    callsign_ = new QLineEdit(QString::fromStdString(normalizePhotoCallsign(initialCallsign.toStdString())), content);
    callsign_->setObjectName(QStringLiteral("photo-callsign"));
    callsign_->setMaxLength(16);
    callsign_->setInputMethodHints(Qt::ImhUppercaseOnly);
    connect(callsign_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Upper-cased as typed.
        const QString upper = text.toUpper();
        if (upper != text) {
            const int cursor = callsign_->cursorPosition();
            callsign_->setText(upper);
            callsign_->setCursorPosition(cursor);
        }
        sync();
    });
    layout->addWidget(callsign_);
    callsignError_ = plainLabel({}, QStringLiteral("photo-callsign-error"), content);
    setFailureLook(callsignError_, true);
    layout->addWidget(callsignError_);

    layout->addWidget(plainLabel(QStringLiteral("Caption (optional)"), QStringLiteral("photo-caption-label"), content));
    caption_ = new QPlainTextEdit(content);
    caption_->setObjectName(QStringLiteral("photo-caption"));
    const int line = caption_->fontMetrics().lineSpacing();
    caption_->setMinimumHeight(line + 12);
    caption_->setMaximumHeight(line * 3 + 12);
    connect(caption_, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = caption_->toPlainText();
        if (text.size() > maxCaption) {
            const QSignalBlocker block(caption_);
            caption_->setPlainText(text.left(maxCaption));
            caption_->moveCursor(QTextCursor::End);
        }
        sync();
    });
    layout->addWidget(caption_);
    captionCounter_ = plainLabel({}, QStringLiteral("photo-caption-counter"), content);
    captionCounter_->setAlignment(Qt::AlignRight);
    layout->addWidget(captionCounter_);

    auto* consentRow = new QHBoxLayout();
    consentBox_ = new QCheckBox(content);
    consentBox_->setObjectName(QStringLiteral("photo-consent"));
    consentBox_->setAccessibleName(
        QStringLiteral("I have the right to share this photo and agree to it being published publicly."));
    consentRow->addWidget(consentBox_, 0, Qt::AlignTop);
    consentRow->addWidget(plainLabel(consentBox_->accessibleName(), QStringLiteral("photo-consent-text"), content), 1);
    connect(consentBox_, &QCheckBox::clicked, this, [this](bool on) {
        consent_ = on;
        sync();
    });
    layout->addLayout(consentRow);

    progressBar_ = new QProgressBar(content);
    progressBar_->setObjectName(QStringLiteral("photo-progress"));
    progressBar_->setRange(0, 1000);
    progressBar_->setAccessibleName(QStringLiteral("Upload progress"));
    layout->addWidget(progressBar_);
    errorLabel_ = plainLabel({}, QStringLiteral("photo-error"), content);
    setFailureLook(errorLabel_, true);
    layout->addWidget(errorLabel_);
    layout->addStretch();
    scroll->setWidget(content);
    formOuter->addWidget(scroll);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_ = new QPushButton(formPage);
    cancel_->setObjectName(QStringLiteral("photo-cancel"));
    cancel_->setAutoDefault(false);
    send_ = new QPushButton(formPage);
    send_->setObjectName(QStringLiteral("photo-send"));
    send_->setDefault(true);
    setFilled(send_);
    buttons->addWidget(cancel_);
    buttons->addWidget(send_);
    formOuter->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (cancellation_)
            cancelUpload();
        else
            reject();
    });
    connect(send_, &QPushButton::clicked, this, [this] { spawn(send(), "photo upload"); });
    pages_->addWidget(formPage);

    auto* successPage = new QWidget(pages_);
    auto* successLayout = new QVBoxLayout(successPage);
    successLayout->addWidget(plainLabel(QStringLiteral("Your photo is now in the TELVOR gallery."),
                                        QStringLiteral("photo-success-text"), successPage));
    auto* view = new QPushButton(QStringLiteral("View photos"), successPage);
    view->setObjectName(QStringLiteral("photo-view"));
    view->setIcon(glyphIcon(Glyph::openInNew));
    connect(view, &QPushButton::clicked, this, [this] {
        const QUrl gallery = photoGalleryUrl();
        const QUrl page = success_.value_or(gallery);
        // Only a page of the gallery's own host is opened; anything else falls back to the gallery.
        const bool own = page.scheme() == QStringLiteral("https") && page.host() == gallery.host();
        actions_.open(own ? page : gallery);
    });
    successLayout->addWidget(view, 0, Qt::AlignLeft);
    successLayout->addStretch();
    auto* doneRow = new QHBoxLayout();
    doneRow->addStretch();
    auto* done = new QPushButton(QStringLiteral("Done"), successPage);
    done->setObjectName(QStringLiteral("photo-done"));
    done->setDefault(true);
    setFilled(done);
    connect(done, &QPushButton::clicked, this, [this] { finishWith(PhotoUploadDialogResult::uploaded); });
    doneRow->addWidget(done);
    successLayout->addLayout(doneRow);
    pages_->addWidget(successPage);

    resize(540, 600);
    sync();
    spawn(askForKey(), "photo stream key");
}

PhotoUploadDialog::~PhotoUploadDialog() {
    lifetime_.close();
    if (cancellation_) cancellation_->cancel();
}

void PhotoUploadDialog::finishWith(PhotoUploadDialogResult result) {
    answer_ = result;
    accept();
}

QCoro::Task<> PhotoUploadDialog::askForKey() {
    const LifetimeWatch live = lifetime_.watch();
    bool has = false;
    try {
        has = co_await actions_.hasStreamKey();
    } catch (...) {
        has = false;
    }
    if (!live) co_return;
    hasKey_ = has;
    sync();
}

QCoro::Task<> PhotoUploadDialog::pick() {
    const LifetimeWatch live = lifetime_.watch();
    picking_ = true;
    error_.reset();
    sync();
    try {
        std::optional<QByteArray> bytes = co_await actions_.pick(this);
        if (!live) co_return;
        if (bytes) {
            PhotoUploadImage image = co_await actions_.prepare(std::move(*bytes));
            if (!live) co_return;
            image_ = std::move(image);
            previewPicture_ = previewOf(image_->bytes);
        }
    } catch (const PhotoUploadException& e) {
        if (!live) co_return;
        error_ = QString::fromStdString(e.message());
    } catch (...) {
        if (!live) co_return;
        error_ = QStringLiteral("Could not open that photo. Try another.");
    }
    picking_ = false;
    sync();
}

QCoro::Task<> PhotoUploadDialog::send() {
    if (!image_ || cancellation_) co_return;
    const LifetimeWatch live = lifetime_.watch();
    auto cancellation = std::make_shared<PhotoUploadCancellation>();
    cancellation_ = cancellation;
    progress_ = 0;
    error_.reset();
    sync();
    const PhotoUploadForm form{callsign_->text().toStdString(), caption_->toPlainText().toStdString(), consent_,
                               *image_};
    try {
        // A named callable: GCC 12 destroys a temporary argument of a co_await expression twice.
        std::function<void(double)> onProgress = [this, live, cancellation](double p) {
            if (!live || cancellation->isCancelled()) return;
            progress_ = p;
            sync();
        };
        const QUrl page = co_await actions_.upload(cancellation, form, std::move(onProgress));
        if (!live) co_return;
        success_ = page;
    } catch (const PhotoUploadException& e) {
        if (!live) co_return;
        error_ = QString::fromStdString(e.message());
        if (e.error() == PhotoUploadErrorValue::missingKey) hasKey_ = false;
    } catch (...) {
        if (!live) co_return;
        error_ = QString::fromUtf8(operator_text::photoServiceUnavailable);
    }
    if (cancellation_ == cancellation) cancellation_.reset();
    sync();
}

void PhotoUploadDialog::cancelUpload() {
    if (!cancellation_) return;
    cancellation_->cancel();
    cancellation_.reset();
    error_ = QStringLiteral("Upload cancelled.");
    sync();
}

QPixmap PhotoUploadDialog::previewOf(const QByteArray& bytes) {
    // Decoded and shrunk once per chosen photo: a redraw, a progress report or a keystroke only shows it.
    QImage picture = QImage::fromData(bytes);
    if (picture.isNull()) return {};
    // Cropped to fill the inside of the box's border.
    const int side = previewSide - 2;
    picture = picture.scaledToWidth(264, Qt::SmoothTransformation)
                  .scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return QPixmap::fromImage(picture.copy((picture.width() - side) / 2, (picture.height() - side) / 2, side, side));
}

void PhotoUploadDialog::sync() {
    const bool uploading = cancellation_ != nullptr;
    pages_->setCurrentIndex(success_ ? 1 : 0);
    setWindowTitle(success_ ? QStringLiteral("Photo uploaded") : QStringLiteral("Upload photo"));
    missingKey_->setVisible(hasKey_ == false);
    pickingSpinner_->setVisible(picking_);
    if (picking_) {
        preview_->setPixmap({});
    } else if (!image_) {
        preview_->setPixmap(placeholder(Glyph::image, QStringLiteral("No photo chosen"), font(), devicePixelRatioF()));
        preview_->setAccessibleName(QStringLiteral("No photo chosen"));
    } else if (previewPicture_.isNull()) {
        preview_->setPixmap(
            placeholder(Glyph::image, QStringLiteral("Chosen photo (no preview)"), font(), devicePixelRatioF()));
        preview_->setAccessibleName(QStringLiteral("Chosen photo (no preview)"));
    } else {
        preview_->setPixmap(previewPicture_);
        preview_->setAccessibleName(QStringLiteral("Chosen photo"));
    }
    pick_->setText(image_ ? QStringLiteral("Change photo") : QStringLiteral("Choose photo"));
    pick_->setEnabled(!picking_ && !uploading);
    size_->setVisible(image_.has_value());
    if (image_) {
        size_->setText(fixedDecimalsText(static_cast<double>(image_->bytes.size()) / 1048576.0, 1) +
                       QStringLiteral(" MB") + (image_->resized ? QStringLiteral(" (resized)") : QString()));
    }
    const std::optional<std::string> callError = photoCallsignError(callsign_->text().toStdString());
    callsignError_->setVisible(!callsign_->text().isEmpty() && callError.has_value());
    callsignError_->setText(QString::fromStdString(callError.value_or("")));
    callsign_->setEnabled(!uploading);
    caption_->setEnabled(!uploading);
    captionCounter_->setText(QStringLiteral("%1/240").arg(caption_->toPlainText().size()));
    {
        const QSignalBlocker block(consentBox_);
        consentBox_->setChecked(consent_);
    }
    consentBox_->setEnabled(!uploading);
    progressBar_->setVisible(uploading);
    progressBar_->setValue(static_cast<int>(std::lround(progress_ * 1000)));
    progressBar_->setAccessibleDescription(QString::number(std::lround(progress_ * 100)) + QStringLiteral(" percent"));
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    cancel_->setText(uploading ? QStringLiteral("Cancel upload") : QStringLiteral("Close"));
    send_->setText(uploading ? QStringLiteral("Uploading...") : QStringLiteral("Upload"));
    send_->setEnabled(hasKey_ == true && !uploading && !picking_ && image_.has_value() && consent_ && !callError);
}

}  // namespace telvor
