// The "Text on video" dialog of the station's text control: one line of text shown in the centre of the
// transmitted picture for 30 seconds, and, on a DVB channel sent over UDP with room beside the video, an
// optional picture that travels with the text as a data message in the transport stream.
//
// Object names: "video-text-field", "video-text-note", "video-text-attach", "video-text-remove",
// "video-text-cancel", "video-text-show", "video-text-notice", "video-text-thumbnail".
#pragma once

#include "core/station_settings.h"

#include <QByteArray>
#include <QDialog>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace telvor {

// Whether the channel can carry data messages: DVB mode with "Send over UDP".
bool videoTextDataCapable(const StationSettings& settings);
// Whether, beyond that, the channel has room for the 256 kbit/s data stream beside the chosen video profile.
bool videoTextDataPossible(const StationSettings& settings);

inline constexpr int videoTextMaxCharacters = 128;
inline constexpr qsizetype videoTextMaxDataBytes = 512;
inline constexpr qint64 videoTextMaxPictureFile = 8388608;

class VideoTextDialog : public QDialog {
    Q_OBJECT
public:
    struct Inputs {
        QString text;
        std::optional<QByteArray> picture;
        bool dataCapable = false;
        bool dataPossible = false;
        // A text or message is shown now: "Remove" is offered.
        bool showing = false;
        // Turns the chosen file's bytes into the data message's picture (on a worker thread by default).
        std::function<QCoro::Task<QByteArray>(QByteArray)> preparePicture;
        std::chrono::milliseconds noticeTime = std::chrono::seconds(4);
    };

    explicit VideoTextDialog(Inputs inputs, QWidget* parent = nullptr);

    // After the dialog finished: the text to show (empty for "Remove"), none after "Cancel".
    const std::optional<QString>& answer() const { return answer_; }
    const std::optional<QByteArray>& picture() const { return picture_; }
    QString notice() const;

private:
    void show4s(const QString& text);
    void syncPicture();
    QCoro::Task<> attach();
    void submit();

    Inputs inputs_;
    std::optional<QString> answer_;
    std::optional<QByteArray> picture_;
    bool attaching_ = false;
    QLineEdit* field_;
    QPushButton* attach_ = nullptr;
    // The attached picture small, with the chosen file's name beside it (none for one attached before).
    QLabel* thumbnail_ = nullptr;
    QString attachedName_;
    QLabel* notice_;
    QTimer noticeTimer_;
};

}  // namespace telvor
