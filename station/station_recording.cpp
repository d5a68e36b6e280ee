// Recording the received stream and capturing the received signal.
#include "station/station_controller.h"

namespace telvor {

// Not built yet: the recording button.
void StationController::toggleRecording() {}
// Not built yet: the signal capture.
void StationController::captureSignal() {}

}  // namespace telvor
