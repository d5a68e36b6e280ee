/*
 * Writes doubles as decimal text through std::to_chars, which knows no locale. fixedDecimals
 * rounds by hand on the digits from exactDecimalExpansion, and trimmedDecimals shortens its
 * result; shortestDecimal leaves the choice of digits to the library.
 */
#include "core/number_text.h"

#include <charconv>
#include <cmath>

namespace telvor {
namespace {

std::string nonFinite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-Infinity" : "Infinity";
}

}  // namespace

// "1299" becomes "1300" and gives false; "99" becomes "00" and gives true, and the caller then has
// to put the 1 in front.
bool incrementDecimalDigits(std::string& digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] == '9') {
            digits[i] = '0';
        } else {
            ++digits[i];
            return false;
        }
    }
    return true;
}

DecimalExpansion exactDecimalExpansion(double magnitude) {
    // A double's fraction ends within 1074 digits, so this expansion is exact, not rounded.
    char buffer[1500];
    // The largest double has 309 integer digits; with the point and 1080 decimals that is 1390
    // characters, within the buffer.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(magnitude), std::chars_format::fixed, 1080);
    const std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
    const auto point = text.find('.');
    DecimalExpansion e;
    e.pointAt = point == std::string::npos ? text.size() : point;
    e.digits = text.substr(0, e.pointAt);
    if (point != std::string::npos) e.digits += text.substr(point + 1);
    return e;
}

std::string fixedDecimals(double value, int decimals) {
    if (!std::isfinite(value)) return nonFinite(value);
    if (decimals < 0) decimals = 0;
    const DecimalExpansion e = exactDecimalExpansion(value);
    const std::size_t keep = e.pointAt + static_cast<std::size_t>(decimals);
    std::string kept = e.digits.substr(0, keep);
    std::size_t integerDigits = e.pointAt;
    // The digits are exact, so the first dropped one decides alone. 0.25 with one decimal keeps
    // "02", sees '5' and gives "03", read as 0.3.
    if (keep < e.digits.size() && e.digits[keep] >= '5') {
        if (incrementDecimalDigits(kept)) {
            // 9.96 with one decimal: "99" carries to "00", then "100" with two integer digits, so
            // 10.0.
            kept.insert(kept.begin(), '1');
            ++integerDigits;
        }
    }
    std::string out = kept.substr(0, integerDigits);
    if (decimals > 0) {
        out += '.';
        out += kept.substr(integerDigits);
    }
    // Checked after rounding, so that -0.04 with one decimal loses its sign.
    const bool allZero = kept.find_first_not_of('0') == std::string::npos;
    if (std::signbit(value) && !allZero) out.insert(out.begin(), '-');
    return out;
}

QString fixedDecimalsText(double value, int decimals) { return QString::fromStdString(fixedDecimals(value, decimals)); }

std::string trimmedDecimals(double value, int decimals) {
    std::string out = fixedDecimals(value, decimals);
    // Without a point the trailing zeros belong to the integer: 100 must not become 1.
    if (!std::isfinite(value) || out.find('.') == std::string::npos) return out;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out;
}

std::string shortestDecimal(double value, bool atLeastOneDecimal) {
    if (!std::isfinite(value)) return nonFinite(value);
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    // Negative zero is the one value that prints like this.
    if (out == "-0") out = "0";
    if (atLeastOneDecimal && out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace telvor
