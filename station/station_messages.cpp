// Broadcast messages received in the board's stream: the queue, the dialogs and saved pictures.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "dvb/broadcast_data_decoder.h"
#include "dvb/broadcast_picture.h"
#include "station/received_message_dialog.h"
#include "widgets/dialog_await.h"
#include "widgets/file_dialog_folder.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QSaveFile>

#include <algorithm>

#include <unistd.h>

namespace telvor {

namespace {

const char* const queueFullText = "Too many broadcast messages; newest message discarded.";
const char* const invalidDataText = "Invalid broadcast data was discarded.";
const char* const saveFailedText = "Could not save the received picture.";
const char* const linkFailedText = "Could not open the received URL.";

// Inside the video area's top right corner (clear of the receive badge at its top left, and of the transmit
// controls beside or below the picture), no taller than the area; over the window's middle when the screen shows
// no video area.
void placeWithinVideoArea(QDialog* dialog, QWidget* screen) {
    const QWidget* area = screen ? screen->findChild<QWidget*>(QStringLiteral("media-viewport")) : nullptr;
    if (!area || !area->isVisible()) return;
    constexpr int margin = 14;
    // The title bar the window manager adds above the dialog's own area, as the station's window has it.
    const QWidget* window = screen->window();
    const int titleBar = window ? std::max(0, window->geometry().top() - window->frameGeometry().top()) : 0;
    const QRect video(area->mapToGlobal(QPoint(0, 0)), area->size());
    const int height = std::min(dialog->height(), video.height() - 2 * margin - titleBar);
    if (height >= dialog->minimumSizeHint().height()) dialog->resize(dialog->width(), height);
    const int left = std::max(video.left() + margin, video.right() + 1 - margin - dialog->width());
    dialog->move(left, video.top() + margin);
}

QCoro::Task<> showMessageDialog(StationController& station, BroadcastMessage message) {
    QPointer<StationController> self(&station);
    ReceivedMessageDialog::Actions actions;
    actions.savePicture = [self](QByteArray picture) {
        if (self) spawn(self->saveReceivedPicture(std::move(picture)), "save received picture");
    };
    actions.openLink = [self](QUrl link) {
        if (self) self->openReceivedLink(link);
    };
    auto* dialog = new ReceivedMessageDialog(message, std::move(actions), station.options().dialogParent());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal, and shown without taking the keyboard: a station hears its own message too, and a dialog that
    // took the focus would end a held transmission (the push-to-talk control lets go when its window loses
    // the focus). The operator reaches it by a click.
    dialog->setAttribute(Qt::WA_ShowWithoutActivating);
    placeWithinVideoArea(dialog, station.options().dialogParent());
    co_await showAndAwait(dialog);
}

// The save dialog of a received picture: the suggested name, the picture's type as the only one offered.
QCoro::Task<std::optional<QString>> askPicturePath(QWidget* parent, QString suggested, QString extension) {
    // Not deleted on close: that deletion comes before the wait below ends, and the chosen path with it.
    auto* dialog =
        new QFileDialog(parent, QStringLiteral("Save received picture"), fileDialogFolder(FileDialogKind::pictures));
    useStationFileDialog(dialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(extension.toUpper() + QStringLiteral(" picture (*.") + extension + QLatin1Char(')'));
    dialog->selectFile(suggested);
    QPointer<QFileDialog> guard(dialog);
    const std::optional<int> result = co_await openAndAwait(dialog);
    std::optional<QString> chosen;
    if (result == QDialog::Accepted && guard && !guard->selectedFiles().isEmpty())
        chosen = guard->selectedFiles().front();
    if (guard) guard->deleteLater();
    if (chosen) rememberFileDialogChoice(FileDialogKind::pictures, *chosen);
    co_return chosen;
}

// Where a picture goes: the chosen path, with the extension appended unless it already ends with it.
struct PictureTarget {
    QString path;
    bool appended = false;
};

PictureTarget pictureTarget(const QString& chosen, const QString& extension) {
    if (chosen.endsWith("." + extension, Qt::CaseInsensitive)) return {chosen, false};
    return {chosen + "." + extension, true};
}

// Writes the picture flushed to the disk. A path the save dialog confirmed may be replaced (through a new
// file put in its place, so a failed write leaves the old one); a path the station made by appending the
// extension is the operator's choice only as far as the dialog asked, so it is never written over.
void writePicture(const PictureTarget& target, const QByteArray& bytes) {
    if (target.appended) {
        QFile file(target.path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            throw StateError(file.exists() ? "The file " + target.path.toStdString() + " already exists."
                                           : "Could not create " + target.path.toStdString() + ": " +
                                                 file.errorString().toStdString());
        }
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            const std::string error = file.errorString().toStdString();
            file.close();
            file.remove();
            throw StateError("Could not write " + target.path.toStdString() + ": " + error);
        }
        ::fsync(file.handle());
        return;
    }
    QSaveFile file(target.path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw StateError("Could not write " + target.path.toStdString() + ": " + file.errorString().toStdString());
    }
}

}  // namespace

std::shared_ptr<BroadcastDataDecoder> StationController::dataDecoder() {
    if (!r_.dataDecoder) {
        QPointer<StationController> self(this);
        r_.dataDecoder = std::make_shared<BroadcastDataDecoder>(
            [self](const BroadcastMessage& message) {
                if (self) self->receivedBroadcastMessage(message);
            },
            [self] {
                if (self) self->logInvalidBroadcastData();
            });
    }
    return r_.dataDecoder;
}

void StationController::receivedBroadcastMessage(BroadcastMessage message) {
    if (r_.shuttingDown || !mounted()) return;
    // The message on show is no longer counted: at most 4 wait behind it.
    if (r_.receivedMessages.size() >= maxWaitingMessages) {
        flash(queueFullText);
        return;
    }
    r_.receivedMessages.push_back(std::move(message));
    spawn(showBroadcastMessages(), "broadcast messages");
}

void StationController::logInvalidBroadcastData() {
    const WallTime now = wallTime(options_.wallClock);
    if (r_.invalidDataLoggedAt && now - *r_.invalidDataLoggedAt < std::chrono::seconds(30)) return;
    r_.invalidDataLoggedAt = now;
    AppErrorLog::record(invalidDataText);
}

QCoro::Task<> StationController::showBroadcastMessages() {
    if (r_.showingMessages) co_return;
    const LifetimeWatch live = lifetime_.watch();
    r_.showingMessages = true;
    try {
        while (live && !r_.shuttingDown && !r_.receivedMessages.empty()) {
            BroadcastMessage message = std::move(r_.receivedMessages.front());
            r_.receivedMessages.erase(r_.receivedMessages.begin());
            if (options_.showBroadcastMessage) {
                auto showing = options_.showBroadcastMessage(*this, std::move(message));
                co_await std::move(showing);
            } else {
                auto showing = showMessageDialog(*this, std::move(message));
                co_await std::move(showing);
            }
        }
    } catch (...) {
        AppLog::log("rx", "broadcast message dialog failed: " + describeError(std::current_exception()));
    }
    if (live.exists()) r_.showingMessages = false;
}

QCoro::Task<> StationController::saveReceivedPicture(QByteArray picture) {
    const LifetimeWatch live = lifetime_.watch();
    try {
        const QString extension = QString::fromStdString(broadcastPictureExtension(picture));
        const QDateTime local = localDateTime(wallTime(options_.wallClock));
        const QString suggested =
            "telvor-received " + local.toString(QStringLiteral("yyyy-MM-dd hh-mm-ss")) + "." + extension;
        std::optional<QString> chosen;
        if (options_.saveFileName) {
            auto asking = options_.saveFileName(options_.dialogParent(), suggested, extension);
            chosen = co_await std::move(asking);
        } else {
            auto asking = askPicturePath(options_.dialogParent(), suggested, extension);
            chosen = co_await std::move(asking);
        }
        if (!chosen || chosen->isEmpty() || !live) co_return;
        const PictureTarget target = pictureTarget(*chosen, extension);
        writePicture(target, picture);
        if (live && !r_.shuttingDown) flash("Picture saved to " + target.path.toStdString() + ".");
    } catch (...) {
        AppErrorLog::record("Saving received picture failed: " + describeError(std::current_exception()));
        if (live && !r_.shuttingDown) setState([&] { r_.message = saveFailedText; });
    }
}

void StationController::openReceivedLink(const QUrl& link) {
    // Only the addresses the message's text offered as links reach here: http and https with a host.
    const bool opened = options_.openUrl ? options_.openUrl(link) : QDesktopServices::openUrl(link);
    if (!opened && mounted() && !r_.shuttingDown) setState([&] { r_.message = linkFailedText; });
}

void StationController::dataError(std::string text) {
    if (!mounted() || r_.shuttingDown) return;
    // The picture plays on: a line that is already shown (a failed stop, a refusal) matters more.
    if (r_.message && *r_.message != text) return;
    setState([&] { r_.message = std::move(text); });
}

void StationController::broadcastDataFailed(const std::string& error) {
    if (!mounted() || r_.shuttingDown || r_.dataFailure == error) return;
    r_.dataFailure = error;
    AppLog::log("rx", "broadcast data: " + error);
    dataError(broadcastDataUnavailable);
}

void StationController::broadcastDataFlowing() {
    if (!r_.dataFailure || !mounted() || r_.shuttingDown) return;
    AppLog::log("rx", "broadcast data flows again");
    setState([&] {
        r_.dataFailure.reset();
        if (r_.message == broadcastDataUnavailable) r_.message.reset();
    });
}

}  // namespace telvor
