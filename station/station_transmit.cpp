// Push-to-talk and the key-up, the DVB transmission on the board, the last-transmission summary, the channel
// buttons and the overlay card.
#include "station/station_controller.h"

#include "core/app_log.h"
#include "media/publisher.h"

namespace telvor {

bool StationController::onAir() const {
    return r_.ptt && (r_.ptt->state() == Connection::connecting || r_.ptt->state() == Connection::streaming);
}

bool StationController::controllerBusy() const {
    return r_.ptt && (r_.ptt->busy() || r_.ptt->starting() || r_.ptt->stopping());
}

bool StationController::transmissionInProgress() const {
    return onAir() || controllerBusy() || r_.preparingTx || r_.dvbTxActive || r_.pttPressed;
}

void StationController::stopTxHeartbeats() {
    if (!r_.txHeartbeats.any()) return;
    r_.txHeartbeats.stopAll();
    AppLog::log("dvb", "tx heartbeat stopped");
}

// The listener of the push-to-talk controller, the camera feed and the broadcast media. Its on-air edges come
// with the key-up; for now it redraws.
void StationController::refresh() {
    if (!mounted()) return;
    setState();
}

// Not built yet: the repeater key-up and stop.
QCoro::Task<> StationController::togglePtt() { co_return; }
// Not built yet: the DVB press.
void StationController::pressDvbPtt() {}
// Not built yet: the DVB release with its latch.
void StationController::dvbPttUp() {}
// Not built yet: the CW identification.
QCoro::Task<> StationController::identify() { co_return; }
// Not built yet: the key-up click.
QCoro::Task<> StationController::click(bool) { co_return; }
// Not built yet: the camera swap on air needs the key-up's relay.
bool StationController::cameraOnAirCapable() const { return false; }
// Not built yet: arming the board.
QCoro::Task<> StationController::startDvbTransmission() { co_return; }
// Not built yet: the board's stop request and its check.
QCoro::Task<> StationController::stopDvbTransmission(bool) { co_return; }
// Not built yet: the DVB release from the station side.
void StationController::releaseDvbPtt() {}
// Not built yet: the stop after a release and its summary.
QCoro::Task<> StationController::stopDvbAfterPttRelease() { co_return; }
// Not built yet: the transmitter-status poll.
QCoro::Task<> StationController::pollTxStatus() { co_return; }
// Not built yet: confirming that the board left the air.
void StationController::confirmTxStopped(const TxStopCheck&, const DvbTxStatus&) {}
// Not built yet: the camera preview after a DVB transmission.
QCoro::Task<> StationController::restoreDvbPreview() { co_return; }
// Not built yet: a heartbeat the board refused.
void StationController::txHeartbeatUnauthorized() {}
// Not built yet: the dead-man warning sound.
void StationController::warnDeadman() {}
// Not built yet: the last-transmission panel.
QCoro::Task<> StationController::showTxSummary() { co_return; }
// Not built yet: closing the last-transmission panel.
void StationController::closeTxSummary() {}
// Not built yet: the overlay card.
QCoro::Task<QByteArray> StationController::overlay() { co_return QByteArray(); }
// Not built yet: the card's re-render while on air.
SharedResult<> StationController::updateOverlay() {
    SharedPromise<> done;
    done.resolve();
    return done.result();
}
// Not built yet: the latency text on the video.
std::string StationController::videoLatencyText() const { return {}; }
// Not built yet: the text on video.
QCoro::Task<> StationController::setVideoText(std::string, std::optional<QByteArray>) { co_return; }

}  // namespace telvor
