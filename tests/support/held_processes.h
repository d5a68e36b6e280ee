// A process and its children held stopped (SIGSTOP) for an object's life: a hung peer (nginx as the repeater or
// the board's RTMP input) whose kernel still takes connections and bytes until its buffers are full, and then
// nothing more.
#pragma once

#include "support/fixtures.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <vector>

namespace telvor::testing {

class HeldProcesses {
public:
    // Once it has children (nginx forks its workers after it listens).
    explicit HeldProcesses(qint64 pid) {
        EXPECT_TRUE(waitUntil([&] { return !childrenOf(pid).empty(); }));
        for (const qint64 child : childrenOf(pid)) pids_.push_back(pid_t(child));
        pids_.push_back(pid_t(pid));
        for (const pid_t p : pids_) EXPECT_EQ(::kill(p, SIGSTOP), 0) << p;
    }
    ~HeldProcesses() {
        for (const pid_t p : pids_) ::kill(p, SIGCONT);
    }
    HeldProcesses(const HeldProcesses&) = delete;
    HeldProcesses& operator=(const HeldProcesses&) = delete;
    std::size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace telvor::testing
