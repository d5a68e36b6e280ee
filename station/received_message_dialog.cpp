/*
 * Turns one received broadcast message into a fixed-width dialog, built completely in the
 * constructor. Text, link buttons and picture go into one scrolling column, while the action
 * buttons stay below it and do not scroll. The picture bytes pass the size check and decoder
 * first, and a failure there becomes a line of text instead of an image. Opening a link and saving
 * are left to the caller's callbacks, either of which may be empty.
 */
#include "station/received_message_dialog.h"

#include "dvb/broadcast_picture.h"
#include "widgets/glyph_icon.h"
#include "widgets/literal_text.h"

#include <QBuffer>
#include <QDialogButtonBox>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace telvor {

namespace {

// Both limits are needed: a 16,384 by 16,384 picture passes the side limit but has 268,435,456
// pixels.
constexpr qint64 maxPicturePixels = 16'000'000;
constexpr int maxPictureSide = 16'384;

// A button text shown as written: "&" is no mnemonic.
QString buttonText(const QString& text) {
    // QString::replace edits in place, so it works on a copy: "a&b" becomes "a&&b", which a button
    // draws as "a&b".
    QString escaped = text;
    return escaped.replace('&', "&&");
}

}  // namespace

std::optional<QImage> decodeReceivedPicture(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // An invalid size means the header gave none, and the picture is refused without decoding. The
    // size is read before any rotation, which can only swap the sides, so the limits hold either
    // way.
    if (!size.isValid() || size.width() > maxPictureSide || size.height() > maxPictureSide ||
        qint64(size.width()) * size.height() > maxPicturePixels) {
        return std::nullopt;
    }
    // The header may lie about the size: the decoder never allocates more than such a picture needs.
    reader.setAllocationLimit(int(maxPicturePixels * 4 / (1024 * 1024)) + 1);
    // The limit comes to 61 + 1 = 62 MB, enough for four bytes a pixel. A picture with deeper
    // pixels can pass the size check and still come back null here.
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

ReceivedMessageDialog::ReceivedMessageDialog(const BroadcastMessage& message, Actions actions, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("received-message-dialog"));
    setWindowTitle(QStringLiteral("Received broadcast message"));
    setFixedWidth(fixedWidth);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    const QString text = QString::fromStdString(message.text());
    if (!text.isEmpty()) {
        auto* label = new QLabel(text);
        label->setObjectName(QStringLiteral("received-text"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(label);
    }
    for (const QUrl& link : broadcastUrls(message.text())) {
        const QString shown = link.toString();
        auto* button = new QPushButton(buttonText(shown));
        button->setObjectName(QStringLiteral("received-link"));
        button->setProperty("identityKey", shown);
        button->setFlat(true);
        QPalette linkColours = button->palette();
        linkColours.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
        button->setPalette(linkColours);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(plainToolTip(shown));
        // The link and callback are captured by copy, because the click comes after the
        // constructor's arguments are gone.
        connect(button, &QPushButton::clicked, this, [open = actions.openLink, link] {
            if (open) open(link);
        });
        column->addWidget(button, 0, Qt::AlignLeft);
    }
    // 480 - 48 = 432 pixels. Wider pictures are scaled down, as the column has no horizontal
    // scroll bar; narrower ones keep their size.
    const int pictureWidth = fixedWidth - 2 * 24;
    if (message.picture()) {
        auto* picture = new QLabel;
        picture->setObjectName(QStringLiteral("received-picture"));
        if (const std::optional<QImage> image = decodeReceivedPicture(*message.picture())) {
            const QImage fitted =
                image->width() > pictureWidth ? image->scaledToWidth(pictureWidth, Qt::SmoothTransformation) : *image;
            picture->setPixmap(QPixmap::fromImage(fitted));
        } else {
            picture->setTextFormat(Qt::PlainText);
            picture->setText(QStringLiteral("Received picture could not be decoded."));
        }
        column->addWidget(picture);
    }
    column->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("received-message-content"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);

    auto* buttons = new QDialogButtonBox;
    // Depends on the bytes being present, not on decoding, so an undecodable picture can still be
    // saved.
    if (message.picture()) {
        auto* save = buttons->addButton(QStringLiteral("Save picture"), QDialogButtonBox::ActionRole);
        save->setObjectName(QStringLiteral("save-picture"));
        save->setIcon(glyphIcon(Glyph::save, palette().color(QPalette::ButtonText)));
        // Push buttons in a dialog are auto-default, so Enter could otherwise start a save.
        save->setAutoDefault(false);
        // Saving leaves the dialog open.
        connect(save, &QPushButton::clicked, this, [save = actions.savePicture, bytes = *message.picture()] {
            if (save) save(bytes);
        });
    }
    auto* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close-message"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addWidget(buttons);
    // Measured once the column is filled. A content height of 1,000 gives a 640 high dialog that
    // scrolls.
    const int contentHeight = content->sizeHint().height();
    resize(fixedWidth, std::clamp(contentHeight + buttons->sizeHint().height() + 48, 160, 640));
}

}  // namespace telvor
