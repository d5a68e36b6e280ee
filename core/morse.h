// Morse (CW) identification: the timing of a text in Morse units, the keyed 700 Hz tone as samples, and when
// each character starts. Speeds are words per minute by the PARIS convention (one unit = 1.2 s / wpm).
#pragma once

#include "core/clock.h"

#include <string_view>
#include <vector>

namespace telvor {

// One stretch of tone (on) or silence, `units` Morse units long.
struct MorseElement {
    bool on = false;
    int units = 0;

    bool operator==(const MorseElement&) const = default;
};

inline constexpr int morseSampleRate = 44'100;

// The elements of the trimmed, upper-cased text (UTF-8), words split at runs of white space, followed by
// the sign-off (silence 3, tone 3, silence 21) when asked. A blank text gives no elements at all. Throws
// FormatError "Unsupported Morse character: <character>" for a character without a code.
std::vector<MorseElement> morseTiming(std::string_view text, bool signOff = true);

// The text keyed with the sign-off as mono float samples at 44,100 Hz within -0.5 .. 0.5, with 5 ms ramps at
// both ends of every tone. Throws ArgumentError("wpm") outside 5..50.
std::vector<float> morsePcm(std::string_view text, int wpm);

// For every character of the text (code points), the time from the start of the Morse audio to the start of
// that character. Throws ArgumentError("wpm") outside 10..40, and FormatError for a text that cannot be keyed.
std::vector<Micros> morseCharacterOffsets(std::string_view text, int wpm);

}  // namespace telvor
