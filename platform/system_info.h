// What the machine says about itself, for the diagnostics channel: the operating system (os-release and
// uname), the processor (/proc/cpuinfo) and the graphics adapters (/sys/class/drm). Roots are parameters
// so tests can hand in a tree of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor {

struct KernelVersion {
    std::string name;     // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    // The leading numbers of the release ("6.1.0" of "6.1.0-18-amd64"); nullopt where missing.
    std::optional<std::int64_t> major, minor, patch;
};

std::optional<KernelVersion> readKernelVersion();
// Splits a release text into its leading numbers.
KernelVersion parseKernelRelease(std::string name, std::string release);

// PRETTY_NAME of os-release (unquoted), else NAME and VERSION_ID joined; nullopt when neither is there.
// Reads `<root>/etc/os-release`, then `<root>/usr/lib/os-release`.
std::optional<std::string> readOperatingSystemName(const std::string& root = "");

// The processor's name ("model name", or "Hardware"/"Processor"/"cpu model" where a platform names it so)
// from `<procRoot>/cpuinfo`, when it is 1 to 511 bytes.
std::optional<std::string> readCpuModel(const std::string& procRoot = "/proc");
// Logical processors online.
std::int64_t onlineLogicalProcessors();

// Where distributions install the pci.ids database, looked at in this order.
inline std::vector<std::string> defaultPciIdsFiles() {
    return {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
}

struct GraphicsAdapter {
    std::string model;
    // Dedicated video memory in MiB, where the driver tells it.
    std::optional<std::int64_t> dedicatedMiB;
};

// One entry per DRM card (card0, card1, ...) that is a hardware device; virtual and firmware-framebuffer
// drivers (vkms, vgem, simpledrm, ...) count as software adapters and are left out. The model is the PCI
// name from a pci.ids database when one is installed, else the driver and the PCI ids. nullopt when the
// folder cannot be read.
std::optional<std::vector<GraphicsAdapter>> readGraphicsAdapters(
    const std::string& sysRoot = "/sys", const std::vector<std::string>& pciIdsFiles = defaultPciIdsFiles());

}  // namespace telvor
