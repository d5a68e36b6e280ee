// The host's side of the channel "net.velmar.zaviredud/windows_diagnostics" (both program modes); the
// application asks through core/windows_diagnostics_client.h. The name stays that of the channel.
//
// "version": null when the kernel cannot be asked, else a map of "major", "minor", "build" (64-bit: the
// leading numbers of the kernel release, where present), "system" (the os-release name, when readable)
// and "kernel" (kernel name and release, "Linux 6.1.0-18-amd64"). The Windows-only keys "workstation"
// and "revision" have no counterpart here and are left out.
// "hardware": a map of "cpuModel" (when readable), "cpuLogical" (64-bit), "graphics" (list of maps with
// "model" and, where the driver tells it, "dedicatedMiB" (64-bit); null when the adapters cannot be
// listed), and "audioInputs" / "audioOutputs" (absent both when no sound server answers in time): maps
// of "active" (one endpoint map each) and "console", "multimedia", "communications" (the default
// endpoint's map, null without one). An endpoint map has "type" (64-bit form factor), "channels" (32-bit)
// and "sampleRate" (64-bit), each only where known; no device name is sent.
// "hardware" is read on a worker thread, so a slow sound server never freezes the event loop. Any other
// method is answered not implemented; nothing is answered with an error.
#pragma once

#include "hostabi/channels.h"
#include "hostabi/method_channel.h"
#include "platform/audio_endpoints.h"
#include "platform/system_info.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

inline constexpr const char* windowsDiagnosticsChannel = diagnosticsChannelName;

struct DiagnosticsSources {
    std::string osRoot;  // prefix of /etc/os-release
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    std::vector<std::string> pciIdsFiles = defaultPciIdsFiles();
    std::chrono::milliseconds audioLimit = defaultAudioEndpointsLimit;
    // Replaces the sound-server read (tests).
    std::function<std::optional<AudioEndpoints>(std::chrono::milliseconds)> readAudio = readAudioEndpoints;
};

MethodValue versionAnswer(const std::optional<KernelVersion>& kernel, const std::optional<std::string>& system);
MethodValue hardwareAnswer(const std::optional<std::string>& cpuModel, std::int64_t cpuLogical,
                           const std::optional<std::vector<GraphicsAdapter>>& graphics,
                           const std::optional<AudioEndpoints>& audio);

MethodValue readVersionAnswer(const DiagnosticsSources& sources);
MethodValue readHardwareAnswer(const DiagnosticsSources& sources);

// Installs the channel's handler on the host's messenger.
void installWindowsDiagnostics(BinaryMessenger& messenger, DiagnosticsSources sources = {});

}  // namespace telvor
