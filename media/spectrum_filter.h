// The audio-spectrum bar graph as FFmpeg filter text: the chain that turns the audio branch "[viz]" into a
// transparent picture of coloured bars "[bars]", and where the encoder lays that picture over the programme.
// Both normalise the settings first, so stored values outside their ranges never reach FFmpeg.
#pragma once

#include "core/appearance.h"

#include <string>

namespace telvor {

std::string spectrumFilter(const SpectrumSettings& settings);
// "x=...:y=..." for the overlay filter; offsets are measured from the chosen corner.
std::string spectrumPosition(const SpectrumSettings& settings);

// A real as short decimal text: four decimals, then trailing zeros and a bare point dropped (18.0 -> "18").
std::string filterNumber(double value);

}  // namespace telvor
