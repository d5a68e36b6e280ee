// Crash reports of the host process: the hooks for fatal signals (on an alternate stack), abort and pure
// virtual calls, and what they leave behind in the data folder of setNativeDataFolder(): one crash line
// in app.log and a dump file "crash-YYYYMMDD-HHMMSS.dmp" (local time, owner-only). Only the first crash
// of a process is recorded; a second thread that crashes meanwhile waits until the first has written
// everything, so the process does not end in the middle of the dump.
#pragma once

#include <cstdint>

namespace telvor {

// Installs the hooks for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and the alternate signal stack of
// the calling thread (the main thread). A crash is recorded as the line "[native] native: CRASH <reason>
// code=0x<code> module=<file>+0x<offset> thread=<id> dump=<file or (none)>". After the record the previous
// handling of the signal goes on, so the process still ends the way it would have.
void installCrashReporter();

// The module (file name) holding an address, and the address's offset from that module's load base, as
// /proc/self/maps lists it. False (name "?", offset 0) when no file mapping holds it. Async-signal-safe;
// `name` holds at least 260 bytes.
bool findModule(std::uintptr_t address, char* name, std::uintptr_t* offset);

// Called by the host's pure-virtual-call hook: records "pure virtual call" when the reporter is installed.
void recordPureVirtualCall();

}  // namespace telvor
