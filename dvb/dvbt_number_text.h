// Number-to-text forms shared by the receiver's status texts and the acquisition timeline, on top of the
// locale-independent forms of core/number_text.h.
#pragma once

#include "core/number_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvor {

// Exponent form with one decimal in the mantissa, split into mantissa and decimal exponent
// (0.000234 gives 2.3 and -4; 150 gives 1.5 and 2). Only for finite values other than 0.
struct ScientificParts {
    std::string mantissa;
    int exponent = 0;
};
ScientificParts scientificOneDecimal(double value);

// A frequency in Hz as MHz with exactly `decimals` digits after the point ("437.250").
std::string megahertz(std::int64_t hz, int decimals);
// A bandwidth in Hz as MHz in its shortest form with at least one decimal ("2.0", "1.7").
std::string bandwidthMegahertz(std::int64_t hz);

// The items with `separator` between each two of them.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

}  // namespace telvor
