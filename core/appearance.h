// How the station marks its transmitted 1280 x 720 picture: the audio-spectrum bar graph the encoder draws
// (SpectrumSettings) and the corner, size and colour of the callsign the overlay card burns in (CallsignStyle).
// Both are stored as JSON text in the preferences; decoding stored text never fails.
#pragma once

#include "core/enumeration.h"
#include "core/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvor {

enum class CornerValue { topLeft, topRight, bottomLeft, bottomRight };

// The picture corner the spectrum offsets are measured from.
class SpectrumCorner : public Enumeration<SpectrumCorner, CornerValue, 4> {
public:
    using enum CornerValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "SpectrumCorner";
    static constexpr std::array<std::string_view, 4> names{"topLeft", "topRight", "bottomLeft", "bottomRight"};
    // "Top left", "Top right", "Bottom left", "Bottom right".
    std::string_view label() const noexcept;
};

// The picture corner the callsign is drawn in.
class CallsignCorner : public Enumeration<CallsignCorner, CornerValue, 4> {
public:
    using enum CornerValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "CallsignCorner";
    static constexpr std::array<std::string_view, 4> names{"topLeft", "topRight", "bottomLeft", "bottomRight"};
    std::string_view label() const noexcept;
};

enum class CallsignSizeValue { small, medium, large, extraLarge };
class CallsignSize : public Enumeration<CallsignSize, CallsignSizeValue, 4> {
public:
    using enum CallsignSizeValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "CallsignSize";
    static constexpr std::array<std::string_view, 4> names{"small", "medium", "large", "extraLarge"};
    std::string_view label() const noexcept;
    // Font size in logical pixels: 24, 36, 48, 64.
    double fontSize() const noexcept;
};

enum class CallsignColorValue { white, yellow, green, cyan, orange, red };
class CallsignColor : public Enumeration<CallsignColor, CallsignColorValue, 6> {
public:
    using enum CallsignColorValue;
    using Enumeration::Enumeration;
    static constexpr std::string_view typeName = "CallsignColor";
    static constexpr std::array<std::string_view, 6> names{"white", "yellow", "green", "cyan", "orange", "red"};
    std::string_view label() const noexcept;
    // Opaque sRGB colour as 0xAARRGGBB. The green is the station's accent colour.
    std::uint32_t color() const noexcept;
};

// The audio-spectrum bar graph drawn into the transmitted picture. A mutable record: the settings dialog
// edits it in place. Read from JSON it is always in range; normalized() brings edited values back into range.
struct SpectrumSettings {
    bool enabled = false;
    SpectrumCorner corner = SpectrumCorner::topLeft;
    int offsetX = 48;   // pixels from the corner, 0..1280
    int offsetY = 48;   // 0..720
    int bars = 24;      // 4..64
    int barWidth = 10;  // 1..40
    int barGap = 3;     // 0..20, and 0 when the bars would be wider than the picture
    int height = 80;    // 16..360
    bool segmented = true;
    int segmentHeight = 4;            // 1..20
    int segmentGap = 2;               // 1..10
    std::int64_t color = 0xFFFFFFFF;  // 0xAARRGGBB, kept to its low 32 bits
    int minHz = 50;                   // 20..19,990
    int maxHz = 8000;                 // minHz + 10 .. 20,000
    bool logScale = true;
    double sensitivityDb = 18.0;  // 0..40
    double smoothing = 0.8;       // 0..0.95
    bool mirror = false;

    // Segments per bar: max(1, round((h + segmentGap) / (segmentGap + segmentHeight))), h being the height
    // (halved when mirrored).
    int segments() const;
    // Height in pixels of the drawn bar block.
    int renderedHeight() const;

    // The defaults when the value is not an object; each member of the wrong type takes its field's default.
    // The result is normalised.
    static SpectrumSettings fromJson(const Json& value);
    // The 18 fields under their own names, in declaration order; the corner by its name.
    Json toJson() const;
    std::string encode() const;
    // Absent text and text that is not JSON give the defaults.
    static SpectrumSettings decode(std::optional<std::string_view> text);

    SpectrumSettings normalized() const;
    // An independent, normalised copy.
    SpectrumSettings copy() const;
    // Takes every field of other.normalized(), so holders of this object see the change.
    void assign(const SpectrumSettings& other);

    bool operator==(const SpectrumSettings&) const = default;
};

// Corner, size and colour of the callsign burnt into the transmitted picture.
struct CallsignStyle {
    CallsignCorner corner = CallsignCorner::bottomLeft;
    CallsignSize size = CallsignSize::medium;
    CallsignColor color = CallsignColor::white;

    CallsignStyle() = default;
    CallsignStyle(CallsignCorner corner, CallsignSize size, CallsignColor color)
        : corner(corner), size(size), color(color) {}

    CallsignStyle copy() const { return *this; }

    // {"corner", "size", "color"} by value name.
    Json toJson() const;
    // The default style for a non-object; a missing or unknown member keeps that field's default.
    static CallsignStyle fromJson(const Json& value);
    std::string encode() const;
    // Absent text and text that is not JSON give the default style.
    static CallsignStyle decode(std::optional<std::string_view> text);

    bool operator==(const CallsignStyle&) const = default;
};

}  // namespace telvor
