// The live-latency chase, the latency scan of the received picture and the latency log.
#include "station/station_controller.h"

namespace telvor {

// Not built yet: the live-edge chase.
void StationController::stopLatencyChase() {}
// Not built yet: the latency scan.
QCoro::Task<> StationController::scanRxLatency() { co_return; }
// Not built yet: the latency log line.
void StationController::logLatency(std::optional<int>, std::optional<int>) {}
// Not built yet: the latency text on the transmitted video.
void StationController::refreshVideoLatency() {}

}  // namespace telvor
