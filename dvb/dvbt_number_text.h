// Number-to-text forms shared by the receiver's status texts and the acquisition timeline. Rounding is done
// on the exact decimal value of the double, halves away from zero, so 0.25 with one decimal reads 0.3.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace telvor
