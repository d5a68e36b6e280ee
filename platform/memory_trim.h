// Hands the memory that the allocator keeps free back to the system.
//
// glibc gives each thread that allocates a pool of its own (up to eight per core) and keeps in it what the thread
// frees. A transmission frees blocks of several megabytes on the player's, the encoder relays' and the
// rasteriser's threads, so after each one resident memory stayed tens of megabytes higher while the memory in
// use did not change. malloc_trim returns the whole free pages of every pool.
#pragma once

namespace telvor {

// Returns the free pages of every allocator pool to the system. Takes some milliseconds with many pools: call it
// off the event loop's thread. Does nothing where the C library has no such call.
void trimFreeMemory();

}  // namespace telvor
