// Reception: the chained opens, the board, IQ and repeater streams, the receive poll and the player's events.
#include "station/station_controller.h"

namespace telvor {

// Not built yet: opens chained on the one in flight.
SharedResult<> StationController::openReceive() {
    SharedPromise<> done;
    done.resolve();
    return done.result();
}
// Not built yet: one receive open.
QCoro::Task<> StationController::openReceiveOnce() { co_return; }
// Not built yet: stopping the received stream.
QCoro::Task<> StationController::stopReceive() { co_return; }
// Not built yet: closing the board and IQ receivers.
QCoro::Task<> StationController::closeDvbReceiver() { co_return; }
// Not built yet: reception after the application returns.
QCoro::Task<> StationController::resumeReceive() { co_return; }
// Not built yet: the receive level on the player.
void StationController::setReceiveVolume(double level) { r_.receiveLevel = level; }
// Not built yet: tuning the board's receiver.
QCoro::Task<> StationController::tuneBoardReceiver(DvbDevice) { co_return; }
// Not built yet: the receive poll.
QCoro::Task<> StationController::pollRxStatus() { co_return; }
// Not built yet: the playback failure text.
std::string StationController::receivePlaybackError() const { return {}; }
// Not built yet: the receive-port switch.
QCoro::Task<> StationController::setRxPort(DvbDevice, int) { co_return; }
// Not built yet: the player's error events.
void StationController::onPlayerError(const QString&) {}
// Not built yet: the player's end-of-stream events.
void StationController::onPlayerCompleted() {}
// Not built yet: the player's position events.
void StationController::onPlayerPosition(qint64) {}
// Not built yet: the player's buffering events.
void StationController::onPlayerBuffering(bool) {}

}  // namespace telvor
