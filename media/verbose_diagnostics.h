// The publisher's process-wide verbose-diagnostics switch: every FFmpeg message, encoder progress and DVB
// acquisition timing go to the diagnostics log while it is on. The station's start-up and the settings
// dialog's save set it from the stored setting; TELVOR_VERBOSE_DIAGNOSTICS=1 turns it on regardless.
#pragma once

namespace telvor {

void setVerboseDiagnostics(bool on);
// The switch, or TELVOR_VERBOSE_DIAGNOSTICS equal to "1".
bool verboseDiagnostics();

}  // namespace telvor
