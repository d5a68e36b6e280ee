// The host's shutdown watchdog: one detached thread that ends the process with exit code 3 when it is
// still alive at the deadline, after writing "TELVOR: Shutdown stalled; terminating." to standard error
// and ending left-over FFmpeg children. It runs apart from the Qt thread, so a blocked event loop cannot
// hang a close. A process that ends earlier takes the thread with it.
#pragma once

#include <chrono>

namespace telvor {

class ShutdownWatchdog {
public:
    // Arms the watchdog to fire `within` from now, or keeps an earlier deadline that is already set.
    static void arm(std::chrono::milliseconds within);
};

}  // namespace telvor
