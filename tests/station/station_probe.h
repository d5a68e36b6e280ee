// Reaches the station controller's record from tests, to set up states that only later operations reach.
#pragma once

#include "station/station_controller.h"

namespace telvor {

struct StationControllerProbe {
    static StationRecord& record(StationController& station) { return station.r_; }
};

}  // namespace telvor
