// Video-encoder family, and which families repeater publishing offers.
#pragma once

#include "core/enumeration.h"
#include "core/quality.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

enum class DvbEncoderValue { software, nvenc, vaapi, qsv, amf };
class DvbEncoder : public Enumeration<DvbEncoder, DvbEncoderValue, 5> {
public:
    using enum DvbEncoderValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "DvbEncoder";
    static constexpr std::array<std::string_view, 5> names{"software", "nvenc", "vaapi", "qsv", "amf"};
};

// The encoder families repeater publishing offers, in menu order.
inline constexpr std::array<DvbEncoder, 3> repeaterEncoders{DvbEncoder::software, DvbEncoder::nvenc, DvbEncoder::amf};

// The stored "repeaterEncoder" preference: software, nvenc or amf by exact name; anything else is software.
DvbEncoder repeaterEncoderFromName(std::optional<std::string_view> name) noexcept;

// Whether repeater publishing can use the encoder given the results of the hardware probes.
bool repeaterEncoderAvailable(DvbEncoder encoder, bool amdDetected, bool nvidiaDetected) noexcept;

// One entry of the repeater quality menu, e.g. "NVIDIA NVENC - HIGH  1920 x 1080 / 2500 Kbps".
std::string repeaterQualityLabel(Quality quality, DvbEncoder encoder);

}  // namespace telvor
