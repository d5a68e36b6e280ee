// The encoder profiles offered for DVB transmission: encoder family, picture size, B-frames and a video bit
// rate that is either fixed or follows the mux rate of the transmit channel ("automatic" profiles).
#pragma once

#include "core/dvb_encoder.h"
#include "core/enumeration.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace telvor {

// Mux rate of the default transmit channel (435.25 MHz, 2 MHz, QPSK, 2/3, 1/32), bit/s.
inline constexpr std::int64_t defaultMuxRateBps = 2'010'695;

enum class DvbProfileValue {
    software480,
    software720,
    software1080,
    nvidia480,
    nvidia720,
    nvidia1080,
    nvidiaObs,
    nvidia720Lite,
    amd480,
    amd720,
    amd1080,
    intelVaapi480,
    intelVaapi720,
    intelVaapi1080,
    intelQsv480,
    intelQsv720,
    intelQsv1080,
    softwareAuto480,
    softwareAuto720,
    softwareAuto1080,
    nvidiaAuto480,
    nvidiaAuto720,
    nvidiaAuto1080,
    amdAuto480,
    amdAuto720,
    amdAuto1080,
    intelVaapiAuto480,
    intelVaapiAuto720,
    intelVaapiAuto1080,
    intelQsvAuto480,
    intelQsvAuto720,
    intelQsvAuto1080,
};

class DvbProfile : public Enumeration<DvbProfile, DvbProfileValue, 32> {
public:
    using enum DvbProfileValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbProfile";
    static const std::array<std::string_view, 32> names;

    // The stored-name reader: names of earlier versions map to their successors; anything unknown or absent
    // is software480.
    static DvbProfile fromName(std::optional<std::string_view> name) noexcept;

    // Fixed video bit rate in bit/s; absent for all but a few profiles.
    std::optional<int> bitrate() const noexcept;
    int bFrames() const noexcept;
    // True: the video bit rate follows the mux rate.
    bool automatic() const noexcept;
    std::string_view label() const noexcept;
    DvbEncoder encoder() const noexcept;
    int width() const noexcept;
    int height() const noexcept;

    // Video bit rate for the default transmit channel.
    int videoBitrate() const noexcept;
    // Video bit rate for a channel of the given mux rate (bit/s).
    int videoBitrateFor(std::int64_t muxRateBps) const noexcept;
    // The rule of the automatic profiles: a whole multiple of 10,000 bit/s, at least 200,000.
    static int autoVideoBitrate(int height, std::int64_t muxRateBps) noexcept;

    // The entry of the profile menu; automatic profiles show their rate at the given mux rate.
    std::string displayLabel(bool hevc, std::int64_t muxRateBps) const;

    // Decimal digits with "," between groups of three (1234567 -> "1,234,567").
    static std::string thousands(std::int64_t value);
};

// Whether the settings dialog may offer and accept the profile. Intel families count only for the profiles an
// Intel encoder-device probe accepted.
bool dvbProfileAvailable(DvbProfile profile, bool amdDetected, const std::set<DvbProfile>& verifiedIntelProfiles,
                         bool nvidiaDetected);

}  // namespace telvor
