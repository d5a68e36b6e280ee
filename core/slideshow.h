// The slideshow clock.
#pragma once

#include "core/clock.h"

namespace telvor {

// Each slide shows for 5 s. Throws ArgumentError("count") unless 1 <= count <= 20 and ArgumentError("elapsed")
// for a negative time.
int slideIndex(Micros elapsed, int count);

}  // namespace telvor
