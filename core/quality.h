// Repeater picture quality: picture size and video bit rate of each step of the repeater quality menu.
#pragma once

#include "core/enumeration.h"

#include <array>
#include <string_view>

namespace telvor {

enum class QualityValue { low, medium, high };
class Quality : public Enumeration<Quality, QualityValue, 3> {
public:
    using enum QualityValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "Quality";
    static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};

    int width() const noexcept;
    int height() const noexcept;
    // Bit/s.
    int videoBitrate() const noexcept;
};

}  // namespace telvor
