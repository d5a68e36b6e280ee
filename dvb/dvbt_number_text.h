// Number-to-text forms shared by the receiver's status texts and the acquisition timeline. Rounding is done
// on the exact decimal value of the double, halves away from zero, so 0.25 with one decimal reads 0.3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvor {

// `value` with exactly `decimals` digits after the point ("12.3"). Negative values that round to zero keep
// no minus sign ("0.0"). Non-finite values read "NaN", "Infinity" or "-Infinity".
std::string fixedDecimals(double value, int decimals);

// The shortest decimal text that reads back as the same double, never in exponent form ("0.25", "1.7");
// with `atLeastOneDecimal` a whole number gets ".0" ("2.0").
std::string shortestDecimal(double value, bool atLeastOneDecimal);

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
