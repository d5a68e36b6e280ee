/*
 * Turns a stored name into an encoder family, decides from the probe results whether that family
 * can be used, and builds the menu text from family and picture quality. The functions share no
 * state and need no order of calls.
 */
#include "core/dvb_encoder.h"

#include <algorithm>

namespace telvor {

namespace {

std::string_view encoderDisplayName(DvbEncoder encoder) {
    switch (encoder) {
        case DvbEncoder::nvenc: return "NVIDIA NVENC";
        case DvbEncoder::amf: return "AMD AMF";
        default: return "Software (x264)";
    }
}

}  // namespace

DvbEncoder repeaterEncoderFromName(std::optional<std::string_view> name) noexcept {
    if (!name) return DvbEncoder::software;
    // Searches only the offered families, so "vaapi" and "qsv", though valid DvbEncoder names,
    // also end as software.
    for (DvbEncoder encoder : repeaterEncoders) {
        if (encoder.name() == *name) return encoder;
    }
    return DvbEncoder::software;
}

bool repeaterEncoderAvailable(DvbEncoder encoder, bool amdDetected, bool nvidiaDetected) noexcept {
    switch (encoder) {
        case DvbEncoder::software: return true;
        case DvbEncoder::nvenc: return nvidiaDetected;
        case DvbEncoder::amf: return amdDetected;
        case DvbEncoder::vaapi:
        case DvbEncoder::qsv: return false;
    }
    // Reached only by a value outside the declared ones, since the cases above cover all five.
    return false;
}

std::string repeaterQualityLabel(Quality quality, DvbEncoder encoder) {
    std::string upper(quality.name());
    // Upper-cases ASCII letters by hand, so the result doesn't depend on the locale.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    std::string label(encoderDisplayName(encoder));
    label += " - ";
    label += upper;
    label += "  ";
    label += std::to_string(quality.width());
    label += " x ";
    label += std::to_string(quality.height());
    label += " / ";
    label += std::to_string(quality.videoBitrate() / 1000);
    label += " Kbps";
    return label;
}

}  // namespace telvor
