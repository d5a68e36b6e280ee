/*
 * Builds short number texts from the exact decimal digits of a double or from a frequency scaled
 * to MHz, and joins lists of texts.
 */
#include "dvb/dvbt_number_text.h"

#include <cmath>

namespace telvor {
ScientificParts scientificOneDecimal(double value) {
    ScientificParts parts;
    if (!std::isfinite(value) || value == 0) {
        parts.mantissa = std::isfinite(value) ? "0.0" : fixedDecimals(value, 1);
        return parts;
    }
    const DecimalExpansion e = exactDecimalExpansion(value);
    const std::size_t first = e.digits.find_first_not_of('0');
    // The distance from the decimal point to the first nonzero digit: 150 has three digits before
    // the point, so 3 - 0 - 1 gives 2.
    int exponent = static_cast<int>(e.pointAt) - static_cast<int>(first) - 1;
    std::string two = e.digits.substr(first, 2);
    while (two.size() < 2) two += '0';
    // The digits are exact, so the third alone decides the rounding. 9.96 carries from "99" to
    // "10" and raises the exponent to 1.
    if (first + 2 < e.digits.size() && e.digits[first + 2] >= '5') {
        if (incrementDecimalDigits(two)) {
            two = "10";
            ++exponent;
        }
    }
    parts.mantissa = std::string(value < 0 ? "-" : "") + two[0] + "." + two[1];
    parts.exponent = exponent;
    return parts;
}

std::string megahertz(std::int64_t hz, int decimals) {
    return fixedDecimals(static_cast<double>(hz) / 1'000'000.0, decimals);
}

std::string bandwidthMegahertz(std::int64_t hz) { return shortestDecimal(static_cast<double>(hz) / 1'000'000.0, true); }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace telvor
