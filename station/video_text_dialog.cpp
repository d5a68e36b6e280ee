#include "station/video_text_dialog.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "dvb/broadcast_message.h"
#include "dvb/broadcast_picture_worker.h"
#include "widgets/dialog_await.h"
#include "widgets/file_dialog_folder.h"
#include "widgets/glyph_icon.h"
#include "widgets/literal_text.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace telvor {

namespace {

constexpr std::int64_t audioBitrate = 96000;
constexpr std::int64_t lowLatencyVideo = 1350000;

}  // namespace

bool videoTextDataCapable(const StationSettings& settings) { return settings.dvbtMode && settings.dvbtUdp; }

bool videoTextDataPossible(const StationSettings& settings) {
    if (!videoTextDataCapable(settings)) return false;
    std::int64_t mux = 0;
    try {
        mux = settings.dvbtTx.muxrateBps();
    } catch (...) {
        return false;
    }
    std::int64_t video = settings.dvbtProfile.videoBitrateFor(mux);
    const std::optional<int> fixed = settings.dvbtProfile.bitrate();
    if (settings.dvbtLowLatency && fixed && *fixed >= lowLatencyVideo) video = lowLatencyVideo;
    const double needed =
        static_cast<double>(broadcastDataVideoBitrate(video, audioBitrate, mux) + audioBitrate) * 1.1 + 256000 + 20000;
    return needed <= static_cast<double>(mux);
}

VideoTextDialog::VideoTextDialog(Inputs inputs, QWidget* parent) : QDialog(parent), inputs_(std::move(inputs)) {
    setWindowTitle(QStringLiteral("Text on video"));
    setObjectName(QStringLiteral("video-text-dialog"));
    setFixedWidth(480);
    picture_ = inputs_.dataPossible ? inputs_.picture : std::nullopt;
    if (!inputs_.preparePicture)
        inputs_.preparePicture = [](QByteArray b) { return prepareBroadcastPictureInBackground(b); };

    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    field_ = new QLineEdit(inputs_.text.left(videoTextMaxCharacters), this);
    field_->setObjectName(QStringLiteral("video-text-field"));
    field_->setMaxLength(videoTextMaxCharacters);
    field_->setPlaceholderText(QStringLiteral("e.g. a URL to share with the net"));
    column->addWidget(field_);
    auto* explain = new QLabel(QStringLiteral("Shown in the center of the video for 30 seconds."), this);
    explain->setObjectName(QStringLiteral("video-text-explanation"));
    column->addWidget(explain);

    QString note;
    if (inputs_.dataPossible) {
        note = QStringLiteral(
            "Also sent on the DVB data PID for 30 seconds, or until an attached picture has been sent twice (about 90 "
            "seconds for 1 MiB).");
    } else if (inputs_.dataCapable) {
        note = QStringLiteral(
            "Video text only. This DVB channel has no room for the 256 kbit/s data stream beside the selected video "
            "profile.");
    } else {
        note = QStringLiteral("Video text only. Data messages need DUV Ivovu with Send over UDP.");
    }
    auto* noteLabel = new QLabel(note, this);
    noteLabel->setObjectName(QStringLiteral("video-text-note"));
    noteLabel->setTextFormat(Qt::PlainText);
    noteLabel->setWordWrap(true);
    column->addWidget(noteLabel);

    if (inputs_.dataPossible) {
        attach_ = new QPushButton(this);
        attach_->setObjectName(QStringLiteral("video-text-attach"));
        attach_->setIcon(glyphIcon(Glyph::image));
        attach_->setFlat(true);
        attach_->setAutoDefault(false);
        column->addWidget(attach_, 0, Qt::AlignLeft);
        thumbnail_ = new QLabel(this);
        thumbnail_->setObjectName(QStringLiteral("video-text-thumbnail"));
        thumbnail_->setTextFormat(Qt::PlainText);
        column->addWidget(thumbnail_, 0, Qt::AlignLeft);
        connect(attach_, &QPushButton::clicked, this, [this] {
            if (picture_) {
                picture_.reset();
                attachedName_.clear();
                syncPicture();
                return;
            }
            QPointer<VideoTextDialog> self(this);
            spawn(
                [](QPointer<VideoTextDialog> dialog) -> QCoro::Task<> {
                    if (dialog) co_await dialog->attach();
                }(self),
                "attach picture");
        });
        syncPicture();
    }

    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("video-text-notice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    QPalette orange = notice_->palette();
    orange.setColor(QPalette::WindowText, QColor(0xFFFF9E40u));
    notice_->setPalette(orange);
    notice_->hide();
    column->addWidget(notice_);
    noticeTimer_.setSingleShot(true);
    connect(&noticeTimer_, &QTimer::timeout, notice_, &QLabel::hide);

    auto* actions = new QHBoxLayout;
    if (inputs_.showing) {
        auto* remove = new QPushButton(QStringLiteral("Remove"), this);
        remove->setObjectName(QStringLiteral("video-text-remove"));
        remove->setAutoDefault(false);
        connect(remove, &QPushButton::clicked, this, [this] {
            picture_.reset();
            answer_ = QString();
            accept();
        });
        actions->addWidget(remove);
    }
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("video-text-cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(cancel);
    auto* show = new QPushButton(QStringLiteral("Show"), this);
    show->setObjectName(QStringLiteral("video-text-show"));
    show->setAutoDefault(false);
    connect(show, &QPushButton::clicked, this, &VideoTextDialog::submit);
    actions->addWidget(show);
    column->addLayout(actions);

    // Enter in the field is "Show".
    connect(field_, &QLineEdit::returnPressed, this, &VideoTextDialog::submit);
    field_->setFocus();
}

QString VideoTextDialog::notice() const { return notice_->isVisibleTo(this) ? notice_->text() : QString(); }

void VideoTextDialog::show4s(const QString& text) {
    notice_->setText(text);
    notice_->show();
    noticeTimer_.start(inputs_.noticeTime);
}

void VideoTextDialog::syncPicture() {
    if (!attach_) return;
    QString label = picture_ ? QStringLiteral("Remove attached picture") : QStringLiteral("Attach picture (1 MiB)");
    if (picture_ && !attachedName_.isEmpty()) label += QStringLiteral(" (") + attachedName_ + QLatin1Char(')');
    attach_->setText(label);
    attach_->setEnabled(!attaching_);
    QPixmap small;
    if (picture_) {
        const QImage image = QImage::fromData(*picture_);
        if (!image.isNull())
            small = QPixmap::fromImage(image.scaled(96, 54, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    thumbnail_->setPixmap(small);
    thumbnail_->setToolTip(plainToolTip(attachedName_));
    thumbnail_->setVisible(picture_.has_value() && !small.isNull());
}

void VideoTextDialog::submit() {
    // The picture is not the dialog's until it is prepared: answering now would send the text without it.
    if (attaching_) {
        show4s(QStringLiteral("The picture is still being prepared. Show it once it is attached."));
        return;
    }
    const QString text = field_->text();
    if (inputs_.dataPossible && text.trimmed().toUtf8().size() > videoTextMaxDataBytes) {
        show4s(QStringLiteral("Data messages support at most 512 UTF-8 text bytes."));
        return;
    }
    answer_ = text;
    accept();
}

QCoro::Task<> VideoTextDialog::attach() {
    QPointer<VideoTextDialog> self(this);
    QPointer<QFileDialog> files =
        new QFileDialog(this, QStringLiteral("Attach picture"), fileDialogFolder(FileDialogKind::pictures),
                        QStringLiteral("Pictures (*.jpg *.jpeg *.png)"));
    files->setObjectName(QStringLiteral("station-file-dialog"));
    useStationFileDialog(files);
    files->setFileMode(QFileDialog::ExistingFile);
    const std::optional<int> result = co_await openAndAwait(files);
    QStringList chosen;
    if (files && result == QDialog::Accepted) chosen = files->selectedFiles();
    if (files) files->deleteLater();
    if (!self || chosen.isEmpty()) co_return;
    rememberFileDialogChoice(FileDialogKind::pictures, chosen.front());
    attaching_ = true;
    syncPicture();
    try {
        const QString path = chosen.front();
        if (path.isEmpty()) throw FormatError(operator_text::chosenPictureUnreadable);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw FormatError(operator_text::chosenPictureUnreadable);
        if (file.size() > videoTextMaxPictureFile) throw FormatError("Choose a picture smaller than 8 MiB.");
        const QByteArray bytes = file.readAll();
        QByteArray prepared = co_await inputs_.preparePicture(bytes);
        if (!self) co_return;
        picture_ = std::move(prepared);
        attachedName_ = QFileInfo(path).fileName();
        notice_->hide();
    } catch (const FormatError& e) {
        if (self) show4s(QString::fromUtf8(e.what()));
    } catch (...) {
        if (self) show4s(QStringLiteral("Could not attach the picture."));
    }
    if (!self) co_return;
    attaching_ = false;
    syncPicture();
}

}  // namespace telvor
