// The host's own lines in the shared app.log: "<UTC time with milliseconds>Z <message>\n", each appended
// with one write to a file opened and closed for that line. Safe to call from a signal handler: no
// allocation, no locks, only open/write/fsync/close.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvor {

// The data folder the native lines and crash dumps go to; empty (the default) means write nothing. Set
// once at start-up in station mode, before any thread or crash hook can read it. Longer than 4095 bytes
// counts as empty.
void setNativeDataFolder(const char* path);
const char* nativeDataFolder();

// Appends one native line to <data folder>/app.log; silent on every failure. A missing folder is not
// created again.
void writeNativeLine(const char* message);

// The line as written for a time (seconds and milliseconds since the epoch, UTC): at most 767 bytes; a
// longer line is cut and then has no line feed. Returns the length written into `out` (768 bytes).
std::size_t formatNativeLine(char* out, std::int64_t unixSeconds, unsigned millisecond, const char* message);

}  // namespace telvor
