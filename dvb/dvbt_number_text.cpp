#include "dvb/dvbt_number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace telvor {
namespace {

// The exact decimal expansion of |value|: every digit of the integer part and of the fraction. A double's
// fraction ends within 1074 digits, so the expansion below is exact, not rounded.
struct Expansion {
    std::string digits;   // integer digits followed by fraction digits
    std::size_t pointAt;  // number of integer digits
};

Expansion expand(double magnitude) {
    std::vector<char> buffer(1500);
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.1080f", magnitude);
    std::string text(buffer.data(), static_cast<std::size_t>(n > 0 ? n : 0));
    const auto point = text.find('.');
    Expansion e;
    e.pointAt = point == std::string::npos ? text.size() : point;
    e.digits = text.substr(0, e.pointAt);
    if (point != std::string::npos) e.digits += text.substr(point + 1);
    return e;
}

// Adds one unit at the last digit of `digits`; returns true when a carry runs out of the front.
bool incrementDigits(std::string& digits) {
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

std::string nonFinite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-Infinity" : "Infinity";
}

}  // namespace

std::string fixedDecimals(double value, int decimals) {
    if (!std::isfinite(value)) return nonFinite(value);
    if (decimals < 0) decimals = 0;
    Expansion e = expand(std::fabs(value));
    const std::size_t keep = e.pointAt + static_cast<std::size_t>(decimals);
    std::string kept = e.digits.substr(0, keep);
    std::size_t integerDigits = e.pointAt;
    if (keep < e.digits.size() && e.digits[keep] >= '5') {
        if (incrementDigits(kept)) {
            kept.insert(kept.begin(), '1');
            ++integerDigits;
        }
    }
    std::string out = kept.substr(0, integerDigits);
    if (decimals > 0) {
        out += '.';
        out += kept.substr(integerDigits);
    }
    const bool allZero = kept.find_first_not_of('0') == std::string::npos;
    if (std::signbit(value) && !allZero) out.insert(out.begin(), '-');
    return out;
}

std::string shortestDecimal(double value, bool atLeastOneDecimal) {
    if (!std::isfinite(value)) return nonFinite(value);
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    if (out == "-0") out = "0";
    if (atLeastOneDecimal && out.find('.') == std::string::npos) out += ".0";
    return out;
}

ScientificParts scientificOneDecimal(double value) {
    ScientificParts parts;
    if (!std::isfinite(value) || value == 0) {
        parts.mantissa = std::isfinite(value) ? "0.0" : nonFinite(value);
        return parts;
    }
    const Expansion e = expand(std::fabs(value));
    const std::size_t first = e.digits.find_first_not_of('0');
    int exponent = static_cast<int>(e.pointAt) - static_cast<int>(first) - 1;
    std::string two = e.digits.substr(first, 2);
    while (two.size() < 2) two += '0';
    if (first + 2 < e.digits.size() && e.digits[first + 2] >= '5') {
        if (incrementDigits(two)) {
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
