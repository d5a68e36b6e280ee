/*
 * Keeps one constant table row per DVB profile and answers every profile query from it. The
 * profile's index selects the row, and the name list that the Enumeration base searches is built
 * from the same rows, so names and properties can't drift apart. Bit rates take one of three
 * paths: computed from the mux rate for automatic profiles, read from the row when it fixes one,
 * or chosen by picture height. The menu text and the availability check build on these accessors.
 */
#include "core/dvb_profile.h"

#include <algorithm>
#include <cmath>

namespace telvor {

namespace {

struct ProfileInfo {
    std::string_view name;
    // Shown in the menu as written, so any rate in it is plain text that must be kept in step with
    // the computed one by hand. displayLabel() also searches it for "(x264)".
    std::string_view label;
    DvbEncoder encoder;
    int width;
    int height;
    // When true, videoBitrate() computes the rate from the mux rate and doesn't consult the
    // bitrate field.
    bool automatic;
    int bitrate;  // 0: none fixed
    int bFrames;
};

using E = DvbEncoder;

// In declaration order of DvbProfileValue.
constexpr std::array<ProfileInfo, DvbProfile::count> profiles{{
    {"software480", "Software (x264) - 480p / 825 kbps", E::software, 854, 480, false, 0, 0},
    {"software720", "Software (x264) - 720p / 1,650 kbps", E::software, 1280, 720, false, 0, 0},
    {"software1080", "Software (x264) - 1080p / 1,650 kbps", E::software, 1920, 1080, false, 0, 0},
    {"nvidia480", "NVIDIA NVENC - 480p / 825 kbps", E::nvenc, 854, 480, false, 0, 0},
    {"nvidia720", "NVIDIA NVENC - 720p / 1,650 kbps", E::nvenc, 1280, 720, false, 0, 0},
    {"nvidia1080", "NVIDIA NVENC - 1080p / 1,650 kbps", E::nvenc, 1920, 1080, false, 0, 0},
    {"nvidiaObs", "NVIDIA NVENC - OBS match 852x480 / 1,600 kbps", E::nvenc, 852, 480, false, 1'600'000, 1},
    {"nvidia720Lite", "NVIDIA NVENC - 720p / 1,300 kbps", E::nvenc, 1280, 720, false, 1'300'000, 0},
    {"amd480", "AMD AMF - 480p / 825 kbps", E::amf, 854, 480, false, 0, 0},
    {"amd720", "AMD AMF - 720p / 1,650 kbps", E::amf, 1280, 720, false, 0, 0},
    {"amd1080", "AMD AMF - 1080p / 1,650 kbps", E::amf, 1920, 1080, false, 0, 0},
    {"intelVaapi480", "Intel/AMD VA-API - 480p / 825 kbps", E::vaapi, 854, 480, false, 0, 0},
    {"intelVaapi720", "Intel/AMD VA-API - 720p / 1,650 kbps", E::vaapi, 1280, 720, false, 0, 0},
    {"intelVaapi1080", "Intel/AMD VA-API - 1080p / 1,650 kbps", E::vaapi, 1920, 1080, false, 0, 0},
    {"intelQsv480", "Intel Quick Sync - 480p / 825 kbps", E::qsv, 854, 480, false, 0, 0},
    {"intelQsv720", "Intel Quick Sync - 720p / 1,650 kbps", E::qsv, 1280, 720, false, 0, 0},
    {"intelQsv1080", "Intel Quick Sync - 1080p / 1,650 kbps", E::qsv, 1920, 1080, false, 0, 0},
    {"softwareAuto480", "Software (x264) - 480p / auto", E::software, 854, 480, true, 0, 0},
    {"softwareAuto720", "Software (x264) - 720p / auto", E::software, 1280, 720, true, 0, 0},
    {"softwareAuto1080", "Software (x264) - 1080p / auto", E::software, 1920, 1080, true, 0, 0},
    {"nvidiaAuto480", "NVIDIA NVENC - 480p / auto", E::nvenc, 854, 480, true, 0, 0},
    {"nvidiaAuto720", "NVIDIA NVENC - 720p / auto", E::nvenc, 1280, 720, true, 0, 0},
    {"nvidiaAuto1080", "NVIDIA NVENC - 1080p / auto", E::nvenc, 1920, 1080, true, 0, 0},
    {"amdAuto480", "AMD AMF - 480p / auto", E::amf, 854, 480, true, 0, 0},
    {"amdAuto720", "AMD AMF - 720p / auto", E::amf, 1280, 720, true, 0, 0},
    {"amdAuto1080", "AMD AMF - 1080p / auto", E::amf, 1920, 1080, true, 0, 0},
    {"intelVaapiAuto480", "Intel/AMD VA-API - 480p / auto", E::vaapi, 854, 480, true, 0, 0},
    {"intelVaapiAuto720", "Intel/AMD VA-API - 720p / auto", E::vaapi, 1280, 720, true, 0, 0},
    {"intelVaapiAuto1080", "Intel/AMD VA-API - 1080p / auto", E::vaapi, 1920, 1080, true, 0, 0},
    {"intelQsvAuto480", "Intel Quick Sync - 480p / auto", E::qsv, 854, 480, true, 0, 0},
    {"intelQsvAuto720", "Intel Quick Sync - 720p / auto", E::qsv, 1280, 720, true, 0, 0},
    {"intelQsvAuto1080", "Intel Quick Sync - 1080p / auto", E::qsv, 1920, 1080, true, 0, 0},
}};

// Runs at compile time, which lets DvbProfile::names be constant-initialized and so be ready
// before any dynamic initializer of another static object reads it.
constexpr std::array<std::string_view, DvbProfile::count> profileNames() {
    std::array<std::string_view, DvbProfile::count> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = profiles[i].name;
    return names;
}

// Uses the index without a range check: the profile must be a declared value, and the row order
// must match DvbProfileValue. Two swapped rows would still compile but give each profile the
// other's name, size and encoder.
const ProfileInfo& infoOf(DvbProfile profile) { return profiles[static_cast<std::size_t>(profile.index())]; }

}  // namespace

const std::array<std::string_view, 32> DvbProfile::names = profileNames();

DvbProfile DvbProfile::fromName(std::optional<std::string_view> name) noexcept {
    // Aliases are tested before the table, which doesn't contain these names. An absent name
    // compares unequal to each literal and reaches the fallback below.
    if (name == "conservative" || name == "enhanced") return software480;
    if (name == "nvidia") return nvidiaObs;
    if (name == "nvidia540") return nvidia480;
    // Qualified because this class's one-argument fromName hides the two-argument one of the base.
    return Enumeration::fromName(name, software480);
}

std::optional<int> DvbProfile::bitrate() const noexcept {
    const int fixed = infoOf(*this).bitrate;
    // Turns the table's 0 into "absent", so callers can't take it for a real rate.
    if (fixed <= 0) return std::nullopt;
    return fixed;
}

int DvbProfile::bFrames() const noexcept { return infoOf(*this).bFrames; }
bool DvbProfile::automatic() const noexcept { return infoOf(*this).automatic; }
std::string_view DvbProfile::label() const noexcept { return infoOf(*this).label; }
DvbEncoder DvbProfile::encoder() const noexcept { return infoOf(*this).encoder; }
int DvbProfile::width() const noexcept { return infoOf(*this).width; }
int DvbProfile::height() const noexcept { return infoOf(*this).height; }

// The order matters: nvidiaObs is 480 lines high, but its fixed 1,600,000 must win over the
// 825,000 that its height would give. Without a fixed rate, 720 and 1080 lines both get 1,650,000.
int DvbProfile::videoBitrate() const noexcept {
    if (automatic()) return autoVideoBitrate(height(), defaultMuxRateBps);
    if (auto fixed = bitrate()) return *fixed;
    return height() <= 480 ? 825'000 : 1'650'000;
}

// Only automatic profiles react to the mux rate; for the others the argument has no effect.
int DvbProfile::videoBitrateFor(std::int64_t muxRateBps) const noexcept {
    if (automatic()) return autoVideoBitrate(height(), muxRateBps);
    return videoBitrate();
}

// Takes fixed amounts and a proportional share off the mux rate, then scales by picture height.
// The default 2,010,695 gives about 1,670,692 before scaling: 1,670,000 at 1080 lines, 1,250,000
// at 720 (times 0.75) and 830,000 at 480 (times 0.5).
int DvbProfile::autoVideoBitrate(int height, std::int64_t muxRateBps) noexcept {
    // The clamp keeps any mux rate, however wrong, inside the encoder's range before the cast.
    double x = (static_cast<double>(muxRateBps) - 32'000.0) / 1.12 - 96'000.0;
    x = std::clamp(x, 200'000.0, 8'000'000.0);
    if (height <= 480) {
        x *= 0.5;
    } else if (height <= 720) {
        x *= 0.75;
    }
    // Rounds down to a multiple of 10,000, so the result doesn't exceed the computed share unless
    // the minimum below applies.
    const int rounded = static_cast<int>(std::trunc(x / 10'000.0)) * 10'000;
    // The minimum is needed again because scaling follows the clamp: a clamped 200,000 at 480
    // lines has become 100,000 here.
    return std::max(rounded, 200'000);
}

// With hevc and the default mux rate, softwareAuto720 reads "Software (x265) - 720p / auto (1,250
// kbps)". Labels without "(x264)" stay unchanged by hevc.
std::string DvbProfile::displayLabel(bool hevc, std::int64_t muxRateBps) const {
    std::string text(label());
    if (hevc) {
        const auto at = text.find("(x264)");
        if (at != std::string::npos) text.replace(at, 6, "(x265)");
    }
    if (automatic()) {
        text += " (";
        text += thousands(autoVideoBitrate(height(), muxRateBps) / 1000);
        text += " kbps)";
    }
    return text;
}

std::string DvbProfile::thousands(std::int64_t value) {
    const std::string digits = std::to_string(value);
    // Skips the sign when grouping; otherwise -123 would come out as "-,123".
    const std::size_t start = (!digits.empty() && digits.front() == '-') ? 1 : 0;
    std::string text = digits.substr(0, start);
    for (std::size_t i = start; i < digits.size(); ++i) {
        // A comma goes in when the digits still to be written form whole groups of three: for
        // 1234567, before the 2 and before the 5.
        if (i > start && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

bool dvbProfileAvailable(DvbProfile profile, bool amdDetected, const std::set<DvbProfile>& verifiedIntelProfiles,
                         bool nvidiaDetected) {
    // Intel profiles count only once their own test encode passed; the rest follow the repeater's rule.
    const DvbEncoder encoder = profile.encoder();
    // Looks up the exact profile, not its family: a verified intelVaapi480 doesn't make
    // intelVaapi720 available. This test must come first, because repeaterEncoderAvailable()
    // refuses both families outright.
    if (encoder == DvbEncoder::vaapi || encoder == DvbEncoder::qsv) return verifiedIntelProfiles.count(profile) > 0;
    return repeaterEncoderAvailable(encoder, amdDetected, nvidiaDetected);
}

}  // namespace telvor
