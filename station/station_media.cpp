// The operator's media: microphone, speaker, camera, inserts, slides and window sharing, and the message line.
#include "station/station_controller.h"

#include "media/stream_recorder.h"

#include <QTimer>

namespace telvor {

void StationController::flash(std::string text) {
    setState([&] { r_.message = text; });
    QPointer<StationController> self(this);
    QTimer::singleShot(options_.flashDuration, this, [self, text] {
        if (self && self->mounted() && self->r_.message == text) self->setState([&] { self->r_.message.reset(); });
    });
}

// Not built yet: the microphone mute.
QCoro::Task<> StationController::toggleMicrophone(bool) { co_return; }
// Not built yet: the microphone choice.
QCoro::Task<> StationController::chooseMicrophone(QString) { co_return; }
// Not built yet: the speaker mute.
QCoro::Task<> StationController::toggleSpeaker() { co_return; }
// Not built yet: the speaker choice.
QCoro::Task<> StationController::selectSpeaker(QString) { co_return; }
// Not built yet: routing the chosen speaker to both players.
QCoro::Task<> StationController::applySpeaker() { co_return; }
// Not built yet: the players' audio outputs.
QCoro::Task<std::vector<QString>> StationController::speakerNames() { co_return std::vector<QString>{}; }
// Not built yet: the speaker volume preview.
void StationController::previewSpeakerVolume(double) {}
// Not built yet: the camera button.
QCoro::Task<> StationController::toggleCamera() { co_return; }
// Not built yet: the camera swap on air.
QCoro::Task<> StationController::toggleCameraOnAir() { co_return; }
// Not built yet: the camera picker.
QCoro::Task<> StationController::switchCamera() { co_return; }
// Not built yet: camera pictures for the picker.
QCoro::Task<std::optional<QByteArray>> StationController::cameraSnapshot(QString) {
    co_return std::optional<QByteArray>{};
}
// Not built yet: the prefetch of camera pictures.
void StationController::prefetchCameraPictures() {}
// Not built yet: ending the blank camera source after a transmission.
void StationController::releaseBlankCamera() {}
// Not built yet: the slides picker.
void StationController::pickSlides() {}
// Not built yet: the video picker.
void StationController::pickVideo() {}
// Not built yet: window sharing.
void StationController::shareWindow() {}
// Not built yet: the window preview.
void StationController::syncWindowPreview() {}

std::optional<QString> StationController::videosPath() const {
    const QString folder = videosDirectory();
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

}  // namespace telvor
