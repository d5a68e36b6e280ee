// Broadcast messages received in the board's stream: the queue, the dialogs and saved pictures.
#include "station/station_controller.h"

namespace telvor {

// Not built yet: queueing a received message.
void StationController::receivedBroadcastMessage(BroadcastMessage) {}
// Not built yet: the record of invalid broadcast data.
void StationController::logInvalidBroadcastData() {}
// Not built yet: the message dialogs.
QCoro::Task<> StationController::showBroadcastMessages() { co_return; }
// Not built yet: saving a received picture.
QCoro::Task<> StationController::saveReceivedPicture(QByteArray) { co_return; }

void StationController::dataError(std::string text) {
    if (!mounted() || r_.shuttingDown) return;
    setState([&] { r_.message = std::move(text); });
}

}  // namespace telvor
