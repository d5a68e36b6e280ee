/*
 * Collects the system's name, kernel version, processor and graphics adapters from small text
 * files and system calls. Each reader loads a file through readFile() with a size limit, splits it
 * into lines and picks out known keys. A missing source gives nullopt or a plainer name, not an
 * error. For graphics, the card folders are listed first, then each card's driver and PCI id are
 * read, and pciName() turns the id into words.
 */
#include "platform/system_info.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace telvor {

namespace {

// Reads up to `limit` bytes and then shrinks the text to what arrived, because files under /proc
// and /sys do not report their real length. Anything past the limit is dropped without notice.
std::optional<std::string> readFile(const std::string& path, std::size_t limit = 1 << 20) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

// Strips one matching pair of outer quotes first and resolves backslashes after that, so an
// escaped quote inside survives: "A \"B\"" becomes A "B". A lone quote character stays, as two are
// needed for a pair.
std::string unquote(std::string v) {
    v = trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// Moves `pos` past the digits it reads, so the caller can look at the separator that follows.
// Without a digit at `pos` it returns nullopt and leaves `pos` alone.
std::optional<std::int64_t> leadingNumber(const std::string& s, std::size_t& pos) {
    if (pos >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return std::nullopt;
    std::int64_t v = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Stops growing after nine digits, so the value cannot overflow; further digits are
        // skipped but still consumed.
        if (v < 100000000) v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    return v;
}

std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "vendor:device" in lower case hexadecimal to a name, from a pci.ids file.
std::optional<std::string> pciName(const std::vector<std::string>& files, const std::string& vendor,
                                   const std::string& device) {
    // The first file that lists the vendor decides. A file that cannot be opened or lacks the
    // vendor passes the search on to the next one.
    for (const auto& file : files) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line, vendorName;
        bool inVendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                if (inVendor) break;  // past our vendor's devices
                // A vendor line is four hex digits, two spaces and a name, hence at least seven
                // characters.
                if (line.size() > 6 && lowercase(line.substr(0, 4)) == vendor) {
                    inVendor = true;
                    vendorName = trim(line.substr(4));
                }
                continue;
            }
            // Device lines start with one tab. Lines with two tabs describe subsystems of the
            // device above and are skipped.
            if (inVendor && line.size() > 7 && line[1] != '\t' && lowercase(line.substr(1, 4)) == device)
                return vendorName + " " + trim(line.substr(5));
        }
        // The vendor is known but the device is not, so the raw device id stands in for its name.
        if (inVendor) return vendorName + " device " + device;
    }
    return std::nullopt;
}

// Compares the whole driver name. An empty one matches nothing, so a card whose driver is unknown
// is kept as hardware.
bool softwareDriver(const std::string& driver) {
    static const char* const software[] = {"vkms",      "vgem", "simpledrm", "simple-framebuffer", "efifb", "vesafb",
                                           "bochs-drm", "evdi", "udl"};
    return std::any_of(std::begin(software), std::end(software), [&](const char* s) { return driver == s; });
}

}  // namespace

// Each number is tried only if the one before it was found and a dot follows. "6.1.0-18-amd64"
// gives 6, 1 and 0; "6.1-rc3" gives 6 and 1 and leaves the patch empty, because a dash follows the
// 1.
KernelVersion parseKernelRelease(std::string name, std::string release) {
    KernelVersion k;
    k.name = std::move(name);
    k.release = std::move(release);
    std::size_t pos = 0;
    k.major = leadingNumber(k.release, pos);
    if (k.major && pos < k.release.size() && k.release[pos] == '.') {
        ++pos;
        k.minor = leadingNumber(k.release, pos);
        if (k.minor && pos < k.release.size() && k.release[pos] == '.') {
            ++pos;
            k.patch = leadingNumber(k.release, pos);
        }
    }
    return k;
}

std::optional<KernelVersion> readKernelVersion() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return parseKernelRelease(u.sysname, u.release);
}

std::optional<std::string> readOperatingSystemName(const std::string& root) {
    // The second file is used when the first cannot be read, and also when it holds neither a
    // PRETTY_NAME nor a NAME.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto text = readFile(root + path, 64 * 1024);
        if (!text) continue;
        std::istringstream lines(*text);
        std::string line, pretty, name, version;
        while (std::getline(lines, line)) {
            // Splits at the first equals sign, so a value may contain more of them. If a key is
            // repeated, the last one wins.
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = trim(line.substr(0, eq));
            const std::string value = unquote(line.substr(eq + 1));
            if (key == "PRETTY_NAME")
                pretty = value;
            else if (key == "NAME")
                name = value;
            else if (key == "VERSION_ID")
                version = value;
        }
        if (!pretty.empty()) return pretty;
        if (!name.empty()) return version.empty() ? name : name + " " + version;
    }
    return std::nullopt;
}

// "model name" is returned as soon as it is seen, even after a fallback was stored. Of the other
// keys the first usable one is kept and returned only at the end of the file. Keys are
// case-sensitive, so the "processor : 0" counter lines are not taken for "Processor".
std::optional<std::string> readCpuModel(const std::string& procRoot) {
    const auto text = readFile(procRoot + "/cpuinfo");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    std::optional<std::string> fallback;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (value.empty() || value.size() > 511) continue;
        if (key == "model name") return value;
        if (!fallback && (key == "Hardware" || key == "cpu model" || key == "Processor" || key == "uarch"))
            fallback = value;
    }
    return fallback;
}

std::int64_t onlineLogicalProcessors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; at least one processor must be running this code.
    return n > 0 ? n : 1;
}

std::optional<std::vector<GraphicsAdapter>> readGraphicsAdapters(const std::string& sysRoot,
                                                                 const std::vector<std::string>& pciIdsFiles) {
    const std::string drm = sysRoot + "/class/drm";
    DIR* dir = ::opendir(drm.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> cards;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // card0, card1, ...; connectors ("card0-HDMI-A-1") and render nodes are not adapters.
        if (name.size() > 4 && name.compare(0, 4, "card") == 0 && std::all_of(name.begin() + 4, name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            cards.push_back(name);
    }
    ::closedir(dir);
    // Sorts by number, as a text sort would put card10 before card2.
    std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str() + 4) < std::atoi(b.c_str() + 4);
    });

    std::vector<GraphicsAdapter> adapters;
    for (const auto& card : cards) {
        const std::string device = drm + "/" + card + "/device";
        std::string driver, pciId;
        // Without a readable uevent both strings stay empty, and the model below falls back to the
        // card's folder name.
        if (const auto uevent = readFile(device + "/uevent", 16 * 1024)) {
            std::istringstream lines(*uevent);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.rfind("DRIVER=", 0) == 0)
                    driver = trim(line.substr(7));
                else if (line.rfind("PCI_ID=", 0) == 0)
                    pciId = lowercase(trim(line.substr(7)));
            }
        }
        if (softwareDriver(driver)) continue;
        GraphicsAdapter a;
        std::optional<std::string> name;
        // Only the form of four digits, colon, four digits is looked up, such as "8086:46a6". It
        // was put in lower case above because pciName() compares lower-case ids.
        if (pciId.size() == 9 && pciId[4] == ':') name = pciName(pciIdsFiles, pciId.substr(0, 4), pciId.substr(5));
        if (name)
            a.model = *name;
        else if (!pciId.empty())
            a.model = (driver.empty() ? std::string("unknown") : driver) + " [" + pciId + "]";
        else
            a.model = driver.empty() ? card : driver;
        // The file holds a byte count, so 8589934592 becomes 8192 MiB. If no number could be
        // parsed, `end` still points at the start and the size stays unset.
        if (const auto vram = readFile(device + "/mem_info_vram_total", 64)) {
            char* end = nullptr;
            const unsigned long long bytes = std::strtoull(vram->c_str(), &end, 10);
            if (end != vram->c_str()) a.dedicatedMiB = static_cast<std::int64_t>(bytes / 1048576ULL);
        }
        adapters.push_back(std::move(a));
    }
    return adapters;
}

}  // namespace telvor
