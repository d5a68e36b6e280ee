// The operator's media: microphone, speaker, camera, inserts, slides and window sharing, and the message line.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "core/errors.h"
#include "core/operator_texts.h"
#include "media/broadcast_media.h"
#include "media/camera.h"
#include "media/device_picker.h"
#include "media/overlay.h"
#include "media/publisher.h"
#include "media/screen_capture.h"
#include "media/speaker_button.h"
#include "media/stream_recorder.h"
#include "media/video_clip_player.h"
#include "media/window_picker.h"
#include "player/media_player.h"
#include "station/video_text_dialog.h"
#include "widgets/dialog_await.h"
#include "widgets/file_dialog_folder.h"

#include <QFile>
#include <QFileDialog>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace telvor {

namespace {

// The files the operator picks in a file dialog of our own (never the platform's, so it looks like the
// station and tests drive it), or none when the dialog was cancelled or went away.
QCoro::Task<std::optional<QStringList>> chooseFiles(QWidget* parent, QString title, QString filter, bool several,
                                                    FileDialogKind kind) {
    // The dialog is a child of parent, so it can be destroyed with it while the wait below runs.
    // The guarded pointer turns null then, which is why each later use asks for it first.
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title, fileDialogFolder(kind), filter);
    dialog->setObjectName(QStringLiteral("station-file-dialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    const std::optional<int> result = co_await openAndAwait(dialog);
    std::optional<QStringList> files;
    // A returned list has at least one path, because an accepted dialog with an empty selection
    // counts as no choice. pickVideoNow relies on this when it takes files->front().
    if (dialog && result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) files = dialog->selectedFiles();
    if (dialog) dialog->deleteLater();
    if (files) rememberFileDialogChoice(kind, files->front());
    co_return files;
}

// The first word is the one for muted: onOff(true, "mute", "unmute") gives "mute".
std::string onOff(bool muted, const char* yes, const char* no) { return muted ? yes : no; }

}  // namespace

// Shows a line that clears itself after flashDuration. The timer compares the text before it
// clears, so a different message that arrived in the meantime stays. Lines written straight to
// r_.message have no such timer and stay until they are dismissed or replaced.
void StationController::flash(std::string text) {
    setState([&] { r_.message = text; });
    QPointer<StationController> self(this);
    QTimer::singleShot(options_.flashDuration, this, [self, text] {
        if (self && self->mounted() && self->r_.message == text) self->setState([&] { self->r_.message.reset(); });
    });
}

void StationController::dismissMessage() {
    if (!r_.message) return;
    setState([&] { r_.message.reset(); });
}

void StationController::toggleCameraPipLarge() {
    setState([&] { r_.cameraPipLarge = !r_.cameraPipLarge; });
}

// ---- microphone ----

QCoro::Task<> StationController::toggleMicrophone(bool muted) {
    const auto live = lifetime_.watch();
    // The choice is recorded before the on-air test. Off the air that record is all that happens;
    // on the air the publisher is asked too, and a refusal does not undo the record, it just tells
    // the operator when the choice takes effect.
    setState([&] { r_.micMuted = muted; });
    AppLog::log("audio", "microphone " + onOff(muted, "muted", "unmuted"));
    if (!onAir()) co_return;
    const bool applied = co_await publisher().setMicMuted(muted);
    if (!applied && live) {
        flash("Microphone " + onOff(muted, "mute", "unmute") + " applies from the next transmission.");
    }
}

QCoro::Task<> StationController::chooseMicrophone(QString device) {
    const std::string id = device.toStdString();
    // Choosing the microphone already in the settings ends here, with no redraw and no write of
    // the settings.
    if (id == r_.settings.audioDevice || !mounted()) co_return;
    setState([&] { r_.settings.audioDevice = id; });
    spawnSettingsSave();
}

// ---- speaker ----

void StationController::spawnSettingsSave() {
    // The lambda is a coroutine that outlives this statement, so it captures nothing: captures
    // would live in the temporary lambda object, while parameters are kept in the coroutine's own
    // frame. The save is handed in as a parameter for that reason, and the caller goes on without
    // waiting for it.
    spawn(
        [](QCoro::Task<> save) -> QCoro::Task<> {
            try {
                co_await std::move(save);
            } catch (...) {
                // A choice that could not be stored still holds for this session.
            }
        }(r_.settings.save()),
        "settings save");
}

// Mutes through the flag and leaves r_.receiveLevel as it is, so unmuting has the old level to
// return to. An error from the volume call is dropped and the flag keeps its new value.
QCoro::Task<> StationController::toggleSpeaker() {
    setState([&] { r_.speakersMuted = !r_.speakersMuted; });
    AppLog::log("audio", "speaker " + onOff(r_.speakersMuted, "muted", "unmuted"));
    try {
        setReceiveVolume(r_.receiveLevel);
    } catch (...) {}
    co_return;
}

// The name is an output's description as speakerNames lists it, and an empty one means the system
// default. The setting has to be written first, because applySpeaker takes the wanted speaker from
// there and not from an argument.
QCoro::Task<> StationController::selectSpeaker(QString name) {
    const auto live = lifetime_.watch();
    setState([&] { r_.settings.speakerDevice = name.toStdString(); });
    AppLog::log("audio", "speaker " + (name.isEmpty() ? std::string("system default") : name.toStdString()));
    spawnSettingsSave();
    co_await applySpeaker();
}

// Asks the receive player for its outputs and, when it has one or none to offer, starts it and
// waits up to speakerListWait for more. Without a usable player the filter at the end works on an
// empty list. A machine whose list stays at one entry waits the full time and then gets that
// entry.
QCoro::Task<std::vector<AudioOutput>> StationController::mpvSpeakers() {
    const auto live = lifetime_.watch();
    MediaPlayer* player = r_.receivePlayer.get();
    std::vector<AudioOutput> outputs;
    if (player && !player->isDisposed()) {
        outputs = player->audioDevices();
        if (outputs.size() <= 1) {
            try {
                player->handle();  // the list comes once the player runs
                // The end time is fixed once, so repeated change signals cannot stretch the wait.
                // With a limit of 3000 ms and a signal after 1200 ms that still lists one output,
                // the next round waits at most 1800 ms.
                const auto deadline = std::chrono::steady_clock::now() + options_.speakerListWait;
                QPointer<MediaPlayer> watched(player);
                while (watched && watched->audioDevices().size() <= 1) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) break;
                    auto listed = qCoro(watched.data(), &MediaPlayer::audioDevicesChanged, left);
                    co_await std::move(listed);
                    // The station went away during the wait, so its members must not be touched
                    // any more; the caller makes the same test when it resumes.
                    if (!live.exists()) co_return std::vector<AudioOutput>{};
                }
                if (watched) outputs = watched->audioDevices();
            } catch (...) {
                // Keep the list at hand.
            }
        }
    }
    std::vector<AudioOutput> speakers = desktopAudioOutputs(outputs);
    co_return speakers;
}

QCoro::Task<std::vector<QString>> StationController::speakerNames() {
    const std::vector<AudioOutput> outputs = co_await mpvSpeakers();
    std::vector<QString> names;
    for (const AudioOutput& o : outputs) {
        const QString name = QString::fromStdString(o.description);
        // Outputs that share a description appear once, at the place of the first. applySpeaker
        // also takes the first output with the matched description, so with two outputs called
        // "USB Audio" the single entry stands for the first of them.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    co_return names;
}

// Turns the stored description into the device name the players need and sets it on the receive
// and click players. An empty setting goes straight to "auto" without asking for the list. A
// speaker that is not found also gives "auto", but the setting is kept, so a later call can find
// it again.
QCoro::Task<> StationController::applySpeaker() {
    const auto live = lifetime_.watch();
    const QString wanted = QString::fromStdString(r_.settings.speakerDevice);
    std::string target = "auto";
    if (!wanted.isEmpty()) {
        const std::vector<AudioOutput> outputs = co_await mpvSpeakers();
        if (!live.exists()) co_return;
        std::vector<QString> names;
        for (const AudioOutput& o : outputs) names.push_back(QString::fromStdString(o.description));
        const std::optional<QString> match = matchSpeaker(wanted, names);
        if (!match) {
            AppLog::log("audio", "speaker \"" + wanted.toStdString() + "\" not found; using system default");
        } else {
            for (const AudioOutput& o : outputs) {
                if (QString::fromStdString(o.description) == *match) {
                    target = o.name;
                    break;
                }
            }
        }
    }
    for (MediaPlayer* player : {r_.receivePlayer.get(), r_.clickPlayer.get()}) {
        if (!player) continue;
        QPointer<MediaPlayer> guarded(player);
        try {
            co_await player->setAudioDevice(target);
        } catch (...) {
            // The player keeps its output; the next choice tries again.
        }
        // Both players belong to the station, so the loop must not go on to the second one after
        // the station has gone.
        if (!live.exists()) co_return;
    }
}

// Lets the operator hear a volume while choosing it; nothing is stored. The volume is a percentage
// of the receive level: level 80 at volume 50 plays at 80 * 50 / 100 = 40, and a muted speaker
// stays at 0.
void StationController::previewSpeakerVolume(double volume) {
    if (!r_.receivePlayer) return;
    const double level = r_.speakersMuted ? 0.0 : r_.receiveLevel * volume / 100.0;
    spawn(
        [](QPointer<MediaPlayer> player, double level) -> QCoro::Task<> {
            try {
                if (player) co_await player->setVolume(level);
            } catch (...) {}
        }(r_.receivePlayer.get(), level),
        "speaker volume preview");
}

// ---- camera ----

QCoro::Task<> StationController::toggleCamera() {
    const auto live = lifetime_.watch();
    // A feed that is on the air, or still holds the blank picture, changes its source through
    // toggleCameraOnAir. In the remaining cases the feed can simply be started or stopped. The
    // blank picture is tested by itself because it can outlast a transmission until
    // releaseBlankCamera has stopped it.
    if (r_.cameraFeed->blankLive() || (r_.cameraRelayInUse && onAir())) {
        co_await toggleCameraOnAir();
        co_return;
    }
    setState([&] { r_.cameraOn = !r_.cameraOn; });
    if (r_.cameraOn) {
        const QString device = QString::fromStdString(r_.settings.videoDevice);
        const std::optional<QStringList> noTestInput;
        co_await r_.cameraFeed->start(device, noTestInput, r_.frontCamera);
    } else {
        co_await r_.cameraFeed->stop(false);
        // The flag was changed before the stop; this empty update redraws the screen now that the
        // feed has ended.
        if (live) setState();
    }
}

// Swaps the feed between the camera and the blank picture instead of stopping it. Turning off
// redraws the card first and changes the device second; turning on opens the device first and
// redraws the card after it, so the card does not count on a camera that fails to open.
QCoro::Task<> StationController::toggleCameraOnAir() {
    // A second press during a switch is dropped, so two device changes from this method cannot
    // overlap.
    if (r_.cameraSwitching) co_return;
    const auto live = lifetime_.watch();
    const QString device = QString::fromStdString(r_.settings.videoDevice);
    setState([&] { r_.cameraSwitching = true; });
    // Clears the switching flag on each way out, early returns and exceptions included. The
    // destructor may run after the station has gone, so it tests its own watch before it touches
    // the station.
    struct EndSwitch {
        StationController* station;
        LifetimeWatch live;
        ~EndSwitch() {
            if (live) station->setState([this] { station->r_.cameraSwitching = false; });
        }
    } endSwitch{this, live};

    if (r_.cameraOn) {
        // The flag goes down before updateOverlay so that the card is drawn for a camera that is
        // off, and that redraw is awaited before the device changes.
        setState([&] { r_.cameraOn = false; });
        const SharedResult<> redrawn = updateOverlay();
        co_await redrawn;
        if (!live) co_return;
        const bool blank = co_await r_.cameraFeed->switchDevice(CameraFeed::blankId, device, r_.frontCamera);
        if (!live) co_return;
        if (blank) {
            AppLog::log("camera", "off on air (blank stand-in)");
            co_return;
        }
        // The black picture did not open and the feed went back to the camera: the camera is still on the air,
        // so the screen must say so and the card must show the camera again.
        AppLog::log("camera", "on air: blank stand-in could not be opened; camera stays on");
        setState([&] {
            r_.cameraOn = true;
            r_.message = "Could not turn the camera off. The camera is still on the air.";
        });
        const SharedResult<> restored = updateOverlay();
        co_await restored;
        co_return;
    }

    // The second argument is the source to fall back to: here the blank picture, and the camera
    // when turning off. cameraOn is still false at this point and is raised after success, so a
    // failure needs no undoing.
    const bool opened = co_await r_.cameraFeed->switchDevice(device, CameraFeed::blankId, r_.frontCamera);
    if (!live) co_return;
    if (opened) {
        setState([&] { r_.cameraOn = true; });
        const SharedResult<> redrawn = updateOverlay();
        co_await redrawn;
        AppLog::log("camera", "on air: camera enabled");
    } else {
        AppLog::log("camera", "on air: camera could not be opened");
        setState(
            [&] { r_.message = "Could not turn the camera on. Check it is connected and not in use by another app."; });
    }
}

// Shows the picker, then moves the feed to the chosen camera with the old one as fallback. The new
// choice is written to the settings in memory before the switch, stored after success and put back
// after failure.
QCoro::Task<> StationController::switchCamera() {
    const auto live = lifetime_.watch();
    const QString old = QString::fromStdString(r_.settings.videoDevice);
    CameraPickerDialog::Config config;
    QPointer<StationController> self(this);
    config.loadDevices = [self]() -> QCoro::Task<std::vector<CaptureDevice>> {
        if (!self) co_return std::vector<CaptureDevice>{};
        auto list = self->options_.listCameras();
        std::vector<CaptureDevice> devices = co_await std::move(list);
        // An empty listing does not replace the cameras already known, which
        // prefetchCameraPictures reads later.
        if (self && self->mounted() && !devices.empty()) self->setState([&] { self->r_.cameras = devices; });
        co_return devices;
    };
    config.currentDevice = old;
    CameraFeed* feed = r_.cameraFeed.get();
    QPointer<CameraFeed> guardedFeed(feed);
    config.liveFrame = [guardedFeed]() -> std::optional<QByteArray> {
        return guardedFeed ? guardedFeed->cameraFrame() : std::nullopt;
    };
    config.snapshot = [self](QString id) -> QCoro::Task<std::optional<QByteArray>> {
        if (!self) co_return std::nullopt;
        co_return co_await self->cameraSnapshot(id);
    };
    config.initialPictures = r_.cameraSnapshots;
    // Not deleted on close: that deletion comes before the wait below ends, and the answer with it.
    QPointer<CameraPickerDialog> dialog = new CameraPickerDialog(std::move(config), options_.dialogParent());
    co_await openAndAwait(dialog);
    const std::optional<QString> chosen = dialog ? dialog->chosen() : std::nullopt;
    if (dialog) dialog->deleteLater();
    if (!chosen || *chosen == old || !live || r_.shuttingDown) co_return;

    r_.settings.videoDevice = chosen->toStdString();
    // The last frame of the old camera becomes its picture for the next picker. It has to be taken
    // before the switch, while the feed still shows that camera.
    if (const auto& frame = r_.cameraFeed->cameraFrame()) r_.cameraSnapshots[old] = *frame;
    setState([&] { r_.cameraSwitching = true; });
    const bool switched = co_await r_.cameraFeed->switchDevice(*chosen, old, r_.frontCamera);
    if (!live) co_return;
    if (switched) {
        spawnSettingsSave();
    } else {
        r_.settings.videoDevice = old.toStdString();
    }
    setState([&] {
        r_.cameraSwitching = false;
        if (!switched)
            r_.message = "Could not switch to that camera. Check it is connected and not in use by another app.";
    });
}

// Takes one picture at a time, in the order of the calls. Each call leaves its own result as the
// tail of the queue and waits for the tail it found: with calls A, B and C, B waits for A and C
// waits for B. The tail must be replaced before the first wait, or two calls would wait for the
// same predecessor.
QCoro::Task<std::optional<QByteArray>> StationController::cameraSnapshot(QString id) {
    const auto live = lifetime_.watch();
    const SharedResult<> previous = r_.snapshotQueue;
    SharedPromise<> turn;
    r_.snapshotQueue = turn.result();
    // Passes the turn on when the call ends in whatever way. An exit that did not resolve the
    // promise would leave the later calls waiting.
    struct Next {
        SharedPromise<> promise;
        ~Next() { promise.resolve(); }
    } next{turn};
    try {
        co_await previous;
    } catch (...) {}
    // The wait for a turn can be long, so shutdown is tested here, before a camera is opened for a
    // picture that is no longer wanted.
    if (!live.exists() || r_.shuttingDown) co_return std::nullopt;
    std::optional<QByteArray> picture;
    try {
        // One co_await per statement: GCC 12 miscompiles co_await inside a conditional expression.
        if (options_.cameraSnapshot) {
            picture = co_await options_.cameraSnapshot(id);
        } else {
            const std::chrono::milliseconds limit = std::chrono::seconds(8);
            picture = co_await telvor::cameraSnapshot(id, limit, r_.snapshotCancel);
        }
    } catch (...) {
        // A camera that cannot give a picture now shows none in the picker.
        picture.reset();
    }
    // A failed attempt leaves the picture from an earlier one in place.
    if (picture && live.exists()) r_.cameraSnapshots[id] = *picture;
    co_return picture;
}

void StationController::prefetchCameraPictures() {
    if (r_.cameras.size() < 2) return;
    // The wait is a timer of the controller's own: a station destroyed before it runs out leaves nothing waiting.
    QTimer::singleShot(options_.prefetchDelay, this, [this] {
        // Tested when the delay has run out, since a transmission or a shutdown may have begun
        // after the timer was set.
        if (r_.shuttingDown || onAir()) return;
        QPointer<StationController> self(this);
        const std::vector<CaptureDevice> cameras = r_.cameras;
        for (const CaptureDevice& camera : cameras) {
            // The selected camera is left out; the picker gets its picture from the live feed. The
            // others are all requested at once, and the queue in cameraSnapshot opens them one
            // after another.
            if (camera.id.toStdString() == r_.settings.videoDevice) continue;
            spawn(
                [](QPointer<StationController> station, QString id) -> QCoro::Task<> {
                    if (station) co_await station->cameraSnapshot(id);
                }(self, camera.id),
                "camera prefetch");
        }
    });
}

// Stops the blank picture that stood in for a camera turned off on the air, once the transmission
// has been torn down.
void StationController::releaseBlankCamera() {
    spawn(
        [](QPointer<StationController> self) -> QCoro::Task<> {
            if (!self || !self->r_.ptt) co_return;
            co_await self->r_.ptt->waitForTeardown();
            if (!self || !self->mounted()) co_return;
            const StationRecord& r = self->r_;
            // Asked after the teardown wait, because the operator may have turned the camera on or
            // begun another transmission meanwhile. Stopping the feed then would take away a
            // source that is in use again.
            if (r.shuttingDown || r.cameraOn || r.preparingTx || self->controllerBusy() || self->onAir() ||
                !r.cameraFeed->blankLive()) {
                co_return;
            }
            co_await self->r_.cameraFeed->stop(false);
            if (self && self->mounted()) self->setState();
        }(this),
        "release blank camera");
}

// ---- slides, video inserts, window sharing ----

void StationController::pickSlides() {
    spawn(
        [](QPointer<StationController> self) -> QCoro::Task<> {
            if (!self) co_return;
            // A FormatError carries words meant for the operator and is shown as it is, such as
            // the one about too many images. Other errors, the StateError for an unreadable file
            // among them, are replaced by one general line.
            try {
                co_await self->pickSlidesNow();
            } catch (const FormatError& e) {
                if (self && self->mounted()) self->setState([&] { self->r_.message = e.what(); });
            } catch (...) {
                if (self && self->mounted()) {
                    self->setState([&] { self->r_.message = operator_text::slideshowLoadFailed; });
                }
            }
        }(this),
        "pick slides");
}

QCoro::Task<> StationController::pickSlidesNow() {
    const auto live = lifetime_.watch();
    // The same action starts and ends a slideshow: with slides present it stops them and opens no
    // dialog.
    if (!media().slides().empty()) {
        co_await media().stopSlides();
        co_return;
    }
    const std::optional<QStringList> files = co_await chooseFiles(
        options_.dialogParent(), QStringLiteral("Choose up to 20 slides"),
        QStringLiteral("Pictures (*.png *.jpg *.jpeg *.webp *.bmp *.gif)"), true, FileDialogKind::pictures);
    if (!files || !live) co_return;
    if (files->size() > maxSlides) throw FormatError("Choose at most 20 slideshow images.");
    // The pictures are gathered here and handed over together at the end. One bad file throws and
    // drops the whole selection, so a partial slideshow is not shown.
    std::vector<QByteArray> slides;
    for (const QString& path : *files) {
        QFile file(path);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
        // A file that cannot be opened and a file with no content both arrive here as empty bytes.
        if (bytes.isEmpty()) throw StateError("Image data unavailable.");
        QByteArray png = co_await normalizeSlideshowImage(std::move(bytes));
        if (!live) co_return;
        // The card must draw with this picture behind it before the slideshow may use it. (The options are
        // passed by name: GCC 12 destroys a defaulted class argument of a coroutine twice.)
        const OverlayOptions card;
        const std::optional<QByteArray> background = png;
        co_await broadcastOverlay(r_.settings.callsign, background, card);
        if (!live) co_return;
        slides.push_back(std::move(png));
    }
    if (!live || r_.shuttingDown) co_return;
    co_await media().showSlides(std::move(slides));
}

void StationController::pickVideo() {
    spawn(
        [](QPointer<StationController> self) -> QCoro::Task<> {
            if (!self) co_return;
            try {
                co_await self->pickVideoNow();
            } catch (...) {
                if (self && self->mounted())
                    self->setState([&] { self->r_.message = operator_text::videoFileOpenFailed; });
            }
        }(this),
        "pick video");
}

QCoro::Task<> StationController::pickVideoNow() {
    const auto live = lifetime_.watch();
    BroadcastMedia& insert = media();
    const std::optional<QString> chosen = insert.videoPath();
    // Files and shared windows use the same insert path, and CaptureWindow::parse tells them
    // apart. A chosen file is stopped by this action; a shared window is not, and goes on to the
    // dialog to be replaced by the file picked there.
    if (chosen && !CaptureWindow::parse(*chosen)) {
        co_await insert.stopVideo();
        co_return;
    }
    const std::optional<QStringList> files =
        co_await chooseFiles(options_.dialogParent(), QStringLiteral("Video to play into the broadcast"),
                             QStringLiteral("Videos (*.mp4 *.mkv *.mov *.avi *.webm *.ts *.m4v);;All files (*)"), false,
                             FileDialogKind::videos);
    if (!files || !live || r_.shuttingDown) co_return;
    publisher().recordStatus("video", ptt().state(), std::string("Video insert selected."));
    // The path is read again instead of using the value from the start, since the insert may have
    // changed while the dialog was open.
    if (insert.videoPath()) co_await insert.stopVideo();
    if (!live) co_return;
    co_await insert.chooseVideo(files->front());
}

void StationController::shareWindow() {
    spawn(
        [](QPointer<StationController> self) -> QCoro::Task<> {
            if (self) co_await self->shareWindowNow();
        }(this),
        "share window");
}

QCoro::Task<> StationController::shareWindowNow() {
    const auto live = lifetime_.watch();
    BroadcastMedia& insert = media();
    // The counterpart of the test in pickVideoNow: a shared window is stopped here, while a video
    // file stays until a window has been chosen to replace it.
    if (insert.videoPath() && CaptureWindow::parse(*insert.videoPath())) {
        AppLog::log("share", "stop sharing requested");
        co_await insert.stopVideo();
        co_return;
    }
    AppLog::log("share", "window picker opened");
    QPointer<WindowPickerDialog> dialog = new WindowPickerDialog(
        options_.windowFunctions ? options_.windowFunctions() : WindowPickerDialog::systemFunctions(),
        options_.dialogParent());
    // Not deleted on close: that deletion comes before the wait below ends, and the answer with it.
    co_await openAndAwait(dialog);
    const std::optional<WindowChoice> answer = dialog ? dialog->choice() : std::nullopt;
    if (dialog) dialog->deleteLater();
    if (!answer || !live || r_.shuttingDown) {
        AppLog::log("share", "window picker cancelled");
        co_return;
    }
    std::optional<CaptureWindow> window = answer->window;
    // An answer without a window means the operator wants to point at one. A pick that fails with
    // an exception is logged and then treated like a pick that chose nothing.
    if (!window) {
        AppLog::log("share", "pick by click started");
        try {
            if (options_.pickWindowByClick) {
                window = co_await options_.pickWindowByClick();
            } else {
                const PickOptions pick;
                window = co_await telvor::pickWindowByClick(pick);
            }
        } catch (const std::exception& e) {
            AppLog::error("share", "Pick by click failed: " + describeError(e));
            window.reset();
        }
        if (!live || r_.shuttingDown) co_return;
        if (!window) {
            AppLog::log("share", "pick by click: no window chosen");
            flash("No window was chosen to share.");
            co_return;
        }
    }
    const std::string process = window->processName.isEmpty() ? "?" : window->processName.toStdString();
    AppLog::log("share", "window chosen hwnd=" + std::to_string(window->hwnd) + " app=" + process +
                             " minimized=" + (windowMinimized(window->hwnd) ? "true" : "false") +
                             " on_air=" + std::string(ptt().state().name()));
    publisher().recordStatus("video", ptt().state(), std::string("Window share selected."));
    if (insert.videoPath()) co_await insert.stopVideo();
    if (!live) co_return;
    co_await insert.chooseVideo(window->path());
}

// Brings the preview in line with the current state and can be called again at will: it works out
// which window should be shown, returns when that is already so, and otherwise ends the old
// preview before it starts a new one.
void StationController::syncWindowPreview() {
    std::optional<CaptureWindow> wanted;
    // A preview is wanted while a window is chosen but not yet sent: off the air, with the insert
    // not playing. A video file does not parse as a window and so gives none.
    if (!r_.shuttingDown && !onAir() && r_.media && !r_.media->videoPlaying() && r_.media->videoPath()) {
        wanted = CaptureWindow::parse(*r_.media->videoPath());
    }
    const std::optional<qint64> showing = previewWindow_;
    // Nothing to do when no preview is wanted and none runs, or when the running one shows the
    // same window. With window 100 on show, a wish for 100 returns here and a wish for 200 goes on
    // to replace it.
    if ((!wanted && !r_.windowPreview) || (wanted && r_.windowPreview && showing == wanted->hwnd)) return;
    if (r_.windowPreview) r_.windowPreview->stop();
    r_.windowPreview.reset();
    // The old frame must go too: an empty frame is how the handler below recognises the first
    // picture of the new preview.
    r_.windowPreviewFrame.reset();
    previewWindow_.reset();
    if (!wanted) return;
    r_.windowPreview = std::make_unique<WindowPreview>(*wanted, options_.windowPreview);
    // An older preview is gone with its connection; its notices end with it.
    WindowPreview* preview = r_.windowPreview.get();
    connect(preview, &WindowPreview::changed, this, [this, preview] {
        if (!mounted() || r_.windowPreview.get() != preview || !preview->latestFrame()) return;
        // The first frame changes what the monitor shows over the camera; later ones only its picture.
        if (!r_.windowPreviewFrame) {
            setState([&] { r_.windowPreviewFrame = *preview->latestFrame(); });
            return;
        }
        r_.windowPreviewFrame = *preview->latestFrame();
        Q_EMIT framesChanged();
    });
    // Noted before the start, so a call of this method during the start finds the preview current
    // and does not build it again.
    previewWindow_ = wanted->hwnd;
    spawn(r_.windowPreview->start(), "window preview");
}

// ---- text on video ----

QCoro::Task<> StationController::editVideoText() {
    const auto live = lifetime_.watch();
    VideoTextDialog::Inputs inputs;
    // The text on show is offered for editing first; without one, the last text kept in the
    // settings.
    inputs.text = QString::fromStdString(r_.shownVideoText.empty() ? r_.settings.videoText : r_.shownVideoText);
    if (r_.broadcastMessage) inputs.picture = r_.broadcastMessage->picture();
    inputs.dataCapable = videoTextDataCapable(r_.settings);
    inputs.dataPossible = videoTextDataPossible(r_.settings);
    inputs.showing = r_.broadcastMessage.has_value() || !r_.shownVideoText.empty();
    // Copied out because inputs is moved into the dialog on the next line and is still needed
    // after the answer.
    const bool dataPossible = inputs.dataPossible;
    QPointer<VideoTextDialog> dialog = new VideoTextDialog(std::move(inputs), options_.dialogParent());
    co_await openAndAwait(dialog);
    std::optional<QString> answer;
    std::optional<QByteArray> picture;
    if (dialog) {
        answer = dialog->answer();
        picture = dialog->picture();
        dialog->deleteLater();
    }
    if (!answer || !live || r_.shuttingDown) co_return;
    std::optional<QByteArray> sent;
    // The picture goes out only if the settings allowed data when the dialog opened; otherwise the
    // text is sent alone.
    if (dataPossible) sent = picture;
    co_await setVideoText(answer->toStdString(), sent);
    if (!live) co_return;
    const std::string trimmed = answer->trimmed().toStdString();
    // An empty answer is sent but not stored, so the next edit still offers the earlier text. With
    // "Hello" stored, an answer of spaces keeps "Hello", while " Net at 8 " stores "Net at 8".
    if (!trimmed.empty() && trimmed != r_.settings.videoText) {
        setState([&] { r_.settings.videoText = trimmed; });
        spawn(
            [](QCoro::Task<> save) -> QCoro::Task<> {
                try {
                    co_await std::move(save);
                } catch (...) {
                    // Only the next edit's offer is lost.
                }
            }(r_.settings.saveVideoText()),
            "video text save");
    }
}

}  // namespace telvor
