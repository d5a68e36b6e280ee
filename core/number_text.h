// Numbers as text for everything that leaves the station: command lines, filter graphs, files, peers and the
// fixed texts that are written with a point. None of it depends on the C library's or Qt's locale, which the
// operator's settings may give a decimal comma. Rounding is done on the exact decimal value of the double,
// halves away from zero, so 0.25 with one decimal reads 0.3.
#pragma once

#include <QString>

#include <string>

namespace telvor {

// `value` with exactly `decimals` digits after the point ("12.3"). Negative values that round to zero keep
// no minus sign ("0.0"). Non-finite values read "NaN", "Infinity" or "-Infinity".
std::string fixedDecimals(double value, int decimals);
QString fixedDecimalsText(double value, int decimals);

// `value` with at most `decimals` digits after the point: trailing zeros and a bare point are dropped
// (0.8, 18, -18, 0.05, 0 with four decimals; 0.50196 gives 0.502).
std::string trimmedDecimals(double value, int decimals);

// The shortest decimal text that reads back as the same double, never in exponent form ("0.25", "1.7");
// with `atLeastOneDecimal` a whole number gets ".0" ("2.0").
std::string shortestDecimal(double value, bool atLeastOneDecimal);

// The exact decimal expansion of |value| for finite values: all integer digits followed by all fraction
// digits, and how many of them belong to the integer part.
struct DecimalExpansion {
    std::string digits;
    std::size_t pointAt = 0;
};
DecimalExpansion exactDecimalExpansion(double magnitude);
// Adds one unit at the last of `digits`; true when a carry runs out of the front (all nines).
bool incrementDecimalDigits(std::string& digits);

}  // namespace telvor
