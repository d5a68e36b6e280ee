/*
 * Turns the two appearance records into JSON text and back, and derives labels, a font size,
 * colours and bar geometry from them. Decoding runs from text through parseJson to fromJson, which
 * starts from the defaults and replaces a field where the stored member is usable. For the
 * spectrum record normalized() then pulls the numbers into range. toJson writes the fields as they
 * stand, so values edited out of range are stored raw and corrected on the next read, copy or
 * assign.
 */
#include "core/appearance.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace telvor {
namespace {

constexpr int pictureWidth = 1280;
constexpr int pictureHeight = 720;

// Takes the bare CornerValue that both corner classes are built on, so their two label() methods
// share one table.
std::string_view cornerLabel(CornerValue corner) noexcept {
    switch (corner) {
        case CornerValue::topLeft: return "Top left";
        case CornerValue::topRight: return "Top right";
        case CornerValue::bottomLeft: return "Bottom left";
        case CornerValue::bottomRight: return "Bottom right";
    }
    return "";
}

// Saturates at the int limits: 3,000,000,000 becomes 2,147,483,647, where a plain cast would wrap
// to a negative number.
int clampToInt(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Integer fields take only JSON integers: a stored 48.0 is not a pixel count we wrote.
int readInt(const Json& object, std::string_view key, int fallback) {
    const Json* member = jsonMember(object, key);
    if (!member || !member->is_number_integer()) return fallback;
    return jsonToInt(*member).value_or(fallback);
}

// The low 32 bits of a stored integer colour, negative values included (two's complement).
std::int64_t readColor(const Json& object, std::string_view key, std::int64_t fallback) {
    const Json* member = jsonMember(object, key);
    if (!member || !member->is_number_integer()) return fallback;
    // Each number kind is read through its own type, so neither a large unsigned value nor a
    // negative one changes before masking. A stored -1 becomes 64 one bits and the mask leaves
    // 0xFFFFFFFF, a positive number in the 64-bit result.
    const std::uint64_t bits = member->is_number_unsigned() ? member->get<std::uint64_t>()
                                                            : static_cast<std::uint64_t>(member->get<std::int64_t>());
    return static_cast<std::int64_t>(bits & 0xFFFFFFFFu);
}

// Infinity gives the fallback, not the nearer bound. NaN has to be caught before std::clamp, whose
// comparisons would all be false and let it through.
double finiteClamped(double value, double low, double high, double fallback) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

// An absent name is passed on as nullopt, so fromName settles absent and unknown names with the
// same fallback.
template <typename E>
E readName(const Json& object, std::string_view key, E fallback) {
    const auto text = jsonOptString(object, key);
    return E::fromName(text ? std::optional<std::string_view>(*text) : std::nullopt, fallback);
}

}  // namespace

std::string_view SpectrumCorner::label() const noexcept { return cornerLabel(value()); }

std::string_view CallsignCorner::label() const noexcept { return cornerLabel(value()); }

std::string_view CallsignSize::label() const noexcept {
    switch (value()) {
        case small: return "Small";
        case medium: return "Medium";
        case large: return "Large";
        case extraLarge: return "Extra large";
    }
    return "";
}

double CallsignSize::fontSize() const noexcept {
    switch (value()) {
        case small: return 24.0;
        case medium: return 36.0;
        case large: return 48.0;
        case extraLarge: return 64.0;
    }
    // Reached only by a value outside the four enumerators; it equals the medium size, which a new
    // CallsignStyle starts with.
    return 36.0;
}

std::string_view CallsignColor::label() const noexcept {
    switch (value()) {
        case white: return "White";
        case yellow: return "Yellow";
        case green: return "Green";
        case cyan: return "Cyan";
        case orange: return "Orange";
        case red: return "Red";
    }
    return "";
}

std::uint32_t CallsignColor::color() const noexcept {
    switch (value()) {
        case white: return 0xFFFFFFFF;
        case yellow: return 0xFFFFEB3B;
        case green: return 0xFF49DCB1;
        case cyan: return 0xFF40C4FF;
        case orange: return 0xFFFF9800;
        case red: return 0xFFFF5252;
    }
    return 0xFFFFFFFF;
}

// A bar of n segments has n - 1 gaps, so adding one gap to the height makes it n whole steps. With
// the defaults, (80 + 2) / 6 = 13.67 rounds to 14; mirrored, (40 + 2) / 6 gives 7 for each half.
int SpectrumSettings::segments() const {
    // 64-bit and real arithmetic: an edited, not yet normalised record must not overflow here.
    const std::int64_t h = mirror ? height / 2 : height;
    const std::int64_t step = std::int64_t{segmentGap} + segmentHeight;
    // Unnormalised sizes can add up to zero or less, which would divide by zero or turn the count
    // negative.
    if (step <= 0) return 1;
    const double count = std::round(static_cast<double>(h + segmentGap) / static_cast<double>(step));
    if (!(count >= 1.0)) return 1;
    return clampToInt(saturateToInt64(count).value_or(1));
}

int SpectrumSettings::renderedHeight() const {
    // Solid bars fill the set height exactly, mirrored or not; only whole segments make the drawn
    // height differ from it.
    if (!segmented) return height;
    // The last segment has no gap after it, hence the subtraction. The defaults give 14 * 6 - 2 =
    // 82, slightly more than the height of 80; mirrored, 7 * 6 - 2 = 40 is doubled to 80.
    const std::int64_t block = std::int64_t{segments()} * (std::int64_t{segmentHeight} + segmentGap) - segmentGap;
    return clampToInt(mirror ? block * 2 : block);
}

// Works on a copy and leaves this record alone; normalising a second time changes nothing. The
// width test uses the clamped values: 64 bars of 18 px with a gap of 3 need 64 * 21 - 3 = 1341 px,
// so the gap drops straight to 0, not to the widest that fits.
SpectrumSettings SpectrumSettings::normalized() const {
    SpectrumSettings out = *this;
    out.bars = std::clamp(bars, 4, 64);
    out.barWidth = std::clamp(barWidth, 1, 40);
    out.barGap = std::clamp(barGap, 0, 20);
    out.offsetX = std::clamp(offsetX, 0, pictureWidth);
    out.offsetY = std::clamp(offsetY, 0, pictureHeight);
    out.height = std::clamp(height, 16, 360);
    out.segmentHeight = std::clamp(segmentHeight, 1, 20);
    out.segmentGap = std::clamp(segmentGap, 1, 10);
    // Only the gap gives way: 64 bars of 40 px stay wider than the picture.
    if (out.bars * (out.barWidth + out.barGap) - out.barGap > pictureWidth) out.barGap = 0;
    // Must come before maxHz, whose lower bound depends on it. The cap of 19990 keeps that bound
    // at or below 20000, as std::clamp requires. A minHz of 15000 with a maxHz of 8000 gives a
    // maxHz of 15010.
    out.minHz = std::clamp(minHz, 20, 19990);
    out.maxHz = std::clamp(maxHz, out.minHz + 10, 20000);
    out.sensitivityDb = finiteClamped(sensitivityDb, 0.0, 40.0, 18.0);
    out.smoothing = finiteClamped(smoothing, 0.0, 0.95, 0.8);
    out.color = static_cast<std::int64_t>(static_cast<std::uint64_t>(color) & 0xFFFFFFFFu);
    return out;
}

// A member of the wrong type and one out of range end differently: bars stored as a string gives
// the default 24, while bars stored as 200 is read and then clamped to 64.
SpectrumSettings SpectrumSettings::fromJson(const Json& value) {
    SpectrumSettings s;
    if (!value.is_object()) return s;
    const SpectrumSettings d;
    s.enabled = jsonBool(value, "enabled", d.enabled);
    s.corner = readName(value, "corner", d.corner);
    s.offsetX = readInt(value, "offsetX", d.offsetX);
    s.offsetY = readInt(value, "offsetY", d.offsetY);
    s.bars = readInt(value, "bars", d.bars);
    s.barWidth = readInt(value, "barWidth", d.barWidth);
    s.barGap = readInt(value, "barGap", d.barGap);
    s.height = readInt(value, "height", d.height);
    s.segmented = jsonBool(value, "segmented", d.segmented);
    s.segmentHeight = readInt(value, "segmentHeight", d.segmentHeight);
    s.segmentGap = readInt(value, "segmentGap", d.segmentGap);
    s.color = readColor(value, "color", d.color);
    s.minHz = readInt(value, "minHz", d.minHz);
    s.maxHz = readInt(value, "maxHz", d.maxHz);
    s.logScale = jsonBool(value, "logScale", d.logScale);
    s.sensitivityDb = jsonDouble(value, "sensitivityDb", d.sensitivityDb);
    s.smoothing = jsonDouble(value, "smoothing", d.smoothing);
    s.mirror = jsonBool(value, "mirror", d.mirror);
    return s.normalized();
}

// The keys must match those in fromJson: one renamed here alone would be read back as missing, and
// its setting would silently return to the default.
Json SpectrumSettings::toJson() const {
    Json out = Json::object();
    out["enabled"] = enabled;
    out["corner"] = corner.name();
    out["offsetX"] = offsetX;
    out["offsetY"] = offsetY;
    out["bars"] = bars;
    out["barWidth"] = barWidth;
    out["barGap"] = barGap;
    out["height"] = height;
    out["segmented"] = segmented;
    out["segmentHeight"] = segmentHeight;
    out["segmentGap"] = segmentGap;
    out["color"] = color;
    out["minHz"] = minHz;
    out["maxHz"] = maxHz;
    out["logScale"] = logScale;
    out["sensitivityDb"] = sensitivityDb;
    out["smoothing"] = smoothing;
    out["mirror"] = mirror;
    return out;
}

std::string SpectrumSettings::encode() const { return dumpJson(toJson()); }

SpectrumSettings SpectrumSettings::decode(std::optional<std::string_view> text) {
    if (!text) return SpectrumSettings();
    const auto value = parseJson(*text);
    return value ? fromJson(*value) : SpectrumSettings();
}

SpectrumSettings SpectrumSettings::copy() const { return normalized(); }

// normalized() builds a complete temporary before the assignment, so passing this same object
// works and brings it into range.
void SpectrumSettings::assign(const SpectrumSettings& other) { *this = other.normalized(); }

Json CallsignStyle::toJson() const {
    Json out = Json::object();
    out["corner"] = corner.name();
    out["size"] = size.name();
    out["color"] = color.name();
    return out;
}

// Needs no range step, since the fields are enumerations resolved by name. Each is resolved alone:
// an unknown size becomes medium while a valid corner beside it is kept.
CallsignStyle CallsignStyle::fromJson(const Json& value) {
    const CallsignStyle d;
    if (!value.is_object()) return d;
    return CallsignStyle(readName(value, "corner", d.corner), readName(value, "size", d.size),
                         readName(value, "color", d.color));
}

std::string CallsignStyle::encode() const { return dumpJson(toJson()); }

CallsignStyle CallsignStyle::decode(std::optional<std::string_view> text) {
    if (!text) return CallsignStyle();
    const auto value = parseJson(*text);
    return value ? fromJson(*value) : CallsignStyle();
}

}  // namespace telvor
