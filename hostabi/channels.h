// Names of the method channels between host and application, shared by both sides.
#pragma once

namespace telvor {

// The host's answers about the system and hardware it runs on.
inline constexpr const char* diagnosticsChannelName = "net.velmar.zaviredud/windows_diagnostics";
// The close handshake between the host's window and the station.
inline constexpr const char* lifecycleChannelName = "net.velmar.zaviredud/window_lifecycle";

}  // namespace telvor
