// Direct child processes found through /proc, for ending the FFmpeg instances an application left
// behind. Plain POSIX, no Qt: the shutdown watchdog calls it from its own thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace telvor {

// Process ids of the direct children of `parent` whose process name (the "comm" of /proc/<pid>/stat)
// equals `name` without regard to case. Children of children are not included. Empty when /proc cannot
// be read. `procRoot` is for tests.
std::vector<pid_t> directChildrenNamed(pid_t parent, const std::string& name, const std::string& procRoot = "/proc");

// Kills (SIGKILL) every direct child of this process named `name`; returns how many were signalled.
// A child that is gone already or cannot be signalled is skipped.
int terminateDirectChildrenNamed(const std::string& name);

}  // namespace telvor
