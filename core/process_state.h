// Process-wide state that outlives any one owner (shared probes and their cached answers, caches of device
// listings, the stream of relay events, settings copied for the whole process) registers here how to go back
// to how the process began. The test entry point resets after every test, so no test sees what an earlier one
// left; the station itself never resets.
#pragma once

#include <functional>

namespace telvor {

// Called once by the owner of such state, when the state is first made.
void registerProcessReset(std::function<void()> reset);
// Runs every registered reset, in the order they were registered. On the main thread, between tests.
void resetProcessState();

}  // namespace telvor
