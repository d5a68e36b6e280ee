// The dialog of one broadcast message received in the DVB stream: its text, a button for each web link in it
// and its picture. Everything in it came over the air: the text is shown as plain text, a link is opened only
// when the operator presses its button, and the picture's size is checked before it is decoded.
#pragma once

#include "dvb/broadcast_message.h"

#include <QDialog>
#include <QImage>
#include <QUrl>

#include <functional>
#include <optional>

namespace telvor {

// The picture of a message, decoded only when its header names a size a screen can show (at most 16,000,000
// pixels, neither side above 16,384); none when it cannot be decoded or is too large.
std::optional<QImage> decodeReceivedPicture(const QByteArray& bytes);

class ReceivedMessageDialog : public QDialog {
    Q_OBJECT

public:
    struct Actions {
        // "Save picture": the picture's bytes as received.
        std::function<void(QByteArray)> savePicture;
        // A link's button.
        std::function<void(QUrl)> openLink;
    };

    static constexpr int fixedWidth = 480;

    ReceivedMessageDialog(const BroadcastMessage& message, Actions actions, QWidget* parent = nullptr);
};

}  // namespace telvor
