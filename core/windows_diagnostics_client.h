// The application's side of the channel "net.velmar.zaviredud/windows_diagnostics" (host/windows_diagnostics_host.h
// answers it; on Linux it reports the distribution, kernel, processors, graphics and sound): asks the native host what
// system and hardware it runs on and turns the answers into short, safe texts for the log's start line and the support
// report. A missing host, an error reported by the host and an answer later than 3 s all read as unavailable.
#pragma once

#include "core/json.h"
#include "core/scoped_override.h"
#include "hostabi/channels.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

class BinaryMessenger;
class MethodValue;

inline constexpr const char* kWindowsDiagnosticsChannel = diagnosticsChannelName;
inline constexpr std::chrono::milliseconds kWindowsDiagnosticsLimit{3000};

// The platform name from a "version" answer (absent: no answer). A "system" text (the os-release
// name on Linux) and a "kernel" text name the system when the host sends them, as in
// "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)"; otherwise the Windows edition and build,
// e.g. "Windows 11 (OS build 22631.4602; NT 10.0)".
std::string platformNameFromVersion(const std::optional<Json>& reply);

// The support report's hardware lines from a "hardware" answer; never empty.
std::vector<std::string> hardwareLinesFrom(const std::optional<Json>& reply);

// The lines of one audio direction ("Audio inputs", "Audio outputs") from its summary.
std::vector<std::string> diagnosticsAudioLines(const std::string& title, const Json* summary);
// One endpoint: its form factor and, when known, channels and sample rate.
std::string diagnosticsAudioEndpoint(const Json& endpoint);
// A model name safe to show: no slashes, backslashes or control characters, blanks collapsed,
// 1 to 255 characters; absent otherwise.
std::optional<std::string> diagnosticsModel(const Json& value);

// The messenger that reaches the host, set by the application's entry point (nullptr: none). Without
// one every question reads as unavailable. It must outlive every question asked through it.
void setDiagnosticsMessenger(BinaryMessenger* messenger);
// The messenger slot itself; ScopedDiagnosticsMessenger is the way tests use it.
BinaryMessenger*& diagnosticsMessengerSlot();

// Sends diagnostics questions to `messenger` (a test's own host, or none) for as long as it lives.
class ScopedDiagnosticsMessenger {
public:
    explicit ScopedDiagnosticsMessenger(BinaryMessenger* messenger)
        : messenger_(diagnosticsMessengerSlot(), messenger) {}

private:
    ScopedOverride<BinaryMessenger*> messenger_;
};

// Converts an answer of the method-call codec: both integer kinds become JSON integers, reals stay
// reals, byte strings become null.
Json methodValueToJson(const MethodValue& value);

// Asks the host's "version" and gives the platform name. Never throws.
QCoro::Task<std::string> readWindowsVersion(std::chrono::milliseconds limit = kWindowsDiagnosticsLimit);
QCoro::Task<std::string> diagnosticsPlatformName();
// Asks the host's "hardware" and gives the report's lines. Never throws.
QCoro::Task<std::vector<std::string>> readWindowsHardware(std::chrono::milliseconds limit = kWindowsDiagnosticsLimit);

}  // namespace telvor
