// The allocator's free pages handed back: what a thread frees after a large block has raised glibc's thresholds
// stays resident in the thread's pool until it is trimmed.
#include "platform/memory_trim.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

using namespace telvor;

namespace {

long residentKib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Writes the block, in a way the compiler cannot leave out together with the allocation.
void* filled(std::size_t size) {
    void* block = std::malloc(size);
    std::memset(block, 1, size);
    asm volatile("" : : "r"(block) : "memory");
    return block;
}

}  // namespace

TEST(MemoryTrim, WhatAThreadFreedGoesBackToTheSystem) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not glibc's allocator";
#endif
    constexpr std::size_t kMiB = 1 << 20;
    long held = 0;
    long trimmed = 0;
    std::thread worker([&] {
        // Large blocks freed raise the mmap and trim thresholds, as the player's frame pools do: the blocks after
        // them come out of this thread's pool.
        for (int i = 0; i < 2; ++i) {
            std::free(filled(16 * kMiB));
        }
        // A small block kept after each large one: the free space between them cannot go back by itself.
        std::vector<void*> blocks;
        std::vector<void*> kept;
        for (int i = 0; i < 40; ++i) {
            blocks.push_back(filled(kMiB));
            kept.push_back(filled(64));
        }
        for (void* block : blocks) std::free(block);
        held = residentKib();
        trimFreeMemory();
        trimmed = residentKib();
        for (void* block : kept) std::free(block);
    });
    worker.join();
    EXPECT_GT(held - trimmed, 24 * 1024) << held << " KiB before the trim, " << trimmed << " KiB after";
}
