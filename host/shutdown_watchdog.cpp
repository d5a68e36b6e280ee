/*
 * Keeps one process-wide deadline that arm() can only bring forward, and starts the waiting thread
 * on the first call. The mutex guards the deadline and the started flag. Once the deadline passes,
 * the thread ends the FFmpeg children and then the process, without running exit handlers that
 * might block too.
 */
#include "host/shutdown_watchdog.h"

#include "platform/child_processes.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace telvor {

namespace {

// Never destroyed: the detached thread may still wait on it while the process runs its exit handlers.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

State& state() {
    static State* s = new State();
    return *s;
}

[[noreturn]] void fire() {
    static const char line[] = "TELVOR: Shutdown stalled; terminating.\n";
    (void)::write(2, line, sizeof line - 1);
    terminateDirectChildrenNamed("ffmpeg");
    ::_exit(3);
}

void watch() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Copied because the wait releases the mutex and arm() may change the field meanwhile.
        // Every wake-up, spurious or notified, rereads it.
        const auto deadline = s.deadline;
        if (std::chrono::steady_clock::now() >= deadline) break;
        s.changed.wait_until(lock, deadline);
    }
    lock.unlock();
    fire();
}

}  // namespace

void ShutdownWatchdog::arm(std::chrono::milliseconds within) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto deadline = std::chrono::steady_clock::now() + within;
    // With 10 s left, arming for 20 s changes nothing, while arming for 2 s shortens the wait.
    if (deadline < s.deadline) s.deadline = deadline;
    if (!s.started) {
        s.started = true;
        std::thread(watch).detach();
    }
    s.changed.notify_all();
}

}  // namespace telvor
